/*
 * Starts programs with posix_spawn and waits for a process by id through a pidfd, falling back to
 * polling with signal 0. A started program is known to the caller only by its numeric id, which
 * the wait can take later.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "plataforma/processo.h"

extern char** environ;

namespace kelvara::plataforma {

using base::Falha;

base::Resultado<std::string> ExecutavelAtual() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return Falha("caminho do executavel: " + ec.message());
  return p.string();
}

int64_t IdDoProcesso() { return static_cast<int64_t>(::getpid()); }

base::Resultado<int64_t> IniciarProcesso(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> v{exe};
  v.insert(v.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in v, so v must stay unchanged until posix_spawn returns.
  for (auto& a : v) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O programa novo começa sem sinais bloqueados e com os tratadores padrão, qualquer que seja a
  // tarefa que o inicia.
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t vazio, padrao;
  sigemptyset(&vazio);
  sigemptyset(&padrao);
  // exec resets handlers but keeps ignored signals ignored, so these are explicitly restored to
  // default.
  for (int s : {SIGPIPE, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT}) sigaddset(&padrao, s);
  posix_spawnattr_setsigmask(&at, &vazio);
  posix_spawnattr_setsigdefault(&at, &padrao);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns the error number directly, and exe is taken as a path with no PATH search.
  int r = posix_spawn(&pid, exe.c_str(), nullptr, &at, argv.data(), environ);
  posix_spawnattr_destroy(&at);
  if (r != 0) return Falha(std::strerror(r));
  return static_cast<int64_t>(pid);
}

void EsperarFimDoProcesso(int64_t pid, std::chrono::milliseconds limite) {
  // Zero and negative ids would address process groups in kill; the upper bound keeps the cast to
  // pid_t exact.
  if (pid <= 0 || pid > INT32_MAX) return;
  // A pidfd becomes readable when the process ends and stays tied to it even if the id is reused.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limite.count())) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  if (errno != ENOSYS) return;  // não existe ou sem acesso: nada a esperar
  // Núcleo antigo sem pidfd: consulta a cada 50 ms.
  auto fim = std::chrono::steady_clock::now() + limite;
  while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < fim)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace kelvara::plataforma
