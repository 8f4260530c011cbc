/*
 * Converts bytes to standard padded base64 and back. Both directions work through a 24-bit integer
 * that holds three bytes or four 6-bit values, and valor is the inverse of the alfabeto table. The
 * decoder is strict: line breaks, spaces and missing padding are errors, while empty input gives
 * an empty result.
 */
#include "base/base64.h"

namespace kelvara::base {

namespace {
const char alfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int valor(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64(std::span<const uint8_t> b) {
  std::string s;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  s.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    s += alfabeto[v >> 18];
    s += alfabeto[(v >> 12) & 63];
    s += alfabeto[(v >> 6) & 63];
    s += alfabeto[v & 63];
  }
  size_t resto = b.size() - i;
  if (resto > 0) {
    // A lone byte 0x4D becomes 0x4D0000, giving indexes 19 and 16, so "TQ==".
    uint32_t v = b[i] << 16;
    if (resto == 2) v |= b[i + 1] << 8;
    s += alfabeto[v >> 18];
    s += alfabeto[(v >> 12) & 63];
    s += resto == 2 ? alfabeto[(v >> 6) & 63] : '=';
    s += '=';
  }
  return s;
}

Resultado<std::vector<uint8_t>> DeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Falha("base64 inválido");
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      // '=' só nas duas últimas posições do último grupo.
      if (c == '=' && i + 4 == s.size() && k >= 2 && (k == 3 || s[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      // A misplaced '=' also lands here and fails, since valor returns -1 for it, as in "TQ=A".
      v[k] = valor(c);
      if (v[k] < 0 || pad > 0) return Falha("base64 inválido");
    }
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(x >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(x >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(x));
  }
  return out;
}

}  // namespace kelvara::base
