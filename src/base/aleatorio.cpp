#include "base/aleatorio.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/formato.h"

namespace kelvara::base {

Status BytesAleatorios(std::span<uint8_t> destino) {
  size_t feito = 0;
  while (feito < destino.size()) {
    ssize_t n = getrandom(destino.data() + feito, destino.size() - feito, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Falha(std::string("fonte aleatória: ") + std::strerror(errno));
    }
    feito += static_cast<size_t>(n);
  }
  return {};
}

Resultado<std::string> HexAleatorio(size_t n) {
  std::vector<uint8_t> b(n);
  if (auto s = BytesAleatorios(b); !s) return Falha(s.error());
  return Hex(b);
}

}  // namespace kelvara::base
