// A forma Windows das conexões TCP: sockets não bloqueantes e WSAPoll, com um socket UDP ligado a
// si mesmo no lugar do eventfd (Close e um prazo mais cedo acordam quem espera).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/tcp.h"

namespace kelvara::base {

namespace {

// The static's initialiser runs once even with concurrent callers. ConexaoDeSocket does not call
// this, so its socket must come from a Winsock already started.
void iniciarWinsock() {
  static const bool pronto = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)pronto;
}

std::string textoErro(int codigo) {
  char* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buf, hence the cast of &buf and the LocalFree below.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(codigo), 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  std::string s = n && buf ? std::string(buf, n) : fmt::format("erro {}", codigo);
  if (buf) LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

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
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

std::string enderecoLocal(SOCKET fd) {
  sockaddr_storage ss{};
  int n = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
  return textoEndereco(ss);
}

std::string enderecoRemoto(SOCKET fd) {
  sockaddr_storage ss{};
  int n = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
  return textoEndereco(ss);
}

void naoBloqueante(SOCKET s) {
  u_long um = 1;
  ioctlsocket(s, FIONBIO, &um);
}

// Socket de aviso: UDP em 127.0.0.1 conectado a si mesmo; um datagrama o deixa legível.
SOCKET criarAviso() {
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int n = sizeof a;
  // bind with port 0 makes the system pick a port, getsockname reads it into a, and connect then
  // aims the socket at that same address. The order matters: before getsockname the port in a is
  // still 0.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  // drenar reads until recv fails, so a blocking socket would hang it once empty.
  naoBloqueante(s);
  return s;
}

void sinalizar(SOCKET aviso) {
  char um = 1;
  send(aviso, &um, 1, 0);
}

void drenar(SOCKET aviso) {
  char buf[64];
  while (recv(aviso, buf, sizeof buf, 0) > 0) {
  }
}

// Tests the approximate clock plus its error margin first and reads Relogio::now() only when the
// deadline may have been reached. That second reading gives the final answer, so a positive result
// is never early.
bool venceu(int64_t prazo) {
  if (prazo == 0) return false;
  if (paraNs(AgoraAproximado() + ErroAproximado()) < prazo) return false;
  return paraNs(Relogio::now()) >= prazo;
}

// Espera o socket ficar pronto ou o aviso tocar, até o prazo (ns do relógio monotônico; 0 = sem
// prazo). O WSAPoll conta em milissegundos: arredonda para cima, nunca acorda antes do prazo.
void esperar(SOCKET fd, short eventos, SOCKET aviso, int64_t prazoNs) {
  WSAPOLLFD p[2] = {{fd, eventos, 0}, {aviso, POLLRDNORM, 0}};
  int espera = -1;
  if (prazoNs != 0) {
    int64_t resta = prazoNs - paraNs(Relogio::now());
    if (resta <= 0) return;
    // Rounding up means 1 ns left waits 1 ms and 1,500,000 ns waits 2 ms. Beyond INT32_MAX ms the
    // wait is cut short, which only costs an extra turn because callers loop and test the deadline
    // again.
    espera = static_cast<int>(std::min<int64_t>((resta + 999'999) / 1'000'000, INT32_MAX));
  }
  int r = WSAPoll(p, 2, espera);
  // Nothing is returned: the caller rechecks closure, deadline and socket on its next turn.
  // Draining happens before that recheck, and signallers change the state before sending, so a
  // signal swallowed here cannot hide a change.
  if (r > 0 && (p[1].revents & POLLRDNORM)) drenar(aviso);
}

// Buffer list for WSARecv and WSASend, built without allocating. It only points at the caller's
// bytes. The const_cast in Montar is there because WSABUF has no const form; WSASend only reads
// through it.
struct Vetor {
  static constexpr size_t kMax = 16;
  WSABUF buf[kMax];
  size_t n = 0;

  template <class Parte>
  bool Montar(std::span<const Parte> partes) {
    for (const auto& p : partes) {
      if (p.empty()) continue;
      if (n == kMax || p.size() > ULONG_MAX) return false;
      buf[n++] = {static_cast<ULONG>(p.size()), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(p.data()))};
    }
    return true;
  }

  // Skips k sent bytes from entry i and returns the first entry with data left. With entries of 13
  // and 100 bytes, k = 20 uses up the first, moves the second by 7, leaves it 93 and returns 1. k
  // must not exceed what remains from i on, or the loop runs past the filled entries.
  size_t Avancar(size_t i, size_t k) {
    while (k > 0) {
      if (k >= buf[i].len) {
        k -= buf[i++].len;
        continue;
      }
      buf[i].buf += k;
      buf[i].len -= static_cast<ULONG>(k);
      k = 0;
    }
    return i;
  }
};

// TCP connection on a non-blocking socket: reads and writes try the socket first and wait in
// esperar only when it would block. The two directions have separate mutexes, deadlines and
// wake-up sockets, so one of each can run together. The mutex is held through the wait, so each
// wake-up socket has a single waiter and one direction cannot drain the other's signal. Deadlines
// and fechada_ are atomics because the setters and Close must act while a mutex is held. The
// object owns its three sockets until destruction.
class ConexaoTCP final : public Conexao {
 public:
  explicit ConexaoTCP(SOCKET fd)
      : fd_(fd), avisoLeitura_(criarAviso()), avisoEscrita_(criarAviso()), local_(enderecoLocal(fd)),
        remoto_(enderecoRemoto(fd)) {
    BOOL um = TRUE;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&um), sizeof um);
    naoBloqueante(fd_);
  }

  ~ConexaoTCP() override {
    closesocket(fd_);
    closesocket(avisoLeitura_);
    closesocket(avisoEscrita_);
  }

  Resultado<size_t> Read(std::span<uint8_t> buf) override {
    std::span<uint8_t> uma[1] = {buf};
    return ReadV(uma);
  }

  Resultado<size_t> ReadV(std::span<const std::span<uint8_t>> partes) override {
    Vetor v;
    if (!v.Montar(partes)) return Conexao::ReadV(partes);
    std::lock_guard trava(muLeitura_);
    // A receive with no room could also give zero bytes, which below means end of stream.
    if (v.n == 0) return size_t{0};
    for (;;) {
      if (fechada_.load()) return Falha(ErrFechada());
      int64_t prazo = prazoLeitura_.load();
      if (venceu(prazo)) return Falha(ErrPrazo());
      DWORD n = 0, flags = 0;
      int r = WSARecv(fd_, v.buf, static_cast<DWORD>(v.n), &n, &flags, nullptr, nullptr);
      if (r == 0 && n > 0) return static_cast<size_t>(n);
      // Close shuts the socket down, which can make WSARecv return 0 bytes or an error; rechecking
      // the flag reports ErrFechada instead of ErrFim.
      if (fechada_.load()) return Falha(ErrFechada());
      if (r == 0) return Falha(ErrFim());
      int e = WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (e != WSAEWOULDBLOCK) return Falha("ler: " + textoErro(e));
      esperar(fd_, POLLRDNORM, avisoLeitura_, prazo);
    }
  }

  Resultado<size_t> Write(std::span<const uint8_t> buf) override {
    std::span<const uint8_t> uma[1] = {buf};
    return WriteV(uma);
  }

  // Sends everything or fails: a partial send moves i and trims the current entry, then the loop
  // goes on. Closure and deadline are tested before each send, and on failure the bytes already
  // sent are not reported.
  Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> partes) override {
    Vetor v;
    if (!v.Montar(partes)) return Conexao::WriteV(partes);
    std::lock_guard trava(muEscrita_);
    size_t feito = 0;
    for (size_t i = 0; i < v.n;) {
      if (fechada_.load()) return Falha(ErrFechada());
      int64_t prazo = prazoEscrita_.load();
      if (venceu(prazo)) return Falha(ErrPrazo());
      DWORD n = 0;
      int r = WSASend(fd_, v.buf + i, static_cast<DWORD>(v.n - i), &n, 0, nullptr, nullptr);
      if (r == 0 && n > 0) {
        feito += n;
        i = v.Avancar(i, n);
        continue;
      }
      if (fechada_.load()) return Falha(ErrFechada());
      int e = r == 0 ? WSAEWOULDBLOCK : WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (e != WSAEWOULDBLOCK) return Falha("escrever: " + textoErro(e));
      esperar(fd_, POLLWRNORM, avisoEscrita_, prazo);
    }
    return feito;
  }

  size_t EscreverSemEsperar(std::span<const uint8_t> b) {
    // A writer waiting for room holds this mutex, so locking it normally could block; try_to_lock
    // gives 0 instead.
    std::unique_lock trava(muEscrita_, std::try_to_lock);
    if (!trava || fechada_.load() || b.empty()) return 0;
    // O socket é não bloqueante: send devolve WSAEWOULDBLOCK em vez de esperar.
    int n = send(fd_, reinterpret_cast<const char*>(b.data()), static_cast<int>(std::min<size_t>(b.size(), 1 << 30)), 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  Status Close() override {
    // The flag is set before the shutdown and the signals, so whoever wakes finds it already set.
    // exchange lets only the first call go on.
    if (fechada_.exchange(true)) return {};
    // O socket só é fechado no destrutor: nunca reaproveitado enquanto outra tarefa o usa.
    shutdown(fd_, SD_BOTH);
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
  // Só acorda quem espera quando o prazo fica mais cedo (como no Linux).
  static void mudarPrazo(std::atomic<int64_t>& prazo, SOCKET aviso, int64_t novo) {
    int64_t antigo = prazo.exchange(novo);
    // A later or cleared deadline needs no signal: the waiter wakes at the old one, reloads the
    // value and waits again. Going from 0 to a deadline counts as earlier, since that waiter has
    // no timeout.
    if (novo != 0 && (antigo == 0 || novo < antigo)) sinalizar(aviso);
  }

  SOCKET fd_;
  SOCKET avisoLeitura_;
  SOCKET avisoEscrita_;
  std::string local_;
  std::string remoto_;
  std::mutex muLeitura_;
  std::mutex muEscrita_;
  std::atomic<int64_t> prazoLeitura_{0};
  std::atomic<int64_t> prazoEscrita_{0};
  std::atomic<bool> fechada_{false};
};

}  // namespace

ConexaoPtr ConexaoDeSocket(Soquete fd) { return std::make_shared<ConexaoTCP>(static_cast<SOCKET>(fd)); }

size_t EscreverSemEsperar(Conexao& c, std::span<const uint8_t> b) {
  auto* t = dynamic_cast<ConexaoTCP*>(&c);
  return t ? t->EscreverSemEsperar(b) : 0;
}

Resultado<ConexaoPtr> DiscarTCP(const std::string& host, uint16_t porta, Instante prazo) {
  iniciarWinsock();
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  std::string textoPorta = std::to_string(porta);
  int r = getaddrinfo(host.c_str(), textoPorta.c_str(), &dica, &lista);
  if (r != 0) return Falha(fmt::format("resolver {}: {}", host, textoErro(r)));
  std::string ultimo = "nenhum endereço";
  for (addrinfo* a = lista; a; a = a->ai_next) {
    SOCKET fd = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) {
      ultimo = textoErro(WSAGetLastError());
      continue;
    }
    naoBloqueante(fd);
    if (connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 || WSAGetLastError() == WSAEWOULDBLOCK) {
      // select, não WSAPoll: o WSAPoll de alguns Windows não avisa a conexão recusada.
      bool pronto = false;
      for (;;) {
        fd_set escrita, excecao;
        FD_ZERO(&escrita);
        FD_ZERO(&excecao);
        FD_SET(fd, &escrita);
        // On Windows a failed connection shows up in the exception set, not the write set, so both
        // are watched; SO_ERROR then tells which happened.
        FD_SET(fd, &excecao);
        timeval tv{};
        timeval* ptv = nullptr;
        if (prazo != Instante{}) {
          // ceil keeps select from giving up before the deadline; 1.5 s left becomes 1 s and
          // 500000 µs. A timeout (n = 0) comes back here and leaves once nothing remains.
          auto resta = std::chrono::ceil<std::chrono::microseconds>(prazo - Relogio::now()).count();
          if (resta <= 0) break;
          tv.tv_sec = static_cast<long>(resta / 1'000'000);
          tv.tv_usec = static_cast<long>(resta % 1'000'000);
          ptv = &tv;
        }
        int n = select(0, nullptr, &escrita, &excecao, ptv);
        pronto = n > 0;
        if (n != 0) break;
      }
      if (!pronto) {
        closesocket(fd);
        freeaddrinfo(lista);
        return Falha(ErrPrazo());
      }
      int erro = 0;
      int tam = sizeof erro;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&erro), &tam);
      if (erro == 0) {
        freeaddrinfo(lista);
        return ConexaoDeSocket(fd);
      }
      ultimo = textoErro(erro);
    } else {
      ultimo = textoErro(WSAGetLastError());
    }
    closesocket(fd);
  }
  freeaddrinfo(lista);
  return Falha(fmt::format("conectar a {}:{}: {}", host, porta, ultimo));
}

