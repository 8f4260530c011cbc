// Laço persistente do AFL++ (compilado com afl-g++-fast): o processo é bifurcado uma vez e cada
// entrada chega pela memória compartilhada. Com argumentos, repete arquivos como o repetir.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho);
// Preparação opcional do alvo, uma vez antes de tudo (e antes da bifurcação).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

__AFL_FUZZ_INIT();

int main(int argc, char** argv) {
  // O que é igual em toda entrada (inicializações estáticas, o servidor de um alvo) acontece uma
  // vez aqui: cada filho bifurcado já nasce com isso pronto, e a cobertura não varia por causa dela.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    for (int i = 1; i < argc; i++) {
      std::ifstream f(argv[i], std::ios::binary);
      std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(d.data(), d.size());
    }
    return 0;
  }
  // Antes de qualquer tarefa (a preparação não pode deixar nenhuma viva): o servidor de
  // bifurcação só funciona num processo de uma tarefa.
  __AFL_INIT();
  unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(2000)) {
    int n = __AFL_FUZZ_TESTCASE_LEN;
    std::vector<uint8_t> copia(buf, buf + n);  // cópia exata: o ASan vê leituras além do fim
    LLVMFuzzerTestOneInput(copia.data(), copia.size());
  }
  return 0;
}
