/*
 * Builds pairs of connected transports, plus wrappers that change how one behaves. A memory pair
 * shares two byte pipes, crossed so that what one end writes the other reads; each pipe has its
 * own lock, flags and deadlines, and a blocked call rechecks them whenever it wakes. One wrapper
 * pumps reads into callbacks from a detached thread, counted in a process-wide tally that
 * EsperarEntregas waits on. Another refuses reads and writes once cut.
 */
#include "retomavel/memoria.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "retomavel/buffer.h"

namespace kelvara::retomavel {

using base::Falha;
using base::Instante;
using base::Relogio;
using base::Resultado;
using base::Status;

namespace {

// Um sentido do par: quem escreve numa ponta e quem lê na outra.
struct Cano {
  std::mutex mu;
  // Readers waiting for bytes and writers waiting for room share this variable, so changes use
  // notify_all; waking a single waiter could pick one that cannot proceed.
  std::condition_variable cv;
  Anel dados;
  size_t capacidade = 0;
  bool leitorFechou = false;
  bool escritorFechou = false;
  Instante prazoLeitura{};
  Instante prazoEscrita{};
};

bool venceu(Instante prazo) { return prazo != Instante{} && Relogio::now() >= prazo; }

// May return on a timeout or a spurious wakeup as well as on a change, so callers must loop and
// test the state again.
void esperar(Cano& c, std::unique_lock<std::mutex>& l, Instante prazo) {
  if (prazo == Instante{})
    c.cv.wait(l);
  else
    c.cv.wait_until(l, prazo);
}

class PontaMemoria final : public base::Conexao {
 public:
  PontaMemoria(std::shared_ptr<Cano> entra, std::shared_ptr<Cano> sai, std::string local, std::string remoto)
      : entra_(std::move(entra)), sai_(std::move(sai)), local_(std::move(local)), remoto_(std::move(remoto)) {}
  ~PontaMemoria() override { Close(); }

  Resultado<size_t> Read(std::span<uint8_t> buf) override {
    Cano& c = *entra_;
    std::unique_lock l(c.mu);
    for (;;) {
      // Own close and an expired deadline win even over stored bytes. The writer's close is looked
      // at only once the pipe is empty, so bytes sent before it are still delivered.
      if (c.leitorFechou) return Falha(base::ErrFechada());
      if (venceu(c.prazoLeitura)) return Falha(base::ErrPrazo());
      if (buf.empty()) return size_t{0};
      if (!c.dados.Vazio()) {
        size_t n = std::min(buf.size(), c.dados.Tamanho());
        c.dados.Copiar(0, buf.first(n));
        c.dados.Descartar(n);
        c.cv.notify_all();
        return n;
      }
      if (c.escritorFechou) return Falha(base::ErrFim());
      esperar(c, l, c.prazoLeitura);
    }
  }

  Resultado<size_t> Write(std::span<const uint8_t> buf) override {
    // Uma escrita inteira de cada vez, para os bytes de chamadas diferentes não se misturarem.
    std::lock_guard w(muEscrita_);
    Cano& c = *sai_;
    std::unique_lock l(c.mu);
    size_t feito = 0;
    while (feito < buf.size()) {
      if (c.escritorFechou) return Falha(base::ErrFechada());
      if (venceu(c.prazoEscrita)) return Falha(base::ErrPrazo());
      if (c.leitorFechou) return Falha("escrever: conexão fechada pelo outro lado");
      size_t livre = c.capacidade - std::min(c.capacidade, c.dados.Tamanho());
      if (livre == 0) {
        esperar(c, l, c.prazoEscrita);
        continue;
      }
      // With capacity 10 and 11 bytes to send, the first pass stores 10 and the next waits for
      // room. If that wait fails, only the error is returned, yet the 10 bytes stay readable.
      size_t k = std::min(livre, buf.size() - feito);
      c.dados.Anexar(buf.subspan(feito, k));
      feito += k;
      c.cv.notify_all();
    }
    return feito;
  }

  Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> partes) override {
    size_t n = 0;
    for (auto p : partes) n += p.size();
    // A Write waiting for room holds muEscrita_ all along, so a plain lock here would wait for the
    // reader too.
    std::unique_lock w(muEscrita_, std::try_to_lock);
    if (!w) return Falha(base::ErrOcupada());
    Cano& c = *sai_;
    std::lock_guard l(c.mu);
    if (c.escritorFechou) return Falha(base::ErrFechada());
    if (venceu(c.prazoEscrita)) return Falha(base::ErrPrazo());
    if (c.leitorFechou) return Falha("escrever: conexão fechada pelo outro lado");
    // The total must fit before anything is appended, so a refusal leaves the pipe untouched. A
    // total above the capacity is refused even when the pipe is empty.
    if (c.capacidade - std::min(c.capacidade, c.dados.Tamanho()) < n) return Falha(base::ErrOcupada());
    for (auto p : partes) c.dados.Anexar(p);
    c.cv.notify_all();
    return n;
  }

  Status Close() override {
    if (fechada_.exchange(true)) return {};
    // This end reads entra_ and writes sai_. The two locks are never held together, so both ends
    // can close at once without deadlock.
    for (auto [c, leitor] : {std::pair{entra_.get(), true}, std::pair{sai_.get(), false}}) {
      std::lock_guard l(c->mu);
      (leitor ? c->leitorFechou : c->escritorFechou) = true;
      c->cv.notify_all();
    }
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remoto_; }

