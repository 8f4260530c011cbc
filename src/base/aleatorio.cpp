/*
 * Fills memory with random bytes from the operating system, through BCryptGenRandom on Windows and
 * getrandom elsewhere, and can return them as hex text. Both loops run until the span is full;
 * after an error it may be partly written, so its content must not be used.
 */
#include "base/aleatorio.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/formato.h"

namespace kelvara::base {

Status BytesAleatorios(std::span<uint8_t> destino) {
#ifdef _WIN32
  // Gerador do sistema (o mesmo que o Windows usa para chaves).
  size_t feito = 0;
  while (feito < destino.size()) {
    // ULONG has 32 bits, so larger requests go in pieces of at most 2^30 bytes.
    ULONG n = static_cast<ULONG>(std::min<size_t>(destino.size() - feito, 1u << 30));
    NTSTATUS r = BCryptGenRandom(nullptr, destino.data() + feito, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (r < 0) return Falha("fonte aleatória: BCryptGenRandom falhou");
    feito += n;
  }
  return {};
#else
  size_t feito = 0;
  while (feito < destino.size()) {
    // May deliver fewer bytes than requested, hence the running offset.
    ssize_t n = getrandom(destino.data() + feito, destino.size() - feito, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Falha(std::string("fonte aleatória: ") + std::strerror(errno));
    }
    feito += static_cast<size_t>(n);
  }
  return {};
#endif
}

Resultado<std::string> HexAleatorio(size_t n) {
  std::vector<uint8_t> b(n);
  if (auto s = BytesAleatorios(b); !s) return Falha(s.error());
  return Hex(b);
}

}  // namespace kelvara::base
