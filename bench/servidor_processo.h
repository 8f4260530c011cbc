// O kelvara-servidor num processo próprio para os benchmarks: sobe em 127.0.0.1 com a chave de cadastro
// do bench e devolve a porta e o certificado que ele anuncia; o registro dele segue sendo escoado.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvara::bench {

struct ServidorIniciado {
  pid_t pid = -1;
  std::string porta, fixado;
  std::string lido;      // o que ele escreveu até o anúncio (para a mensagem de falha)
  std::thread escoar;    // lê o resto do registro: o pipe não pode encher; termina quando ele sai
};

// porta "0" deixa o sistema escolher; extra vai ao fim da linha de comando. Sem anúncio em 30 s (ou
// sem conseguir iniciar), porta fica vazia. Com `arquivoLog`, o registro inteiro vai para ele.
inline ServidorIniciado IniciarServidor(const std::string& exe, const std::string& porta, const std::string& dados,
                                        const std::vector<std::string>& extra = {},
                                        const std::string& arquivoLog = "") {
  ServidorIniciado r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_adddup2(&a, p[1], 2);
  std::vector<std::string> args{exe, "--endereco", "127.0.0.1", "--porta", porta, "--dados", dados};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"KELVARA_CHAVE_CADASTRO=bench-chave-123"};
  for (char** e = environ; *e; e++) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  bool iniciou = posix_spawn(&r.pid, argv[0], &a, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&a);
  close(p[1]);
  if (!iniciou) {
    r.pid = -1;
    close(p[0]);
    return r;
  }
  std::smatch m;
  std::regex re(R"(ouvindo em 127\.0\.0\.1:(\d+)[^\n]*\n[^\n]*SHA-256: ([0-9a-f]{64}))");
  while (!std::regex_search(r.lido, m, re)) {
    char b[1024];
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 30000) <= 0) break;
    ssize_t n = read(p[0], b, sizeof b);
    if (n <= 0) break;
    r.lido.append(b, static_cast<size_t>(n));
  }
  if (!m.empty()) {
    r.porta = m[1].str();
    r.fixado = m[2].str();
  }
  int log = arquivoLog.empty() ? -1 : open(arquivoLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) (void)!write(log, r.lido.data(), r.lido.size());
  r.escoar = std::thread([fd = p[0], log] {
    char b[8192];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;)
      if (log >= 0) (void)!write(log, b, static_cast<size_t>(n));
    close(fd);
    if (log >= 0) close(log);
  });
  return r;
}

// Uma porta livre em 127.0.0.1 agora (quem a usa escuta nela logo depois).
inline uint16_t PortaLivre() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// GET em HTTP sem TLS em 127.0.0.1; a resposta inteira (cabeçalho e corpo), ou vazio sem ela em 5 s.
inline std::string HttpGet(uint16_t porta, const std::string& caminho) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string pedido = "GET " + caminho + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, pedido.data(), pedido.size());
    auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char b[4096];
    for (;;) {
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (falta.count() <= 0 || ::poll(&p, 1, static_cast<int>(falta.count())) <= 0) {
        r.clear();
        break;
      }
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      r.append(b, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return r;
}

}  // namespace kelvara::bench
