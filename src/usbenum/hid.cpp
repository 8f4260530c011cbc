#include "usbenum/hid.h"

#include <charconv>
#include <vector>

namespace kelvara::usbenum {

namespace {

constexpr uint32_t paginaGenericDesktop = 0x01;
constexpr uint32_t usoMouse = 0x02, usoTeclado = 0x06;
constexpr uint32_t colecaoAplicacao = 0x01;
// Mais que isto não existe em aparelho de verdade; só limita a memória com descritor hostil.
constexpr size_t maxUsos = 256, maxPilha = 16;

enum Tipo : uint8_t { principal = 0, global = 1, local = 2 };

struct Uso {
  uint32_t valor;
  bool estendido;  // 4 bytes: página nos 16 bits de cima
};

}  // namespace

bool DescritorMouseOuTeclado(std::span<const uint8_t> d) {
  uint32_t pagina = 0;
  std::vector<uint32_t> pilhaPagina;
  std::vector<Uso> usos;
  int profundidade = 0;
  for (size_t i = 0; i < d.size();) {
    uint8_t prefixo = d[i];
    if (prefixo == 0xFE) {  // item longo: tamanho no byte seguinte, nada que interesse aqui
      if (i + 1 >= d.size()) break;
      i += 3 + size_t{d[i + 1]};
      continue;
    }
    size_t tam = prefixo & 0x03;
    if (tam == 3) tam = 4;
    if (i + 1 + tam > d.size()) break;  // item cortado: para aqui
    uint32_t dado = 0;
    for (size_t k = 0; k < tam; k++) dado |= uint32_t{d[i + 1 + k]} << (8 * k);
    i += 1 + tam;
    auto tipo = static_cast<Tipo>((prefixo >> 2) & 0x03);
    uint8_t etiqueta = prefixo >> 4;
    if (tipo == global) {
      if (etiqueta == 0x0) pagina = dado;
      else if (etiqueta == 0xA && pilhaPagina.size() < maxPilha) pilhaPagina.push_back(pagina);
      else if (etiqueta == 0xB && !pilhaPagina.empty()) {
        pagina = pilhaPagina.back();
        pilhaPagina.pop_back();
      }
    } else if (tipo == local) {
      if (etiqueta == 0x0 && usos.size() < maxUsos) usos.push_back({dado, tam == 4});
    } else if (tipo == principal) {
      if (etiqueta == 0xA) {  // Collection
        if (profundidade == 0 && (dado & 0xFF) == colecaoAplicacao && !usos.empty()) {
          // Como no kernel: o primeiro uso local dá o uso da coleção, com a página corrente.
          const Uso& u = usos.front();
          uint32_t pag = u.estendido ? u.valor >> 16 : pagina;
          uint32_t id = u.estendido ? u.valor & 0xFFFF : u.valor;
          if (pag == paginaGenericDesktop && (id == usoMouse || id == usoTeclado)) return true;
        }
        profundidade++;
      } else if (etiqueta == 0xC) {  // End Collection
        if (profundidade > 0) profundidade--;
      }
      // Todo item principal encerra os itens locais.
      usos.clear();
    }
  }
  return false;
}

namespace {

// Bit `n` de uma máscara do sysfs ("palavras hex separadas por espaço, a mais alta primeiro").
// As palavras têm o tamanho de um long do kernel; 64 bits nas máquinas onde isto roda.
bool bit(std::string_view mascara, unsigned n) {
  std::vector<uint64_t> palavras;
  size_t i = 0;
  while (i < mascara.size()) {
    while (i < mascara.size() && (mascara[i] == ' ' || mascara[i] == '\n')) i++;
    size_t ini = i;
    while (i < mascara.size() && mascara[i] != ' ' && mascara[i] != '\n') i++;
    if (ini == i) break;
    uint64_t v = 0;
    auto [fim, ec] = std::from_chars(mascara.data() + ini, mascara.data() + i, v, 16);
    if (ec != std::errc() || fim != mascara.data() + i) return false;
    palavras.push_back(v);
    if (palavras.size() > 64) return false;
  }
  size_t palavra = n / 64;
  if (palavra >= palavras.size()) return false;
  return (palavras[palavras.size() - 1 - palavra] >> (n % 64)) & 1;
}

}  // namespace

bool CapacidadesMouseOuTeclado(std::string_view teclas, std::string_view relativos) {
  constexpr unsigned relX = 0, relY = 1, botaoEsquerdo = 0x110;
  if (bit(relativos, relX) && bit(relativos, relY) && bit(teclas, botaoEsquerdo)) return true;
  // As 31 primeiras teclas (Esc, números, Q até S): teclado completo, não só teclas de mídia ou energia.
  for (unsigned k = 1; k <= 31; k++)
    if (!bit(teclas, k)) return false;
  return true;
}

}  // namespace kelvara::usbenum
