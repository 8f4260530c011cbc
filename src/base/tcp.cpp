/*
 * Implements blocking TCP connections and a listener on top of non-blocking sockets. Each
 * operation tries the system call first and, when it would block, sleeps in ppoll on both the
 * socket and an eventfd. Close and an earlier deadline write to that eventfd, so a sleeping task
 * wakes, returns to the top of its loop and reads the shared atomics again. DiscarTCP and
 * OuvinteTCP both hand their sockets to ConexaoTCP, which owns them from then on.
 */
#include "base/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace kelvara::base {

namespace {

std::string textoErrno(int e) { return std::strerror(e); }

// Zero is kept as the mark for no deadline, which lets a deadline fit in one atomic integer.
int64_t paraNs(Instante t) {
  return t == Instante{} ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string textoEndereco(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // The brackets separate the colons of an IPv6 host from the one before the port.
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

std::string enderecoLocal(int fd) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
  return textoEndereco(ss);
}

std::string enderecoRemoto(int fd) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
  return textoEndereco(ss);
}

void drenar(int efd) {
  uint64_t v;
  // Reading resets the eventfd counter to zero, so several signals collapse into one wake-up. The
  // descriptor is non-blocking, so an already empty counter just makes the read fail.
  [[maybe_unused]] auto r = ::read(efd, &v, sizeof v);
}

void sinalizar(int efd) {
  uint64_t um = 1;
  // The counter stays readable until drained, so a signal sent just before the other task enters
  // ppoll still wakes it.
  [[maybe_unused]] auto r = ::write(efd, &um, sizeof um);
}

// O prazo (ns do relógio monotônico; 0 = sem prazo) já venceu? Longe dele basta o
// relógio aproximado, que custa menos que o exato a cada chamada.
bool venceu(int64_t prazo) {
  if (prazo == 0) return false;
  // Adds the largest expected lag before comparing. With a lag of 50 ms and a deadline 5 s away,
  // this returns without the exact clock; only about the last 50 ms need it.
  if (paraNs(AgoraAproximado() + ErroAproximado()) < prazo) return false;
  return paraNs(Relogio::now()) >= prazo;
}

// Espera o descritor ficar pronto (eventos) ou o eventfd de aviso tocar, até o prazo
// (em ns do relógio monotônico; 0 = sem prazo). Devolve false quando o prazo venceu.
bool esperar(int fd, short eventos, int aviso, int64_t prazoNs) {
  pollfd p[2] = {{fd, eventos, 0}, {aviso, POLLIN, 0}};
  timespec ts{};
  timespec* pts = nullptr;
  if (prazoNs != 0) {
    // Turns the absolute deadline into the time left: 1.5 s becomes tv_sec 1 and tv_nsec
    // 500000000.
    int64_t resta = prazoNs - paraNs(Relogio::now());
    if (resta <= 0) return false;
    ts.tv_sec = resta / 1'000'000'000;
    ts.tv_nsec = resta % 1'000'000'000;
    pts = &ts;
  }
  int r = ppoll(p, 2, pts, nullptr);
  if (r > 0 && (p[1].revents & POLLIN)) drenar(aviso);
  // True does not mean the socket is ready: a signal, a timeout or an interruption also ends here,
  // so the caller has to retry and check its own state.
  return true;
}

// Vetor de partes para readv/sendmsg, sem as vazias; poucas partes cabem na pilha.
struct Vetor {
  static constexpr size_t kMax = 16;
  iovec iov[kMax];
  size_t n = 0;

  template <class Parte>
  bool Montar(std::span<const Parte> partes) {
    for (const auto& p : partes) {
      if (p.empty()) continue;
      // Too many non-empty parts; the callers then fall back to the base class version.
      if (n == kMax) return false;
      // iovec has no const form, so the cast is needed for sending, where the bytes are only read.
      iov[n++] = {const_cast<uint8_t*>(p.data()), p.size()};
    }
    return true;
  }

