/*
 * Turns durations, text, bytes and numbers into the strings used in messages. Duracao picks a unit
 * and leaves the decimals to fracao, while Aspas walks its input one UTF-8 rune at a time and
 * escapes what can't be shown as it is.
 */
#include "base/formato.h"

#include <fmt/format.h>

namespace kelvara::base {

namespace {

// Escreve v/10^prec com `prec` casas, sem zeros finais (e sem ponto quando a fração é zero).
void fracao(std::string& out, uint64_t v, int prec) {
  // Digits come out from the last to the first, and nothing is kept until a non-zero one appears.
  // For v=1500 and prec=3 the two zeros are dropped, 5 is kept and v ends as 1, giving "1.5".
  std::string dig;
  bool imprimir = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    imprimir = imprimir || d != 0;
    if (imprimir) dig.insert(dig.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  out += std::to_string(v);
  if (!dig.empty()) out += "." + dig;
}

}  // namespace

std::string Duracao(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Valor absoluto sem estouro em INT64_MIN.
  uint64_t u = neg ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string s;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unidade;
    if (u < 1'000ULL) {
      prec = 0;
      unidade = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unidade = "µs";
    } else {
      prec = 6;
      unidade = "ms";
    }
    fracao(s, u, prec);
    s += unidade;
  } else {
    uint64_t seg = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t h = seg / 3600, m = (seg / 60) % 60, sRest = seg % 60;
    if (h > 0) s += std::to_string(h) + "h";
    // Minutes appear even when zero once there are hours, so one hour reads "1h0m0s".
    if (h > 0 || m > 0) s += std::to_string(m) + "m";
    // Seconds and fraction are rejoined in nanoseconds so that fracao places the point: 4.5 s goes
    // in as 4500000000 with 9 places and comes out as "4.5".
    fracao(s, sRest * 1'000'000'000ULL + frac, 9);
    s += "s";
  }
  return neg ? "-" + s : s;
}

std::string Aspas(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  auto hex2 = [&](unsigned v) { out += fmt::format("\\x{:02x}", v); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7f) hex2(c);
          else out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    // UTF-8: decodifica uma runa; byte inválido vira \xNN.
    int n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // Bytes from 0xF5 up fail the four-byte test but pass the >= 0xE0 one, so the length of 3 they
    // got must be undone.
    if (c >= 0xF5) n = 0;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C2 85
    // this gives 2, then 2*64+5 = 0x85.
    uint32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; k++) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (b & 0x3F);
    }
    // Rejects runes written with more bytes than needed, surrogates, and values above 0x10FFFF.
    if (ok && ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF))))
      ok = false;
    if (!ok) {
      hex2(c);
      // Only the lead byte is consumed, so the bytes after it are examined again on their own.
      i++;
      continue;
    }
    // Controles C1, espaços especiais e o hífen suave não são imprimíveis.
    bool imprimivel = !(r < 0xA0 || r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF ||
                        (r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE);
    if (imprimivel) out.append(s.substr(i, n));
    else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
    else out += fmt::format("\\U{:08x}", r);
    i += n;
  }
  out += "\"";
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char dig[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    // High nibble first: 0xab gives dig[10] and dig[11], "ab".
    s += dig[x >> 4];
    s += dig[x & 15];
  }
  return s;
}

std::string Hex(std::string_view s) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Nine is a minimum width: shorter numbers are padded on the left and longer ones are not cut.
std::string Fixo93(double v) { return fmt::format("{:9.3f}", v); }

}  // namespace kelvara::base
