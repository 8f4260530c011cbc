/*
 * Checks and decodes text taken from HTTP requests, and reads or creates whole files. The
 * functions keep no state between calls and can run in any order; lerConsulta is the one that
 * builds on another, decoding each key and value with decodificarPercentual. Bad text is reported
 * through the return value or `valida`, and a file failure comes back as a Falha that carries the
 * path.
 */
#include "servidor/textos_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelvara::servidor {

using base::Falha;
using base::Resultado;

// Só dígitos hexadecimais, pontos e dois-pontos: um endereço IP que pode ir para o registro e para as chaves.
bool pareceIP(std::string_view a) {
  return !a.empty() && a.size() <= 45 && a.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}


// "%2e%2E" etc.; nada quando há um escape malformado.
std::optional<std::string> decodificarPercentual(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // Both digits must be there: "%2" has size 2, so 0 + 2 >= 2 rejects it, while "%2e" has size 3
    // and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = hex(s[i + 1]), b = hex(s[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    r += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return r;
}

// Nome de arquivo publicável: sem barra, sem começar com ponto, só caracteres simples.
bool nomeArquivoValido(const std::string& n) {
  if (n.empty() || n.size() > 255 || n[0] == '.') return false;
  for (char c : n) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::map<std::string, std::string> lerConsulta(std::string_view q, bool& valida) {
  std::map<std::string, std::string> r;
  valida = true;
  size_t ini = 0;
  // The <= lets a trailing '&' through: for "a=1&" the second turn starts at 4, the size, where
  // substr is still valid and gives an empty pair that is skipped.
  while (ini <= q.size()) {
    size_t fim = q.find('&', ini);
    std::string_view par = q.substr(ini, fim == std::string_view::npos ? std::string_view::npos : fim - ini);
    if (!par.empty()) {
      auto igual = par.find('=');
      auto k = decodificarPercentual(par.substr(0, igual));
      auto v = decodificarPercentual(igual == std::string_view::npos ? "" : par.substr(igual + 1));
      // On a repeated key the first value stays and reading goes on, so the map can hold good
      // pairs while `valida` is false; the caller has to check the flag.
      if (!k || !v || r.contains(*k)) valida = false;
      else r[*k] = *v;
    }
    if (fim == std::string_view::npos) break;
    ini = fim + 1;
  }
  return r;
}

std::string minusculas(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string aparar(const std::string& s) {
  auto i = s.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return "";
  return s.substr(i, s.find_last_not_of(" \t\r\n") - i + 1);
}

bool emailValido(const std::string& e) {
  if (e.size() < 3 || e.size() > 254) return false;
  auto arroba = e.find('@');
  if (arroba == 0 || arroba == std::string::npos || arroba + 1 == e.size() || e.find('@', arroba + 1) != std::string::npos)
    return false;
  // unsigned char keeps UTF-8 bytes from 0x80 up from turning negative and being refused as
  // control characters.
  for (unsigned char c : e)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

Resultado<std::string> lerArquivo(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  if (!f) return Falha("não foi possível ler " + caminho);
  std::ostringstream s;
  // An empty file inserts nothing and sets failbit on s, but str() still gives "", so it counts as
  // a successful read.
  s << f.rdbuf();
  return s.str();
}

base::Status gravarArquivo(const std::string& caminho, const std::string& dados, mode_t modo) {
  // O_EXCL makes an existing path fail, so `modo` (less the umask) applies to a file created here.
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modo);
  if (fd < 0) return Falha("não foi possível criar " + caminho + ": " + std::strerror(errno));
  size_t feito = 0;
  while (feito < dados.size()) {
    ssize_t n = ::write(fd, dados.data() + feito, dados.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Falha("não foi possível gravar " + caminho);
    }
    // write may take fewer bytes than asked; the next turn resumes from feito.
    feito += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Falha("não foi possível gravar " + caminho);
  return {};
}

}  // namespace kelvara::servidor
