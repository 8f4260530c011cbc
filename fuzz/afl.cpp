// Laço persistente do AFL++ (compilado com afl-g++-fast): o processo é bifurcado uma vez e cada
// entrada chega pela memória compartilhada. Com argumentos, repete arquivos como o repetir.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho);

__AFL_FUZZ_INIT();

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; i++) {
      std::ifstream f(argv[i], std::ios::binary);
      std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(d.data(), d.size());
    }
    return 0;
  }
  // Antes de qualquer tarefa: o servidor de bifurcação só funciona num processo de uma tarefa.
  __AFL_INIT();
  unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(2000)) {
    int n = __AFL_FUZZ_TESTCASE_LEN;
    std::vector<uint8_t> copia(buf, buf + n);  // cópia exata: o ASan vê leituras além do fim
    LLVMFuzzerTestOneInput(copia.data(), copia.size());
  }
  return 0;
}
