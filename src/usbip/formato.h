// As mensagens do USB/IP 1.1.1 do lado do servidor, byte a byte: cabeçalho de operação,
// descrição do dispositivo, comandos e respostas.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/conexao.h"
#include "base/erro.h"

namespace kelvara::usbip {

// Códigos de operação.
inline constexpr uint16_t OpReqDevlist = 0x8005;
inline constexpr uint16_t OpRepDevlist = 0x0005;
inline constexpr uint16_t OpReqImport = 0x8003;
inline constexpr uint16_t OpRepImport = 0x0003;

// Comandos.
inline constexpr uint32_t CmdSubmit = 1;
inline constexpr uint32_t CmdUnlink = 2;
inline constexpr uint32_t RetSubmit = 3;
inline constexpr uint32_t RetUnlink = 4;

// Estados de resposta (erros do Linux, negativos).
inline constexpr int32_t StEPIPE = -32;
inline constexpr int32_t StEPROTO = -71;
inline constexpr int32_t StECONNRESET = -104;
inline constexpr int32_t StESHUTDOWN = -108;

inline constexpr size_t TamCabecalhoOp = 8;
inline constexpr size_t TamBusID = 32;
inline constexpr size_t TamDescricao = 312;
inline constexpr size_t TamComando = 48;
// Maior transfer_buffer_length aceito num CMD_SUBMIT.
inline constexpr uint32_t MaxTamanho = 0x1000000;

// Fim do fluxo no meio de uma mensagem (ou tamanho absurdo): nunca é um fim normal.
const base::Erro& ErrFimInesperado();

// Inteiros big-endian do fio.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void poe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void poe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Campos de 16 bits dos descritores USB e do pacote de setup (little-endian).
inline uint16_t le16USB(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Leitura por um buffer (64 KiB no servidor), sempre de mensagens inteiras.
class Leitor {
 public:
  explicit Leitor(base::Conexao& c, size_t tamanho = 64 * 1024);
  // Lê exatamente buf.size() bytes. O fim do fluxo antes do primeiro byte dá ErrFim;
  // depois de algum byte, ErrFimInesperado.
  base::Status Ler(std::span<uint8_t> buf);
  // Lê e joga fora n bytes.
  base::Status Descartar(uint64_t n);

 private:
  base::Conexao& c_;
  std::vector<uint8_t> buf_;
  size_t ini_ = 0;
  size_t fim_ = 0;
};

// Escreve o cabeçalho de operação (versão 0x0111) numa única escrita.
base::Status escreverOp(base::Conexao& w, uint16_t codigo, uint32_t status);

struct interfaceUSB {
  uint8_t classe = 0, subclasse = 0, protocolo = 0;
  bool operator==(const interfaceUSB&) const = default;
};

// A descrição de um dispositivo exportado, como o protocolo a define.
struct descricaoDispositivo {
  std::string caminho;  // até 256 bytes
  std::string busid;    // até 32 bytes
  uint32_t busnum = 1, devnum = 1, velocidade = 0;
  uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
  uint8_t classe = 0, subclasse = 0, protocolo = 0;
  uint8_t valorConfiguracao = 0, numConfiguracoes = 0, numInterfaces = 0;
  std::vector<interfaceUSB> interfaces;

  // Os 312 bytes, mais 4 por interface quando pedido.
  std::vector<uint8_t> bytes(bool comInterfaces) const;
  // Uma única escrita com tudo.
  base::Status escrever(base::Conexao& w, bool comInterfaces) const;
  bool operator==(const descricaoDispositivo&) const = default;
};

// Um comando lido do cliente (os campos têm os nomes do registro do pacote).
struct comando {
  uint32_t Tipo = 0;
  uint32_t Seq = 0;
  uint32_t DevID = 0;
  uint32_t Direcao = 0;
  uint32_t Endpoint = 0;
  uint32_t Flags = 0;    // CMD_SUBMIT
  uint32_t SeqAlvo = 0;  // CMD_UNLINK
  int32_t Tamanho = 0;
  int32_t FrameIni = 0;
  int32_t Pacotes = 0;
  int32_t Intervalo = 0;
  std::array<uint8_t, 8> Setup{};
  std::vector<uint8_t> Dados;  // carga OUT
};

// Lê um comando com sua carga.
base::Resultado<comando> lerComando(Leitor& r);

// RET_SUBMIT inteiro, pronto para uma escrita. pacotes é 0xFFFFFFFF, ou 0 na recusa isócrona.
std::vector<uint8_t> respostaSubmit(uint32_t seq, int32_t status, uint32_t tamanhoReal, uint32_t pacotes,
                                    std::span<const uint8_t> dados);
// RET_UNLINK inteiro.
std::vector<uint8_t> respostaUnlink(uint32_t seq, int32_t status);

// Índice do primeiro byte zero, ou o tamanho quando não há.
size_t indiceZero(std::span<const uint8_t> b);

// Tabela de tipos de transferência por endereço de endpoint (0 controle, 1 isócrono, 2 bulk, 3 interrupção).
using tabelaEndpoints = std::map<uint8_t, int>;

struct descrito {
  descricaoDispositivo desc;
  tabelaEndpoints eps;
};

// Monta a descrição e a tabela de endpoints a partir dos descritores do dispositivo.
base::Resultado<descrito> descrever(const std::string& busid, int velocidade, std::span<const uint8_t> dispositivo,
                                    std::span<const uint8_t> configuracao);

}  // namespace kelvara::usbip
