// Quadros do fluxo retomável: tipo (1 byte), tamanho da carga (4 bytes big-endian), carga.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/conexao.h"

namespace kelvara::retomavel {

inline constexpr uint8_t quadroOla = 1;
inline constexpr uint8_t quadroDados = 2;
inline constexpr uint8_t quadroConfirma = 3;
inline constexpr uint8_t quadroFim = 5;
inline constexpr uint8_t quadroPing = 6;
inline constexpr uint8_t quadroPong = 7;

inline constexpr size_t kCabecalho = 5;
// Maior carga aceita na leitura (0x8040); a escrita nunca passa de 8 + kDadosPorQuadro.
inline constexpr size_t kMaiorCarga = 32'832;
inline constexpr size_t kDadosPorQuadro = 32'768;
inline constexpr size_t kTamLeitor = 65'536;
// O que o leitor pede além de uma leitura direta: o começo do próximo quadro
// (cabeçalho e posição de um quadroDados, ou um quadro de controle inteiro).
inline constexpr size_t kAntecipar = kCabecalho + 8;
// A partir disto o que falta vai direto do transporte ao destino, sem passar pelo buffer.
inline constexpr size_t kLeituraDireta = 1 << 30;

std::array<uint8_t, 8> u64(uint64_t v);
// Lê um u64 big-endian dos 8 primeiros bytes.
uint64_t lerU64(std::span<const uint8_t> b);

std::vector<uint8_t> montarQuadro(uint8_t tipo, std::span<const uint8_t> carga);
// Escreve em `cab` o cabeçalho de um quadro com carga de n bytes.
void montarCabecalho(uint8_t* cab, uint8_t tipo, size_t n);
// Um quadro inteiro numa única chamada de escrita.
base::Status escreverQuadro(base::Conexao& w, uint8_t tipo, std::span<const uint8_t> carga);

// Leitor com buffer sobre uma conexão; guarda o que leu além do quadro pedido.
class LeitorBuffer {
 public:
  explicit LeitorBuffer(base::Conexao& c, size_t tamanho = kTamLeitor);
  // Lê exatamente destino.size() bytes.
  base::Status LerExato(std::span<uint8_t> destino);
  // Enche as partes em ordem (até quatro). Com muito a ler e o buffer vazio, o transporte
  // escreve direto nas partes e só o começo do quadro seguinte passa pelo buffer.
  base::Status LerPartes(std::span<const std::span<uint8_t>> partes);
  // Consome n bytes sem guardá-los.
  base::Status Descartar(size_t n);
  size_t Guardados() const { return fim_ - ini_; }
  // Os próximos n bytes já guardados, sem consumir; vazio quando ainda não há n.
  std::span<const uint8_t> Espiar(size_t n) const;
  void Pular(size_t n) { ini_ += n; }

 private:
  base::Conexao& c_;
  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_;
  size_t ini_ = 0;
  size_t fim_ = 0;
};

struct Quadro {
  uint8_t tipo = 0;
  std::vector<uint8_t> carga;
};

base::Erro errQuadroGrande();  // um valor novo a cada vez
// Lê o cabeçalho; um tamanho acima do limite é recusado sem ler a carga.
base::Status lerCabecalho(LeitorBuffer& r, uint8_t& tipo, size_t& n);
// Lê a carga de n bytes do quadro cujo cabeçalho acabou de ser lido (ver lerQuadro abaixo).
base::Status lerCarga(LeitorBuffer& r, size_t n, Quadro& q, std::span<const uint8_t>& carga);
base::Resultado<Quadro> lerQuadro(LeitorBuffer& r);
// Mesmo que acima, reaproveitando a memória de `q` de um quadro para o outro.
base::Status lerQuadro(LeitorBuffer& r, Quadro& q);
// Sem cópia quando o quadro inteiro já está no buffer: `carga` aponta para ele (ou para
// q.carga) e vale até a próxima leitura de `r`.
base::Status lerQuadro(LeitorBuffer& r, Quadro& q, std::span<const uint8_t>& carga);
// O próximo quadro inteiro já está no buffer (lê-lo não toca a conexão).
bool quadroGuardado(const LeitorBuffer& r);

}  // namespace kelvara::retomavel