  // Consome k bytes a partir da parte i; devolve a primeira parte ainda não terminada.
  size_t Avancar(size_t i, size_t k) {
    // With parts of 10 and 100 bytes and k=30, the first is used up, the second moves forward by
    // 20 with 80 left, and 1 is returned. k must not exceed what remains from part i on, or the
    // loop would run past the filled entries.
    while (k > 0) {
      if (k >= iov[i].iov_len) {
        k -= iov[i++].iov_len;
        continue;
      }
      iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + k;
      iov[i].iov_len -= k;
      k = 0;
    }
    return i;
  }
};

// Owns the socket and one eventfd for each direction. Reading and writing have separate mutexes,
// so a blocked reader doesn't hold up a writer, while two writers take turns.
class ConexaoTCP final : public Conexao {
 public:
  explicit ConexaoTCP(int fd)
      : fd_(fd),
        avisoLeitura_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        avisoEscrita_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        local_(enderecoLocal(fd)),
        remoto_(enderecoRemoto(fd)) {
    int um = 1;
    // Turns off Nagle's algorithm, so small writes aren't held back waiting for acknowledgements.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    // Sockets from accept4 arrive in blocking mode, so the flag is set here for both origins.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  ~ConexaoTCP() override {
    ::close(fd_);
    ::close(avisoLeitura_);
    ::close(avisoEscrita_);
  }

  Resultado<size_t> Read(std::span<uint8_t> buf) override {
    std::span<uint8_t> uma[1] = {buf};
    return ReadV(uma);
  }

  Resultado<size_t> ReadV(std::span<const std::span<uint8_t>> partes) override {
    Vetor v;
    // Must come before the lock: the base version calls Read, which re-enters ReadV with a single
    // part and takes muLeitura_ itself.
    if (!v.Montar(partes)) return Conexao::ReadV(partes);
    std::lock_guard trava(muLeitura_);
    // A receive with no room would return 0 and be mistaken for the end of the stream.
    if (v.n == 0) return size_t{0};
    for (;;) {
      if (fechada_.load()) return Falha(ErrFechada());
      int64_t prazo = prazoLeitura_.load();
      if (venceu(prazo)) return Falha(ErrPrazo());
      msghdr m{};
      m.msg_iov = v.iov;
      m.msg_iovlen = v.n;
      ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      // Close shuts the socket down, which also makes recvmsg return 0, so the flag is checked
      // again to report ErrFechada instead of ErrFim.
      if (fechada_.load()) return Falha(ErrFechada());
      if (n == 0) return Falha(ErrFim());
      if (errno == EINTR) continue;
      // What gets past this line is a socket with no data yet, the one case worth waiting for.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Falha("ler: " + textoErrno(errno));
      // O prazo vencido é conferido no começo do laço, com o valor atual.
      esperar(fd_, POLLIN, avisoLeitura_, prazo);
    }
  }

  Resultado<size_t> Write(std::span<const uint8_t> buf) override {
    std::span<const uint8_t> uma[1] = {buf};
    return WriteV(uma);
  }