OuvinteTCP::OuvinteTCP(Soquete fd, Soquete acordar, std::string host, uint16_t porta)
    : fd_(fd), acordar_(acordar), host_(std::move(host)), porta_(porta) {}

OuvinteTCP::~OuvinteTCP() {
  // Close leaves INVALID_SOCKET here, so the socket is not closed twice. No lock is taken: Aceitar
  // must have returned before destruction.
  if (fd_ != INVALID_SOCKET) closesocket(fd_);
  closesocket(acordar_);
}

Resultado<std::unique_ptr<OuvinteTCP>> OuvinteTCP::Escutar(const std::string& host, uint16_t porta) {
  iniciarWinsock();
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  dica.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  std::string textoPorta = std::to_string(porta);
  // With AI_PASSIVE a null host means the wildcard address, so an empty host is not tied to one
  // interface. Only the first result of the list is used.
  int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), textoPorta.c_str(), &dica, &lista);
  if (r != 0) return Falha(fmt::format("resolver {}: {}", host, textoErro(r)));
  SOCKET fd = WSASocketW(lista->ai_family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
    freeaddrinfo(lista);
    return Falha("socket: " + textoErro(WSAGetLastError()));
  }
  // No Windows SO_REUSEADDR deixaria outro processo tomar a porta; a exclusiva impede.
  BOOL um = TRUE;
  setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&um), sizeof um);
  if (bind(fd, lista->ai_addr, static_cast<int>(lista->ai_addrlen)) != 0 || listen(fd, 128) != 0) {
    int e = WSAGetLastError();
    closesocket(fd);
    freeaddrinfo(lista);
    return Falha(fmt::format("escutar em {}:{}: {}", host, porta, textoErro(e)));
  }
  freeaddrinfo(lista);
  naoBloqueante(fd);
  sockaddr_storage ss{};
  int n = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
  uint16_t real = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  SOCKET acordar = criarAviso();
  if (acordar == INVALID_SOCKET) {
    int e = WSAGetLastError();
    closesocket(fd);
    return Falha("socket de aviso: " + textoErro(e));
  }
  return std::unique_ptr<OuvinteTCP>(new OuvinteTCP(fd, acordar, host, real));
}

