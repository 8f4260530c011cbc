// Um aparelho USB simulado, servido como qualquer outro pela sessão USB/IP.
//
// Configuração 1 com duas interfaces de fabricante (0xFF), cada uma com duas alternativas:
//   interface 0: 0x01 bulk OUT e 0x81 bulk IN (eco: o que entra por 0x01 sai por 0x81),
//                0x83 interrupção IN (entrega o que Fornecer der);
//   interface 1: 0x82 bulk IN (fonte: completa na hora com o tamanho pedido);
//                na alternativa 1 também 0x85 isócrono IN.
// Leituras de 0x81 e 0x83 sem dados ficam pendentes até chegar dado ou cancelamento.
// O aparelho não restringe os endpoints pela alternativa em uso.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usbip/sessao.h"

namespace kelvara::simusb {

inline constexpr uint8_t EpEcoOut = 0x01;
inline constexpr uint8_t EpEcoIn = 0x81;
inline constexpr uint8_t EpFonte = 0x82;
inline constexpr uint8_t EpInterrupcao = 0x83;
inline constexpr uint8_t EpIso = 0x85;

// Pedidos de fabricante: guarda os dados recebidos / devolve o que foi guardado.
inline constexpr uint8_t PedidoGuardar = 0x01;
inline constexpr uint8_t PedidoLer = 0x02;

struct Config {
  uint16_t vid = 0x1209;
  uint16_t pid = 0x0001;
  uint16_t bcd = 0x0100;
  int velocidade = 3;  // código USB/IP: alta
  // Cada transferência só é entregue a Esperar este tempo depois de concluída.
  std::chrono::nanoseconds atraso{0};
};

// Uma transferência como o aparelho a recebeu.
struct Vista {
  int tipo = 0;
  uint8_t ep = 0;
  bool in = false;
  int tamanho = 0;
  std::array<uint8_t, 8> setup{};  // só no controle
};

struct nucleo;

class AparelhoSimulado final : public usbip::Aparelho {
 public:
  explicit AparelhoSimulado(Config c = {});
  ~AparelhoSimulado() override;

  const std::vector<uint8_t>& Descritor() const { return descritor_; }
  const std::vector<uint8_t>& Configuracao() const { return configuracao_; }
  usbip::Exportado Exportar(const std::string& busid) const;

  base::Resultado<usbip::PendentePtr> Enviar(int tipo, uint8_t endpoint, bool in, std::span<const uint8_t> dados,
                                             int tamanho) override;
  // O mesmo, chamando aviso (com a trava do aparelho segura) quando a transferência terminar,
  // talvez antes de Enviar voltar. O aviso não pode chamar o aparelho.
  base::Resultado<usbip::PendentePtr> EnviarComAviso(int tipo, uint8_t endpoint, bool in,
                                                     std::span<const uint8_t> dados, int tamanho,
                                                     std::function<void()> aviso);
  base::Status ResetPipe(uint8_t endpoint) override;
  base::Status SetAltsetting(int interface, int alternativa) override;
  // Volta ao estado de ligado: sem travas, alternativas 0; as leituras pendentes terminam canceladas.
  base::Status ResetDevice() override;
  int Resets() const;

  // Um pacote para o endpoint IN dado (0x81 ou 0x83); atende a leitura pendente mais antiga.
  void Fornecer(uint8_t ep, std::vector<uint8_t> pacote);
  // O endpoint passa a responder com stall até ResetPipe; leituras pendentes nele terminam com stall.
  void Travar(uint8_t ep);
  // Desligado, Enviar falha.
  void Desligar(bool desligado);
  void DefinirAtraso(std::chrono::nanoseconds atraso);

  // Observação, para testes e ferramentas.
  std::vector<Vista> Vistas() const;  // as últimas 1024
  uint64_t Recebidas() const;         // total de transferências aceitas
  int Ativas() const;                 // aceitas e ainda não colhidas com Esperar
  int Esperando() const;              // leituras pendentes à espera de dados
  int Cancelamentos() const;          // pendências que terminaram canceladas
  int Alternativa(int interface) const;
  // Espera até haver n leituras pendentes (ou o prazo); devolve se chegou.
  bool EsperarEsperando(int n, std::chrono::nanoseconds limite) const;

 private:
  std::vector<uint8_t> descritor_;
  std::vector<uint8_t> configuracao_;
  std::shared_ptr<nucleo> n_;
};

}  // namespace kelvara::simusb