  // Escreve direto das partes (cabeçalho e dados de um quadro sem juntá-los antes).
  Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> partes) override {
    Vetor v;
    // The base version joins the parts and comes back through Write with just one, so it must run
    // before muEscrita_ is taken.
    if (!v.Montar(partes)) return Conexao::WriteV(partes);
    // Held until the last byte is accepted, including the waits, so the bytes of two calls never
    // interleave.
    std::lock_guard trava(muEscrita_);
    size_t feito = 0;
    for (size_t i = 0; i < v.n;) {
      if (fechada_.load()) return Falha(ErrFechada());
      int64_t prazo = prazoEscrita_.load();
      if (venceu(prazo)) return Falha(ErrPrazo());
      msghdr m{};
      // Starts at the first unfinished part, which Avancar has already trimmed by what was sent.
      m.msg_iov = v.iov + i;
      m.msg_iovlen = v.n - i;
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
      // which would end the process by default.
      ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        feito += static_cast<size_t>(n);
        i = v.Avancar(i, static_cast<size_t>(n));
        continue;
      }
      if (fechada_.load()) return Falha(ErrFechada());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Falha("escrever: " + textoErrno(errno));
      esperar(fd_, POLLOUT, avisoEscrita_, prazo);
    }
    return feito;
  }

  size_t EscreverSemEsperar(std::span<const uint8_t> b) {
    // Another writer may hold the mutex while it waits for the peer, so this gives up at once
    // rather than block.
    std::unique_lock trava(muEscrita_, std::try_to_lock);
    if (!trava || fechada_.load() || b.empty()) return 0;
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The count may be less than b.size(), and 0 also covers errors, so the caller keeps
    // responsibility for the rest.
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  Status Close() override {
    // The exchange lets only the first call act; later ones succeed without effect.
    if (fechada_.exchange(true)) return {};
    // shutdown acorda quem espera no poll; o descritor só é fechado no destrutor,
    // para nunca ser reaproveitado enquanto outra tarefa o usa.
    ::shutdown(fd_, SHUT_RDWR);
    sinalizar(avisoLeitura_);
    sinalizar(avisoEscrita_);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remoto_; }

  Status SetDeadline(Instante t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(Instante t) override {
    mudarPrazo(prazoLeitura_, avisoLeitura_, paraNs(t));
    return {};
  }
  Status SetWriteDeadline(Instante t) override {
    mudarPrazo(prazoEscrita_, avisoEscrita_, paraNs(t));
    return {};
  }

 private:
  // Só acorda quem espera quando o prazo fica mais cedo: um prazo adiado ou removido
  // nunca faz a chamada falhar antes, e quem espera confere o valor atual ao acordar.
  // Poupa duas chamadas ao sistema por escrita de quem renova o prazo a cada quadro.
  static void mudarPrazo(std::atomic<int64_t>& prazo, int aviso, int64_t novo) {
    int64_t antigo = prazo.exchange(novo);
    // Going from none to 3 s, or from 5 s to 3 s, must wake the waiter, whose ppoll was given the
    // longer limit. Going from 3 s to 5 s needs no signal: the waiter wakes at 3 s, reads the new
    // value and sleeps again.
    if (novo != 0 && (antigo == 0 || novo < antigo)) sinalizar(aviso);
  }

  int fd_;
  int avisoLeitura_;
  int avisoEscrita_;
  // Both addresses are read once at construction, so they remain available after the peer
  // disconnects.
  std::string local_;
  std::string remoto_;
  std::mutex muLeitura_;
  std::mutex muEscrita_;
  // Atomic and outside the mutexes, so a deadline can be changed while a Read or Write holds its
  // lock and sleeps.
  std::atomic<int64_t> prazoLeitura_{0};
  std::atomic<int64_t> prazoEscrita_{0};
  std::atomic<bool> fechada_{false};
};

}  // namespace

// Takes ownership of fd, which the destructor closes.
ConexaoPtr ConexaoDeSocket(Soquete fd) { return std::make_shared<ConexaoTCP>(fd); }

size_t EscreverSemEsperar(Conexao& c, std::span<const uint8_t> b) {
  // Only the TCP class has this operation; for another kind of connection the result is 0, as if
  // nothing could be sent.
  auto* t = dynamic_cast<ConexaoTCP*>(&c);
  return t ? t->EscreverSemEsperar(b) : 0;
}

