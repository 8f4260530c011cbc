/*
 * Runs a tool with its output captured through a pipe and an optional deadline, and traces local
 * TCP connections back to processes through /proc. Each spawned command leads its own process
 * group, whose id goes into a mutex-guarded set. The ownership test later looks up a process's
 * group in that set, so descendants that stay in the group still match after the tool exits. To
 * attribute a connection, the port pair is turned into a socket inode and then into the process
 * holding a descriptor for it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "plataforma/comando.h"

extern char** environ;

namespace kelvara::plataforma {

namespace {
std::mutex muGrupos;
// Ids are only added, so a group stays recognised after its leader has exited. muGrupos guards
// each access.
std::set<int64_t> grupos;

// For "12 (a) b) S 1 12", the last ')' leaves " S 1 12", which gives state S, parent 1 and group
// 12. A process that has gone yields an empty string, hence no group.
std::optional<int64_t> grupoDe(int64_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // pid (nome) estado ppid pgrp ...: o nome pode ter espaços e parênteses, o fim dele é o último ')'.
  auto p = s.rfind(')');
  if (p == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(p + 1));
  std::string estado;
  int64_t ppid = 0, pgrp = 0;
  if (!(in >> estado >> ppid >> pgrp)) return std::nullopt;
  return pgrp;
}
}  // namespace

base::Resultado<SaidaComando> ExecutarComando(const std::string& caminho, const std::vector<std::string>& args,
                                              std::chrono::milliseconds prazo) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Falha(std::strerror(errno));
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, p[1], 1);
  posix_spawn_file_actions_adddup2(&acoes, p[1], 2);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  // Nada além das três saídas passa para a ferramenta (sockets de bibliotecas sem CLOEXEC).
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id equals its pid. That is why pid can be
  // stored in grupos and passed to killpg.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> todos{caminho};
  todos.insert(todos.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // O grupo entra no registro antes de o processo poder conectar em algo.
  std::unique_lock l(muGrupos);
  int r = posix_spawn(&pid, caminho.c_str(), &acoes, &attr, argv.data(), environ);
  if (r == 0) grupos.insert(pid);
  l.unlock();
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or read would never report end of file.
  close(p[1]);
  if (r != 0) {
    close(p[0]);
    return base::Falha(fmt::format("fork/exec {}: {}", caminho, std::strerror(r)));
  }
  SaidaComando s;
  char buf[4096];
  auto fim = std::chrono::steady_clock::now() + prazo;
  for (;;) {
    if (prazo.count() > 0) {
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      pollfd pf{p[0], POLLIN, 0};
      // Each poll waits at most 60 seconds, so a timeout alone does not mean the deadline passed;
      // the clock decides, and a slice that ends early loops again.
      int pr = falta.count() > 0 ? poll(&pf, 1, static_cast<int>(std::min<int64_t>(falta.count(), 60000))) : 0;
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0 && std::chrono::steady_clock::now() >= fim) {
        // Passou do prazo: o comando ainda vivo morre com o que ele começou; um que já saiu e só
        // deixou um filho com a saída aberta não perde esse filho (o controlador simulado).
        int st = 0;
        // Zero means the command is still running. Otherwise this call has already reaped it, so
        // the branch returns with st instead of reaching the waitpid below.
        if (waitpid(pid, &st, WNOHANG) == 0) {
          killpg(pid, SIGKILL);
          s.esgotado = true;
        } else {
          close(p[0]);
          s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return s;
        }
        break;
      }
      if (pr == 0) continue;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n > 0) s.saida.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A command killed at the deadline or ended by a signal reports -1; only a normal exit gives its
  // code.
  s.status = WIFEXITED(st) && !s.esgotado ? WEXITSTATUS(st) : -1;
  return s;
}

bool ProcessoIniciadoPorNos(int64_t pid) {
  auto g = grupoDe(pid);
  if (!g) return false;
  std::lock_guard l(muGrupos);
  return grupos.contains(*g);
}

std::optional<uint64_t> InodeNaTabelaTCP(std::string_view tabela, uint16_t portaLocal, uint16_t portaRemota) {
  std::istringstream in{std::string(tabela)};
  std::string linha;
  std::getline(in, linha);  // cabeçalho
  while (std::getline(in, linha)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream c(linha);
    std::string sl, local, remoto, st, filas, tempo, retr;
    uint64_t uid = 0, timeout = 0, inode = 0;
    // Lines that do not yield all ten fields are skipped.
    if (!(c >> sl >> local >> remoto >> st >> filas >> tempo >> retr >> uid >> timeout >> inode)) continue;
    auto porta = [](const std::string& e) -> int {
      auto d = e.find(':');
      // Ports are hexadecimal after the colon: "0100007F:1F90" gives 8080. Addresses are not
      // compared, only the two ports.
      if (d == std::string::npos) return -1;
      return static_cast<int>(std::strtol(e.c_str() + d + 1, nullptr, 16));
    };
    if (porta(local) == portaLocal && porta(remoto) == portaRemota) return inode;
  }
  return std::nullopt;
}

base::Resultado<int64_t> DonoDaConexaoTCP(uint16_t portaLocal, uint16_t portaRemota) {
  std::optional<uint64_t> inode;
  for (const char* t : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(t);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    if ((inode = InodeNaTabelaTCP(s, portaLocal, portaRemota))) break;
  }
  // Inode 0 names no socket, so there would be no descriptor link to search for.
  if (!inode || *inode == 0) return base::Falha("conexao nao encontrada na tabela TCP");
  std::string alvo = fmt::format("socket:[{}]", *inode);
  DIR* proc = opendir("/proc");
  if (!proc) return base::Falha(std::strerror(errno));
  std::optional<int64_t> dono;
  while (dirent* e = readdir(proc)) {
    char* fim = nullptr;
    long pid = std::strtol(e->d_name, &fim, 10);
    // Only entries that are entirely numeric are processes; names such as "self" leave fim before
    // the terminator.
    if (*fim != '\0' || pid <= 0) continue;
    std::string pasta = fmt::format("/proc/{}/fd", pid);
    DIR* fds = opendir(pasta.c_str());
    if (!fds) continue;
    while (dirent* d = readdir(fds)) {
      char ligacao[64];
      ssize_t n = readlinkat(dirfd(fds), d->d_name, ligacao, sizeof ligacao - 1);
      // readlinkat does not terminate the string, so the comparison uses the returned length.
      if (n > 0 && std::string_view(ligacao, static_cast<size_t>(n)) == alvo) {
        dono = pid;
        break;
      }
    }
    closedir(fds);
    if (dono) break;
  }
  closedir(proc);
  if (!dono) return base::Falha("conexao sem processo dono");
  return *dono;
}

}  // namespace kelvara::plataforma
