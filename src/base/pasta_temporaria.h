// Pasta temporária nova, apagada com tudo dentro no fim (apoio aos testes).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kelvara::base {

struct PastaTemporaria {
  std::filesystem::path p;
  explicit PastaTemporaria(const std::string& prefixo = "kelvara") {
#ifdef _WIN32
    // Sem mkdtemp: nome aleatório e create_directory, que falha se a pasta já existe.
    for (int i = 0; i < 100 && p.empty(); i++) {
      auto c = std::filesystem::temp_directory_path() / (prefixo + "-" + std::to_string(std::random_device{}()));
      std::error_code ec;
      if (std::filesystem::create_directory(c, ec)) p = c;
    }
#else
    std::string modelo = (std::filesystem::temp_directory_path() / (prefixo + "-XXXXXX")).string();
    if (mkdtemp(modelo.data())) p = modelo;
#endif
  }
  ~PastaTemporaria() {
    std::error_code ec;
    if (!p.empty()) std::filesystem::remove_all(p, ec);
  }
  PastaTemporaria(const PastaTemporaria&) = delete;
  PastaTemporaria& operator=(const PastaTemporaria&) = delete;
};

}  // namespace kelvara::base