Resultado<ConexaoPtr> DiscarTCP(const std::string& host, uint16_t porta, Instante prazo) {
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  std::string textoPorta = std::to_string(porta);
  int r = getaddrinfo(host.c_str(), textoPorta.c_str(), &dica, &lista);
  if (r != 0) return Falha(fmt::format("resolver {}: {}", host, gai_strerror(r)));
  // Overwritten by each failed address, so the final error describes the last attempt.
  std::string ultimo = "nenhum endereço";
  for (addrinfo* a = lista; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      ultimo = textoErrno(errno);
      continue;
    }
    // On a non-blocking socket, EINPROGRESS means the connection is under way and its outcome
    // comes later through poll.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      bool pronto = false;
      for (;;) {
        int espera = -1;
        if (prazo != Instante{}) {
          // Rounded up so that 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and
          // count as expired.
          auto resta = std::chrono::ceil<std::chrono::milliseconds>(prazo - Relogio::now()).count();
          if (resta <= 0) break;
          espera = static_cast<int>(resta);
        }
        int n = ::poll(&p, 1, espera);
        if (n < 0 && errno == EINTR) continue;
        pronto = n > 0;
        if (n != 0) break;
      }
      if (!pronto) {
        ::close(fd);
        // The deadline covers all the addresses together, so the remaining ones aren't tried.
        freeaddrinfo(lista);
        return Falha(ErrPrazo());
      }
      int erro = 0;
      socklen_t tam = sizeof erro;
      // A failed connection also makes the socket writable, so SO_ERROR is what tells success from
      // failure.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &tam);
      if (erro == 0) {
        freeaddrinfo(lista);
        return ConexaoDeSocket(fd);
      }
      ultimo = textoErrno(erro);
    } else {
      ultimo = textoErrno(errno);
    }
    ::close(fd);
  }
  freeaddrinfo(lista);
  return Falha(fmt::format("conectar a {}:{}: {}", host, porta, ultimo));
}

OuvinteTCP::OuvinteTCP(Soquete fd, Soquete acordar, std::string host, uint16_t porta)
    : fd_(fd), acordar_(acordar), host_(std::move(host)), porta_(porta) {}

OuvinteTCP::~OuvinteTCP() {
  ::close(fd_);
  ::close(acordar_);
}

Resultado<std::unique_ptr<OuvinteTCP>> OuvinteTCP::Escutar(const std::string& host, uint16_t porta) {
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  dica.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  std::string textoPorta = std::to_string(porta);
  // A null host combined with AI_PASSIVE asks for the wildcard address, so an empty host listens
  // on all interfaces.
  int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), textoPorta.c_str(), &dica, &lista);
  if (r != 0) return Falha(fmt::format("resolver {}: {}", host, gai_strerror(r)));
  // Only the first address returned is used, unlike in DiscarTCP.
  int fd = ::socket(lista->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(lista);
    return Falha("socket: " + textoErrno(errno));
  }
  int um = 1;
  // Allows binding again while connections from an earlier run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  if (::bind(fd, lista->ai_addr, lista->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Saved now because close and freeaddrinfo may change errno before the message is built.
    int e = errno;
    ::close(fd);
    freeaddrinfo(lista);
    return Falha(fmt::format("escutar em {}:{}: {}", host, porta, textoErrno(e)));
  }
  freeaddrinfo(lista);
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  // With porta 0 the system picks a free port, so the real one is read back for Endereco to show.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
  uint16_t real = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int acordar = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<OuvinteTCP>(new OuvinteTCP(fd, acordar, host, real));
}

Resultado<ConexaoPtr> OuvinteTCP::Aceitar() {
  for (;;) {
    if (fechado_.load()) return Falha(ErrFechada());
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return ConexaoDeSocket(c);
    // ECONNABORTED means a client gave up while queued; it says nothing about the listener, so the
    // loop goes on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Falha("aceitar: " + textoErrno(errno));
    // The 0 means no deadline: the wait lasts until a connection arrives or Close signals
    // acordar_.
    esperar(fd_, POLLIN, acordar_, 0);
  }
}

void OuvinteTCP::Close() {
  if (fechado_.exchange(true)) return;
  // Para de escutar já, mesmo com o objeto ainda vivo: uma conexão nova é recusada em vez de
  // ficar na fila de quem nunca mais vai aceitar.
  ::shutdown(fd_, SHUT_RDWR);
  sinalizar(acordar_);
}

std::string OuvinteTCP::Endereco() const {
  // A host containing a colon is taken as IPv6 and bracketed; the port is the one actually bound.
  return fmt::format("{}:{}", host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_, porta_);
}

}  // namespace kelvara::base
