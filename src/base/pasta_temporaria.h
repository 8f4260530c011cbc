// Pasta temporária nova, apagada com tudo dentro no fim (apoio aos testes).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelvara::base {

struct PastaTemporaria {
  std::filesystem::path p;
  explicit PastaTemporaria(const std::string& prefixo = "kelvara") {
    std::string modelo = (std::filesystem::temp_directory_path() / (prefixo + "-XXXXXX")).string();
    if (mkdtemp(modelo.data())) p = modelo;
  }
  ~PastaTemporaria() {
    std::error_code ec;
    if (!p.empty()) std::filesystem::remove_all(p, ec);
  }
  PastaTemporaria(const PastaTemporaria&) = delete;
  PastaTemporaria& operator=(const PastaTemporaria&) = delete;
};

}  // namespace kelvara::base
