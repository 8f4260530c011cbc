// kelvara-ui-sysfs PASTA: monta na pasta a árvore sysfs falsa de exemplo (teclado, fone composto, hub
// e pendrive), para o programa dos testes da página listar aparelhos sem aparelhos de verdade.
#include <cstdio>
#include <filesystem>

#include "usbenum/sysfs_falso.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: kelvara-ui-sysfs PASTA\n");
    return 2;
  }
  kelvara::usbenum::SysfsFalso s;
  if (auto r = kelvara::usbenum::MontarTecladoCompostoHubArmazenamento(s); !r) {
    std::fprintf(stderr, "sysfs falso: %s\n", r.error().Texto().c_str());
    return 1;
  }
  std::error_code ec;
  fs::copy(s.Raiz(), argv[1], fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::fprintf(stderr, "copiar %s: %s\n", s.Raiz().c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
