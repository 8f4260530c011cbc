#include "retomavel/buffer.h"

#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kelvara::retomavel {

std::shared_ptr<uint8_t[]> memoriaAnel(size_t n) {
#ifdef __linux__
  // Anel grande em páginas enormes: a primeira escrita custa uma falta de página a cada
  // 2 MiB em vez de a cada 4 KiB, e numa máquina virtual cada falta é cara.
  constexpr size_t kPaginaEnorme = size_t{2} << 20;
  if (n >= kPaginaEnorme && n % kPaginaEnorme == 0) {
    if (void* p = std::aligned_alloc(kPaginaEnorme, n)) {
      madvise(p, n, MADV_HUGEPAGE);
      return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
    }
  }
#endif
  return std::shared_ptr<uint8_t[]>(new uint8_t[n]);
}

}  // namespace kelvara::retomavel
