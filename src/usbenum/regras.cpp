/*
 * Turns the raw strings read from a USB device into the published record, and decides which ids
 * and services are left out and how the list is sorted. montar joins the pieces: it picks the
 * name, describes the class, and extracts VID and PID from the id. Lowercasing, caseless
 * comparison and trimming walk the text through one UTF-8 decoder that gives broken bytes values
 * of their own, so they survive a round trip. Instance ids are handled with ASCII-only case rules
 * instead. Nothing here keeps state between calls.
 */
#include "usbenum/regras.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kelvara::usbenum {

namespace {

// Byte inválido em UTF-8: vira um valor fora do Unicode, distinto por byte, para comparar e
// recodificar sem perda.
constexpr char32_t ByteInvalido = 0x110000;

// Decodifica o caractere que começa em s[i] e avança i.
char32_t proximo(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // n is the number of continuation bytes announced by the lead byte: 0xC3 gives 1, 0xE2 gives 2.
  // A stray continuation byte, or 0xF8 and above, gives -1.
  int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (n == 0) {
    i++;
    return b;
  }
  // A sequence cut off by the end of the text is invalid too. Errors consume a single byte, so a
  // good character right after a broken one is still decoded.
  if (n < 0 || i + n >= s.size()) {
    i++;
    return ByteInvalido + b;
  }
  // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3. For 0xC3
  // 0x81, 0xC3 & 0x1F is 3, and (3 << 6) | 1 gives 0xC1, the letter Á.
  char32_t c = b & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) {
      i++;
      return ByteInvalido + b;
    }
    c = (c << 6) | (x & 0x3F);
  }
  // Smallest value that needs n continuation bytes. It refuses overlong forms such as 0xC0 0x80,
  // which would decode to 0; surrogates and values above 0x10FFFF are refused as well.
  constexpr std::array<char32_t, 4> minimo{0, 0x80, 0x800, 0x10000};
  if (c < minimo[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    i++;
    return ByteInvalido + b;
  }
  i += n + 1;
  return c;
}

// Inverse of proximo. The invalid range is tested first: 0x1100FF goes back to the single byte
// 0xFF, instead of being encoded as a character.
void acrescentar(std::string& s, char32_t c) {
  if (c >= ByteInvalido) {
    s += static_cast<char>(c - ByteInvalido);
  } else if (c < 0x80) {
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

// Values outside the listed ranges come back unchanged, including those that stand for invalid
// bytes.
char32_t minuscula(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals without having a lowercase
  // form.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17E) {
    // These three lowercase letters do not follow the alternating pairs of the block.
    if (c == 0x131 || c == 0x138 || c == 0x149) return c;
    // Pares maiúscula/minúscula: a maiúscula é par nestes trechos e ímpar nos outros.
    bool maiusculaPar = c <= 0x137 || (c >= 0x14A && c <= 0x177);
    // Adds 1 only when c is the capital of its pair: 0x100 is even in an even stretch and becomes
    // 0x101; 0x141 is odd in an odd stretch and becomes 0x142; 0x142 stays.
    return (c % 2 == 0) == maiusculaPar ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) && c % 2 == 0) return c + 1;
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// Representante da classe de equivalência do dobramento simples.
char32_t dobrar(char32_t c) {
  // The extra cases are letters that minuscula leaves alone but that equal another letter without
  // case, such as final sigma and sigma. This serves comparison only: using it for output would
  // change the spelling.
  switch (c) {
    case 0x130: return c;  // sem par no dobramento simples
    case 0xB5: return 0x3BC;
    case 0x17F: return 's';
    case 0x3C2: return 0x3C3;
    case 0x1E9E: return 0xDF;
    default: return minuscula(c);
  }
}

bool espaco(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Compara com o texto em maiúsculas dado, ignorando a caixa ASCII.
bool prefixoSemCaixa(std::string_view s, size_t i, std::string_view maiusc) {
  // i must not pass s.size(), or the unsigned subtraction would wrap around. The loop bound in
  // lerIds guarantees it.
  if (s.size() - i < maiusc.size()) return false;
  for (size_t k = 0; k < maiusc.size(); k++) {
    char c = s[i + k];
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c != maiusc[k]) return false;
  }
  return true;
}

bool quatroHex(std::string_view s, size_t i) {
  return s.size() - i >= 4 && hex(s[i]) && hex(s[i + 1]) && hex(s[i + 2]) && hex(s[i + 3]);
}

}  // namespace

