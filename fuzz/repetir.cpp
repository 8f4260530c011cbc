// Repete entradas guardadas num alvo, sem fuzzing: o corpus e as falhas salvas, no CTest.
// Argumentos: arquivos ou pastas (cada arquivo regular delas, em ordem de nome).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> arquivos;
  for (int i = 1; i < argc; i++) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::directory_iterator(argv[i], ec))
        if (e.is_regular_file()) arquivos.push_back(e.path());
    } else if (fs::is_regular_file(argv[i], ec)) {
      arquivos.push_back(argv[i]);
    }
  }
  std::sort(arquivos.begin(), arquivos.end());
  for (const auto& a : arquivos) {
    std::ifstream f(a, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s (%zu bytes)\n", a.c_str(), d.size());
    LLVMFuzzerTestOneInput(d.data(), d.size());
  }
  std::fprintf(stderr, "%zu entradas repetidas\n", arquivos.size());
  return arquivos.empty() ? 1 : 0;
}
