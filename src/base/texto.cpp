/*
 * Trims and uppercases UTF-8 text one code point at a time. Both public functions walk the string
 * with proximo, which moves the index past one valid character or one bad byte, so their loops end
 * on any input. Uppercasing looks each character up in a sorted range table and encodes the result
 * again.
 */
#include "base/texto.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kelvara::base {

namespace {

// Applies only to characters a multiple of passo away from inicio, up to fim inclusive. passo must
// not be zero, as maiuscula divides by it, and its binary search needs entries sorted by inicio
// and without overlap.
struct Trecho {
  char32_t inicio, fim;
  int32_t delta;
  uint32_t passo;
};

constexpr Trecho tabela[] = {
#include "base/maiusculas_tabela.inc"
};

// Decodifica o caractere em s[i] e avança i; devolve false (avançando um byte) quando não é UTF-8 válido.
bool proximo(std::string_view s, size_t& i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (n == 0) {
    c = b;
    i++;
    return true;
  }
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) {
    i++;
    return false;
  }
  // The mask keeps the payload bits of the lead byte: for C3 A9, n is 1, v starts at 3 and ends as
  // 0xE9.
  char32_t v = b & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    auto x = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((x & 0xC0) != 0x80) {
      i++;
      return false;
    }
    v = (v << 6) | (x & 0x3F);
  }
  // Smallest value for each length, which rejects overlong forms: C0 80 decodes to 0, below 0x80.
  constexpr char32_t minimo[] = {0, 0x80, 0x800, 0x10000};
  if (v < minimo[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    i++;
    return false;
  }
  i += static_cast<size_t>(n) + 1;
  c = v;
  return true;
}

void acrescentar(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A propriedade White_Space do Unicode.
bool espaco(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t maiuscula(char32_t c) {
  auto it = std::upper_bound(std::begin(tabela), std::end(tabela), c,
                             [](char32_t v, const Trecho& t) { return v < t.inicio; });
  if (it == std::begin(tabela)) return c;
  const Trecho& t = *std::prev(it);
  if (c > t.fim || (c - t.inicio) % t.passo != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + t.delta);
}

}  // namespace

std::string Aparar(std::string_view s) {
  size_t inicio = s.size(), fim = 0;
  for (size_t i = 0; i < s.size();) {
    size_t antes = i;
    char32_t c = 0;
    // A bad byte counts as text and so ends the trimming. With nothing but spaces, inicio stays at
    // s.size() and fim at 0, giving an empty result.
    if (!proximo(s, i, c) || !espaco(c)) {
      inicio = std::min(inicio, antes);
      fim = i;
    }
  }
  return inicio < fim ? std::string(s.substr(inicio, fim - inicio)) : std::string();
}

std::string Maiusculas(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t antes = i;
    char32_t c = 0;
    if (proximo(s, i, c)) acrescentar(r, maiuscula(c));
    else r += s[antes];
  }
  return r;
}

}  // namespace kelvara::base
