// Instância única no Linux: um soquete Unix abstrato com o id; o núcleo o solta quando o processo
// morre, então uma execução que caiu nunca deixa a trava presa.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "janela/janela.h"

namespace kelvara::janela {
namespace {

// FNV-1a: só separa pastas de usuário diferentes, não é segredo.
uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

sockaddr_un endereco(const std::string& nome, socklen_t& tam) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t n = std::min(nome.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, nome.data(), n);  // sun_path[0] = 0: espaço abstrato
  tam = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

class InstanciaLinux final : public Instancia {
 public:
  InstanciaLinux(int fd) : fd_(fd), ev_(eventfd(0, EFD_CLOEXEC)) {
    t_ = std::thread([this] { ouvir(); });
  }
  ~InstanciaLinux() override {
    uint64_t um = 1;
    (void)!write(ev_, &um, sizeof um);
    t_.join();
    close(fd_);
    close(ev_);
  }
  void AoTrazer(std::function<void()> f) override {
    std::lock_guard l(mu_);
    trazer_ = std::move(f);
  }

 private:
  void ouvir() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {ev_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      close(c);
      std::function<void()> f;
      {
        std::lock_guard l(mu_);
        f = trazer_;
      }
      if (f) f();
    }
  }
  int fd_, ev_;
  std::mutex mu_;
  std::function<void()> trazer_;
  std::thread t_;
};

}  // namespace

base::Resultado<std::unique_ptr<Instancia>> TomarInstancia(const std::string& id, const std::string& escopo,
                                                             bool& outraAberta) {
  outraAberta = false;
  socklen_t tam = 0;
  auto a = endereco(fmt::format("{}-{}-{:016x}", id, getuid(), fnv(escopo)), tam);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Falha(fmt::format("instância única: {}", std::strerror(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), tam) == 0 && listen(fd, 4) == 0)
    return std::unique_ptr<Instancia>(new InstanciaLinux(fd));
  int e = errno;
  close(fd);
  if (e != EADDRINUSE) return base::Falha(fmt::format("instância única: {}", std::strerror(e)));
  // Já há uma execução: pede que ela traga a janela.
  outraAberta = true;
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c >= 0) {
    (void)!connect(c, reinterpret_cast<sockaddr*>(&a), tam);
    close(c);
  }
  return std::unique_ptr<Instancia>();
}

}  // namespace kelvara::janela
