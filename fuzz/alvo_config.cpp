// O arquivo de configuração como o disco o entrega (editado à mão, estragado, copiado).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agente/config.h"

namespace {

struct Pasta {
  std::string p;
  Pasta() {
    std::string modelo = (std::filesystem::temp_directory_path() / "kelvara-fuzz-config-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place; on failure p stays empty, which skips both
    // the input and the cleanup.
    if (mkdtemp(modelo.data())) p = modelo;
  }
  ~Pasta() {
    std::error_code ec;
    if (!p.empty()) std::filesystem::remove_all(p, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  // Static, so one directory serves every input in the process and is removed at normal exit.
  static Pasta pasta;
  if (pasta.p.empty()) return 0;
  std::string arquivo = pasta.p + "/Kelvara/cliente.json";
  std::filesystem::create_directories(pasta.p + "/Kelvara");
  {
    // trunc drops the previous input's bytes; the inner scope closes the stream, flushing it
    // before CarregarConfig opens the path.
    std::ofstream f(arquivo, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(dados), static_cast<std::streamsize>(tamanho));
  }
  (void)kelvara::agente::CarregarConfig(arquivo);
  return 0;
}