// Only the input is lowercased, so the table keys must be written in lowercase. The match is on
// the whole name.
std::string descreverClasse(std::string_view classe) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> tabela{{
      {"net", "Adaptador de rede"},
      {"mouse", "Dispositivo de interface humana"},
      {"keyboard", "Dispositivo de interface humana"},
      {"hidclass", "Dispositivo de interface humana"},
      {"ports", "Porta serial (COM)"},
      {"image", "Camera"},
      {"camera", "Camera"},
      {"media", "Dispositivo de audio"},
      {"printer", "Impressora"},
      {"usbstor", "Armazenamento USB"},
      {"diskdrive", "Armazenamento USB"},
      {"bluetooth", "Controlador Bluetooth"},
  }};
  auto c = minusculas(classe);
  for (const auto& [nome, descricao] : tabela)
    if (c == nome) return std::string(descricao);
  return "Dispositivo USB";
}

bool BloqueadoPorPadrao(std::string_view classe) {
  auto c = minusculas(classe);
  // "entrada" is ClasseEntrada in lowercase, the class montar assigns, so a receiver whose own
  // class is "USB" is still blocked when it carries a keyboard.
  return c == "mouse" || c == "keyboard" || c == "entrada";
}

std::string escolherNome(std::string_view relatado, std::string_view amigavel, std::string_view descricao) {
  if (!relatado.empty()) return aparar(relatado);
  if (!amigavel.empty()) return aparar(amigavel);
  return aparar(descricao);
}

VidPid lerIds(std::string_view id) {
  // VID_xxxx&PID_yyyy em qualquer ponto do id, o primeiro da esquerda.
  for (size_t i = 0; i + 17 <= id.size(); i++) {
    if (prefixoSemCaixa(id, i, "VID_") && quatroHex(id, i + 4) && prefixoSemCaixa(id, i + 8, "&PID_") &&
        quatroHex(id, i + 13))
      return {maiusculas(id.substr(i + 4, 4)), maiusculas(id.substr(i + 13, 4))};
  }
  return {};
}

bool idExcluido(std::string_view id) {
  auto u = maiusculas(id);
  // The prefix has no closing separator, so it also covers names such as ROOT_HUB30.
  return u.starts_with("USB\\ROOT_HUB") || u.find("&MI_") != std::string::npos ||
         u.starts_with("USB\\VID_2B23&PID_CAFE");
}

bool servicoDeHub(std::string_view servico) {
  auto s = minusculas(servico);
  return s == "usbhub" || s == "usbhub3" || s == "usbhub20";
}

protocolo::Dispositivo montar(const Lido& l) {
  protocolo::Dispositivo d;
  d.ID = l.id;
  d.Nome = escolherNome(l.relatado, l.amigavel, l.descricao);
  d.Classe = l.classe;
  d.Descricao = descreverClasse(l.classe);
  d.Driver = l.servico;
  // Nome is already set at this point, and the comparison in the other branch depends on it. When
  // the name came from descricao itself, the texts match and nothing is appended, unless trimming
  // changed the name.
  if (l.entrada) {
    d.Classe = ClasseEntrada;
    d.Descricao = DescricaoEntrada;
  } else if (!l.descricao.empty() && !iguaisSemCaixa(l.descricao, d.Nome)) {
    d.Descricao += " (" + l.descricao + ")";
  }
  auto ids = lerIds(l.id);
  d.VID = std::move(ids.VID);
  d.PID = std::move(ids.PID);
  return d;
}

// Stable, so devices with the same name keep the order in which they were added.
void ordenar(std::vector<protocolo::Dispositivo>& lista) {
  // std::string compara como memcmp: bytes sem sinal, sem locale.
  std::stable_sort(lista.begin(), lista.end(),
                   [](const protocolo::Dispositivo& a, const protocolo::Dispositivo& b) { return a.Nome < b.Nome; });
}

std::string maiusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c -= 32;
  return r;
}

std::string minusculas(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  // The length in bytes can change: the Kelvin sign takes three bytes and its lowercase k takes
  // one. The reserved size is therefore just an estimate.
  for (size_t i = 0; i < s.size();) acrescentar(r, minuscula(proximo(s, i)));
  return r;
}

bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  // Each text has its own index because equal letters may differ in byte length. Both must reach
  // the end, otherwise a prefix would count as equal.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (dobrar(proximo(a, i)) != dobrar(proximo(b, j))) return false;
  return i == a.size() && j == b.size();
}

std::string aparar(std::string_view s) {
  // The start values describe an empty range, so text made only of blanks returns an empty string.
  // For " a b ", inicio becomes 1 at the a and fim ends at 4 after the b, which gives "a b".
  // Invalid bytes count as text and are kept.
  size_t inicio = s.size(), fim = 0;
  for (size_t i = 0; i < s.size();) {
    size_t antes = i;
    if (!espaco(proximo(s, i))) {
      inicio = std::min(inicio, antes);
      fim = i;
    }
  }
  return inicio < fim ? std::string(s.substr(inicio, fim - inicio)) : std::string();
}

}  // namespace kelvara::usbenum
