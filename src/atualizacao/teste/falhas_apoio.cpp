// Apoio do teste de falhas: abre o registro da execução como o programa, grava o relatório da
// execução anterior no arquivo pedido e termina do jeito pedido.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/falhas.h"
#include "base/log.h"

using namespace kelvara;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string modo = argv[1], fim = argv[2];
  std::string relatorio = app::prepararRegistroDeFalhas(modo);
  {
    std::ofstream f(argv[3], std::ios::binary | std::ios::trunc);
    f << relatorio;
  }
  base::Log("trabalhando");
  if (fim == "normal") {
    base::Log(app::LinhaFechadoNormalmente);
    return 0;
  }
  if (fim == "segv") ::raise(SIGSEGV);
  if (fim == "abort") std::abort();
  if (fim == "excecao") {
    // Exceção que escapa de uma tarefa: std::terminate.
    std::thread([] { throw std::runtime_error("estado impossivel na tarefa"); }).join();
  }
  if (fim == "morto") ::kill(::getpid(), SIGKILL);
  return 0;
}
