// O lado cliente do USB/IP, como o controlador virtual do técnico o fala: lista de
// dispositivos, importação, CMD_SUBMIT em série com muitas transferências em andamento
// e CMD_UNLINK.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/conexao.h"
#include "usbip/formato.h"

namespace kelvara::clienteusbip {

// Um CMD_SUBMIT.
struct Pedido {
  uint8_t ep = 0;  // número do endpoint (0 a 15)
  bool in = false;
  std::vector<uint8_t> dados;        // carga OUT
  int32_t tamanho = -1;              // transfer_buffer_length; negativo: o tamanho de dados
  std::array<uint8_t, 8> setup{};
  int32_t pacotes = -1;              // number_of_packets; acima de 0 manda os descritores isócronos
  std::optional<uint32_t> seq;       // seqnum dado; sem ele, o próximo da sequência
};

// Uma resposta do servidor: RET_SUBMIT ou RET_UNLINK.
struct Resposta {
  uint32_t tipo = 0;
  uint32_t seq = 0;
  int32_t status = 0;
  uint32_t tamanhoReal = 0;
  uint32_t pacotes = 0;
  std::vector<uint8_t> dados;
};

// Pacote de setup USB.
std::array<uint8_t, 8> PacoteSetup(uint8_t tipo, uint8_t pedido, uint16_t valor, uint16_t indice, uint16_t tamanho);

std::vector<uint8_t> comandoSubmit(uint32_t seq, const Pedido& p);
std::vector<uint8_t> comandoUnlink(uint32_t seq, uint32_t alvo);
// Lê uma descrição de dispositivo (312 bytes) e, se pedido, as entradas de interface.
base::Resultado<usbip::descricaoDispositivo> lerDescricao(usbip::Leitor& r, bool comInterfaces);

// Pede a lista de dispositivos (o servidor responde e encerra a troca).
base::Resultado<std::vector<usbip::descricaoDispositivo>> Listar(base::Conexao& c);

#ifndef _WIN32
// A conexão já importada que o controlador simulado entrega pelo socket Unix da porta, como o
// usbip do Linux entrega o socket ao vhci_hcd: o cliente fala direto com o ouvinte do técnico.
base::Resultado<base::ConexaoPtr> ConexaoDoDriver(const std::string& caminho);
#endif

class Cliente {
 public:
  explicit Cliente(base::ConexaoPtr c);

  // Importa o dispositivo; status 1 vira erro.
  base::Resultado<usbip::descricaoDispositivo> Importar(const std::string& busid);

  // Envia um CMD_SUBMIT sem esperar resposta; devolve o seqnum usado.
  base::Resultado<uint32_t> Submeter(const Pedido& p);
  // Envia um CMD_UNLINK para alvo; devolve o seqnum do próprio unlink.
  base::Resultado<uint32_t> Desfazer(uint32_t alvo);
  // Lê a próxima resposta (um só leitor); prazo zero espera sem limite.
  base::Resultado<Resposta> Receber(base::Instante prazo = {});

  base::Conexao& Conexao() { return *c_; }
  void Fechar() { c_->Close(); }

 private:
  base::Status escrever(std::span<const uint8_t> b);

  base::ConexaoPtr c_;
  usbip::Leitor leitor_;
  std::mutex mu_;  // seqnums, direções e escrita
  uint32_t proximo_ = 1;
  // Direção de cada CMD_SUBMIT sem resposta: só RET_SUBMIT de IN traz dados.
  std::unordered_map<uint32_t, std::deque<bool>> direcoes_;
};

}  // namespace kelvara::clienteusbip