  Status SetDeadline(Instante t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(Instante t) override { return marcar(*entra_, &Cano::prazoLeitura, t); }
  Status SetWriteDeadline(Instante t) override { return marcar(*sai_, &Cano::prazoEscrita, t); }

 private:
  // Without the wake-up, a wait begun with no deadline would ignore the new one.
  static Status marcar(Cano& c, Instante Cano::*campo, Instante t) {
    std::lock_guard l(c.mu);
    c.*campo = t;
    c.cv.notify_all();
    return {};
  }

  std::shared_ptr<Cano> entra_;
  std::shared_ptr<Cano> sai_;
  std::string local_;
  std::string remoto_;
  std::mutex muEscrita_;
  std::atomic<bool> fechada_{false};
};

}  // namespace

ParConexoes ParMemoria(size_t capacidade) {
  auto ab = std::make_shared<Cano>();
  auto ba = std::make_shared<Cano>();
  // A capacity of zero would leave Write waiting for room that never comes.
  ab->capacidade = ba->capacidade = std::max<size_t>(capacidade, 1);
  return {std::make_shared<PontaMemoria>(ba, ab, "memoria:a", "memoria:b"),
          std::make_shared<PontaMemoria>(ab, ba, "memoria:b", "memoria:a")};
}

namespace {

// As tarefas de entrega em curso (elas correm soltas).
struct Entregas {
  std::mutex mu;
  std::condition_variable cv;
  int ativas = 0;
};
Entregas& entregas() {
  static auto* e = new Entregas;  // nunca destruído: uma tarefa solta ainda pode usá-lo no fim
  return *e;
}

}  // namespace

bool Entregador::Entregar(Entrega e) {
  {
    // Counted before the thread exists, so EsperarEntregas cannot see zero while a delivery is
    // about to start.
    std::lock_guard l(entregas().mu);
    entregas().ativas++;
  }
  // A tarefa segura a conexão de baixo, não este objeto: a última referência a ele pode cair
  // dentro de uma entrega.
  std::thread([c = c_, e = std::move(e), x = semente_ | 1]() mutable {
    {
      // Tudo o que a tarefa usa morre aqui dentro, antes de ela se dar por terminada.
      auto con = std::move(c);
      auto ent = std::move(e);
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        // A xorshift step. A zero state would stay zero forever, which is why the capture sets the
        // lowest bit.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Quase sempre pouco (o cabeçalho e a posição partidos), às vezes tudo o que houver.
        size_t n = x % 4 == 0 ? buf.size() : 1 + (x >> 8) % 40;
        auto r = con->Read(std::span(buf).first(n));
        if (!r) {
          ent.fim(r.error());
          break;
        }
        if (!ent.dados(std::span<const uint8_t>(buf).first(*r))) break;
      }
    }
    std::lock_guard l(entregas().mu);
    entregas().ativas--;
    entregas().cv.notify_all();
  }).detach();
  return true;
}

bool EsperarEntregas(std::chrono::milliseconds limite) {
  std::unique_lock l(entregas().mu);
  return entregas().cv.wait_for(l, limite, [] { return entregas().ativas == 0; });
}

FabricaPares FabricaEntrega(FabricaPares fabrica, uint64_t semente) {
  // Copies of the returned function share this counter: starting at 10, the first pair takes 10
  // and 11, the next 12 and 13.
  auto n = std::make_shared<std::atomic<uint64_t>>(semente);
  return [fabrica = std::move(fabrica), n]() -> ParConexoes {
    auto [a, b] = fabrica();
    if (!a) return {};
    uint64_t s = n->fetch_add(2);
    return {std::make_shared<Entregador>(a, s), std::make_shared<Entregador>(b, s + 1)};
  };
}

FabricaPares FabricaMemoria(size_t capacidade) {
  return [capacidade] { return ParMemoria(capacidade); };
}

FabricaPares FabricaTCP() {
  std::shared_ptr<base::OuvinteTCP> ouvinte;
  // Port 0 lets the system pick a free port. If listening fails, ouvinte stays null and every call
  // returns an empty pair.
  if (auto o = base::OuvinteTCP::Escutar("127.0.0.1", 0)) ouvinte = std::move(*o);
  auto mu = std::make_shared<std::mutex>();
  return [ouvinte, mu]() -> ParConexoes {
    if (!ouvinte) return {};
    // Uma discagem por vez, para cada aceite corresponder à sua discagem.
    std::lock_guard l(*mu);
    // The dial can finish before Aceitar runs, because the system queues connections for a
    // listening socket.
    auto c = base::DiscarTCP("127.0.0.1", ouvinte->Porta(), Relogio::now() + std::chrono::seconds(5));
    if (!c) return {};
    auto s = ouvinte->Aceitar();
    if (!s) {
      (*c)->Close();
      return {};
    }
    return {*c, *s};
  };
}

void Cortavel::Cortar() {
  // The flag goes up before the close, so a call that starts after the close gets the cut error;
  // one already inside c_ gets whatever c_ returns.
  cortado_.store(true);
  c_->Close();
}

namespace {
std::unexpected<base::Erro> cortado() { return Falha("transporte cortado"); }
}  // namespace

Resultado<size_t> Cortavel::Read(std::span<uint8_t> buf) {
  if (cortado_.load()) return cortado();
  return c_->Read(buf);
}

Resultado<size_t> Cortavel::Write(std::span<const uint8_t> buf) {
  if (cortado_.load()) return cortado();
  return c_->Write(buf);
}

Resultado<size_t> Cortavel::ReadV(std::span<const std::span<uint8_t>> p) {
  if (cortado_.load()) return cortado();
  return c_->ReadV(p);
}

Resultado<size_t> Cortavel::WriteV(std::span<const std::span<const uint8_t>> p) {
  if (cortado_.load()) return cortado();
  return c_->WriteV(p);
}

Resultado<size_t> Cortavel::WriteVSemEsperar(std::span<const std::span<const uint8_t>> p) {
  if (cortado_.load()) return cortado();
  return c_->WriteVSemEsperar(p);
}

}  // namespace kelvara::retomavel
