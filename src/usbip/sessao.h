// A sessão de exportação: serve um aparelho USB a um cliente USB/IP por uma conexão.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/conexao.h"
#include "base/erro.h"
#include "usbip/registro.h"

namespace kelvara::usbip {

// O que é exportado.
struct Exportado {
  std::string BusID;
  int Velocidade = 0;                 // 1 baixa, 2 plena, 3 alta, 5 super
  std::vector<uint8_t> Descritor;     // descritor de dispositivo (18 bytes)
  std::vector<uint8_t> Configuracao;  // a configuração ativa: descritor com tudo o que o segue
  // As outras configurações do aparelho, para um SET_CONFIGURATION que troque a ativa (pode faltar:
  // então só a ativa é aceita).
  std::vector<std::vector<uint8_t>> Outras;
};

// O fim de uma transferência, como a camada do aparelho o informa.
struct Conclusao {
  std::vector<uint8_t> dados;  // o buffer inteiro (no controle, com os 8 bytes de setup à frente)
  int64_t n = 0;               // bytes transferidos
  uint32_t status = 0;         // código USBD; 0 é sucesso
};

// Uma transferência iniciada.
class Pendente {
 public:
  virtual ~Pendente() = default;
  // Pede o cancelamento e volta na hora; pode vir depois do fim.
  virtual void Cancelar() = 0;
  // Bloqueia até o fim da transferência; chamada uma vez.
  virtual Conclusao Esperar() = 0;
  // Já terminou na própria chamada de Enviar: Esperar volta na hora.
  virtual bool Concluida() const { return false; }
};
using PendentePtr = std::shared_ptr<Pendente>;

// O aparelho servido.
class Aparelho {
 public:
  virtual ~Aparelho() = default;
  // tipo na numeração USB (0 controle, 2 bulk, 3 interrupção); no controle os dados
  // começam pelo pacote de setup.
  virtual base::Resultado<PendentePtr> Enviar(int tipo, uint8_t endpoint, bool in, std::span<const uint8_t> dados,
                                              int tamanho) = 0;
  virtual base::Status ResetPipe(uint8_t endpoint) = 0;
  virtual base::Status SetAltsetting(int interface, int alternativa) = 0;
  // Reset da porta: o aparelho volta ao estado de recém-ligado, com a mesma configuração.
  virtual base::Status ResetDevice() = 0;
};

// Códigos USBD que têm tradução própria.
inline constexpr uint32_t UsbdSucesso = 0x00000000;
inline constexpr uint32_t UsbdStallPid = 0xC0000004;
inline constexpr uint32_t UsbdEndpointHalted = 0xC0000030;
inline constexpr uint32_t UsbdBabble = 0xC0000012;
inline constexpr uint32_t UsbdCancelado = 0xC0010000;
inline constexpr uint32_t UsbdSumiu = 0xC0007000;

// Código USBD para o estado que o cliente USB/IP recebe.
int32_t statusLinux(uint32_t s);

// Onde terminam as transferências que não acabaram na própria chamada de Enviar: cada conclusão é
// uma função que bloqueia até o fim da sua transferência e responde ao cliente. ServirComRegistro
// dá a cada uma uma tarefa própria; testes e fuzzing rodam tudo na tarefa da sessão.
class Conclusoes {
 public:
  virtual ~Conclusoes() = default;
  // Fica com f, que espera p; false quando não pôde (a sessão cancela p e roda f ela mesma).
  virtual bool Iniciar(const PendentePtr& p, std::function<void()> f) = 0;
  // Depois de cada comando tratado, na tarefa da sessão.
  virtual void Passo() {}
  // No fim, com todas as transferências já canceladas, antes de esperar as conclusões.
  virtual void Drenar() {}
  // Depois de toda conclusão ter terminado.
  virtual void Encerrar() {}
};

// Serve o aparelho a um cliente: responde a primeira operação e, depois de uma importação,
// atende os comandos até o fim do fluxo. Volta só depois de toda transferência iniciada
// ter terminado; nunca fecha a conexão nem libera o aparelho. reg pode ser nulo.
base::Status ServirComRegistro(base::Conexao& conn, Aparelho& ap, Registro* reg, const Exportado& exp,
                               bool depurar = Depurando());
// O mesmo, com as conclusões onde `conclusoes` mandar.
base::Status ServirComRegistro(base::Conexao& conn, Aparelho& ap, Registro* reg, const Exportado& exp, bool depurar,
                               Conclusoes& conclusoes);

}  // namespace kelvara::usbip
