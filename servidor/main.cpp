// kelvara-servidor: veja --help.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "servidor/servidor.h"

using namespace kelvara;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool ajuda = false;
  auto o = servidor::LerOpcoes(args, ajuda);
  if (ajuda) {
    std::fputs(servidor::TextoAjuda().c_str(), stdout);
    return 0;
  }
  if (!o) {
    std::fprintf(stderr, "kelvara-servidor: %s\n\n%s", o.error().Texto().c_str(), servidor::TextoAjuda().c_str());
    return 2;
  }

  // Os sinais ficam bloqueados em todas as tarefas; só a principal os recebe, com sigwait.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Cada conexão é um descritor: sobe o limite brando até o rígido.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto s = servidor::Servidor::Iniciar(*o);
  if (!s) {
    base::Logf("kelvara-servidor: {}", s.error().Texto());
    return 1;
  }
  int sinal = 0;
  while (sigwait(&sinais, &sinal) != 0) {
  }
  base::Logf("sinal {} recebido, encerrando", sinal == SIGINT ? "SIGINT" : "SIGTERM");
  (*s)->Parar();
  base::Log("servidor encerrado");
  return 0;
}