Resultado<ConexaoPtr> OuvinteTCP::Aceitar() {
  // Held through the wait, so Close can use this mutex to know that no Aceitar still uses fd_.
  std::lock_guard trava(muAceitar_);
  for (;;) {
    if (fechado_.load()) return Falha(ErrFechada());
    SOCKET c = accept(fd_, nullptr, nullptr);
    if (c != INVALID_SOCKET) return ConexaoDeSocket(c);
    int e = WSAGetLastError();
    // WSAECONNRESET concerns a client that gave up before being accepted, not the listener, so the
    // loop goes on.
    if (e == WSAEINTR || e == WSAECONNRESET) continue;
    if (e != WSAEWOULDBLOCK) return Falha("aceitar: " + textoErro(e));
    esperar(fd_, POLLRDNORM, acordar_, 0);
  }
}

void OuvinteTCP::Close() {
  if (fechado_.exchange(true)) return;
  // O Windows não para de escutar com shutdown: acorda o Aceitar, espera ele sair e fecha o
  // socket, para uma conexão nova ser recusada já.
  sinalizar(acordar_);
  // Taken only after the flag and the signal: a waiting Aceitar holds this mutex and might never
  // leave otherwise. A later Aceitar sees the flag before it touches fd_.
  std::lock_guard trava(muAceitar_);
  closesocket(fd_);
  fd_ = INVALID_SOCKET;
}

std::string OuvinteTCP::Endereco() const {
  return fmt::format("{}:{}", host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_, porta_);
}

}  // namespace kelvara::base
