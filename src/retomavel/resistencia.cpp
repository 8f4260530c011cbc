/*
 * Pushes random bytes both ways between two Fluxo ends while a cutter thread keeps breaking the
 * transport under them, then checks that what came out is what went in. Data goes from a shared
 * random block through Write on one end and Read on the other, with a SHA-256 taken at both
 * points. Control runs beside it: one maintainer thread per end takes transports from Encontro and
 * reconnects after a drop. Errors from the worker threads meet in Falhas, where the first one
 * wins. The threads are joined before the digests and totals are read.
 */
#include "retomavel/resistencia.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/formato.h"
#include "base/sinais.h"

namespace kelvara::retomavel {

using base::Relogio;
using namespace std::chrono_literals;

namespace {

// The random block has this many bytes beyond 1 MiB, so a slice of the largest size still fits at
// the last possible offset.
constexpr size_t kMaiorEscrita = 128 * 1024;

class Resumo {
 public:
  Resumo() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Resumo() { EVP_MD_CTX_free(ctx_); }
  Resumo(const Resumo&) = delete;
  Resumo& operator=(const Resumo&) = delete;
  void Somar(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Finishes the digest context, so call it once, after the thread that feeds it has been joined.
  std::string Final() {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return base::Hex(std::span<const uint8_t>(d, n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Primeiro erro visto por qualquer tarefa da prova.
class Falhas {
 public:
  // An empty string stands for "no error yet"; later errors are dropped, since they are often
  // consequences of the first.
  void Anotar(std::string e) {
    std::lock_guard l(mu_);
    if (primeira_.empty()) primeira_ = std::move(e);
  }
  std::string Primeira() {
    std::lock_guard l(mu_);
    return primeira_;
  }

 private:
  std::mutex mu_;
  std::string primeira_;
};

// Os dois lados pedem transportes aqui, como dois mantenedores que discam o mesmo
// retransmissor: quem pede primeiro cria o par e deixa a outra ponta guardada.
class Encontro {
 public:
  explicit Encontro(FabricaPares f) : fabrica_(std::move(f)) {}

  // Example: side 0 asks with nothing stored, so a pair is made, side 0 gets a and b waits in slot
  // 1 for side 1. If side 0 asks again before side 1 came, that b is closed and replaced, and side
  // 1 meets the newest pair.
  std::shared_ptr<Cortavel> Pegar(int lado) {
    // The lock also covers the factory call; otherwise both sides could make a pair at the same
    // time and hold ends that don't match.
    std::lock_guard l(mu_);
    std::shared_ptr<Cortavel> t = std::exchange(guardado_[lado], nullptr);
    if (!t) {
      auto [a, b] = fabrica_();
      if (!a || !b) return nullptr;
      t = std::make_shared<Cortavel>(lado == 0 ? a : b);
      // Uma ponta guardada e não usada pertence a um par que este lado abandonou.
      if (guardado_[1 - lado]) guardado_[1 - lado]->Close();
      guardado_[1 - lado] = std::make_shared<Cortavel>(lado == 0 ? b : a);
    }
    // Remembered so that Cortar can reach the transport in use.
    atual_[lado] = t;
    return t;
  }

  // 0: o transporte do lado A; 1: o do lado B; 2: os dois.
  void Cortar(int qual) {
    // The pointers are copied under the lock and cut outside it, so a cut does not hold up Pegar
    // and the transports stay alive meanwhile.
    std::shared_ptr<Cortavel> alvos[2];
    {
      std::lock_guard l(mu_);
      if (qual != 1) alvos[0] = atual_[0];
      if (qual != 0) alvos[1] = atual_[1];
    }
    for (auto& t : alvos)
      if (t) t->Cortar();
  }

  void Fechar() {
    std::lock_guard l(mu_);
    for (auto& t : guardado_)
      if (t) t->Close();
  }

 private:
  FabricaPares fabrica_;
  std::mutex mu_;
  std::shared_ptr<Cortavel> guardado_[2];
  std::shared_ptr<Cortavel> atual_[2];
};

// Keeps one end connected until stop is requested or the flow is closed. A missing transport is
// retried after 10 ms without counting; a failed Conectar counts in falhos and is retried after 5
// ms.
void manter(Fluxo& f, int lado, Encontro& enc, std::stop_token st, std::atomic<int>& apertos,
            std::atomic<int>& falhos) {
  while (!st.stop_requested() && !f.Encerrado()) {
    auto t = enc.Pegar(lado);
    if (!t) {
      base::Dormir(st, 10ms);
      continue;
    }
    if (!f.Conectar(t)) {
      falhos++;
      base::Dormir(st, 5ms);
      continue;
    }
    apertos++;
    // Sleeps until this connection drops or stop is requested; the loop then asks for a new
    // transport.
    f.Caiu().Esperar(st);
  }
}

void enviar(Fluxo& f, std::span<const uint8_t> bloco, uint64_t total, uint64_t semente, Resumo& r,
            Falhas& falhas, const char* nome) {
  std::mt19937_64 rng(semente);
  uint64_t feito = 0;
  while (feito < total) {
    // Escritas grandes e, às vezes, minúsculas, para quadros parciais e junções.
    size_t maior = rng() % 8 == 0 ? 100 : kMaiorEscrita;
    // Draws 1 to maior bytes, capped by what is left: with 50 bytes to go and a draw of 1000, n is
    // 50.
    size_t n = static_cast<size_t>(std::min<uint64_t>(total - feito, 1 + rng() % maior));
    auto pedaco = bloco.subspan(rng() % (bloco.size() - kMaiorEscrita), n);
    auto w = f.Write(pedaco);
    if (!w || *w != n) {
      falhas.Anotar(fmt::format("{}: Write depois de {} bytes: {}", nome, feito, w ? "contagem errada" : w.error().Texto()));
      return;
    }
    // Hashed after Write took the whole slice, so the digest covers just the accepted bytes.
    r.Somar(pedaco);
    feito += n;
  }
}

// recebidos refers to a field of the report, so the partial count survives a read error.
void receber(Fluxo& f, uint64_t total, Resumo& r, uint64_t& recebidos, Falhas& falhas, const char* nome) {
  std::vector<uint8_t> buf(64 * 1024);
  while (recebidos < total) {
    auto n = f.Read(buf);
    if (!n) {
      falhas.Anotar(fmt::format("{}: Read depois de {} bytes: {}", nome, recebidos, n.error().Texto()));
      return;
    }
    r.Somar(std::span(buf).first(*n));
    recebidos += *n;
  }
}

// Returns an empty string when the counters are in order: basePend <= enviadoTr <= totalEnv, and
// no more acknowledged to the peer than was received.
std::string conferirInvariantes(const Contagem& c, const char* nome) {
  // O anel nunca solta um byte ainda não confirmado.
  bool ok = c.anel >= c.pendente && c.basePend <= c.enviadoTr && c.enviadoTr <= c.totalEnv &&
            c.ackEnviado <= c.totalRec;
  if (ok) return {};
  return fmt::format("{}: invariante violada (basePend {} enviadoTr {} totalEnv {} pendente {} anel {} ackEnviado {} totalRec {})",
                     nome, c.basePend, c.enviadoTr, c.totalEnv, c.pendente, c.anel, c.ackEnviado, c.totalRec);
}

}  // namespace

RelatorioResistencia Resistencia(FabricaPares fabrica, OpcoesResistencia o) {
  RelatorioResistencia rel;
  // The | 1 keeps a drawn seed from being 0, which would mean "choose one" if passed back in to
  // repeat a run.
  rel.semente = o.semente ? o.semente : std::random_device{}() | 1;
  std::vector<uint8_t> bloco(1024 * 1024 + kMaiorEscrita);
  {
    std::mt19937_64 rng(rel.semente);
    for (size_t i = 0; i + 8 <= bloco.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&bloco[i], &v, 8);
    }
  }
  auto a = Fluxo::Novo(o.tolerancia, o.fluxo);
  auto b = Fluxo::Novo(o.tolerancia, o.fluxo);
  Encontro enc(std::move(fabrica));
  Falhas falhas;
  std::atomic<int> apertos{0}, falhos{0}, cortes{0};
  Resumo envAB, recAB, envBA, recBA;
  base::ContadorTarefas recebendo;
  auto inicio = Relogio::now();
  {
    std::jthread mantA([&](std::stop_token st) { manter(*a, 0, enc, st, apertos, falhos); });
    std::jthread mantB([&](std::stop_token st) { manter(*b, 1, enc, st, apertos, falhos); });
    std::jthread cortador([&](std::stop_token st) {
      std::mt19937_64 rng(rel.semente + 1);
      // The + 1 makes corteMax reachable: 50 to 500 ms gives 451 values, so the pause is 50 +
      // 0..450.
      auto faixa = static_cast<uint64_t>((o.corteMax - o.corteMin).count()) + 1;
      for (;;) {
        base::Dormir(st, o.corteMin + std::chrono::milliseconds(rng() % faixa));
        // Dormir can end early on a stop request, so this check avoids one more cut during
        // shutdown.
        if (st.stop_requested()) return;
        enc.Cortar(static_cast<int>(rng() % 3));
        cortes++;
        for (auto [f, nome] : {std::pair{a.get(), "A"}, std::pair{b.get(), "B"}})
          if (auto e = conferirInvariantes(f->Contadores(), nome); !e.empty()) falhas.Anotar(e);
      }
    });
    // Both entries are made before the receivers start; otherwise Esperar could see a count of
    // zero too early.
    recebendo.Entrar();
    recebendo.Entrar();
    std::jthread recA([&] {
      receber(*b, o.bytesPorSentido, recAB, rel.recebidosAB, falhas, "B");
      recebendo.Sair();
    });
    std::jthread recB([&] {
      receber(*a, o.bytesPorSentido, recBA, rel.recebidosBA, falhas, "A");
      recebendo.Sair();
    });
    std::jthread envA([&] { enviar(*a, bloco, o.bytesPorSentido, rel.semente + 2, envAB, falhas, "A"); });
    std::jthread envB([&] { enviar(*b, bloco, o.bytesPorSentido, rel.semente + 3, envBA, falhas, "B"); });

    if (!recebendo.Esperar(o.limite))
      falhas.Anotar(fmt::format("a prova não terminou em {}", base::Duracao(o.limite)));
    // The cutter is joined before the flows close, so no invariant check runs during the shutdown.
    cortador.request_stop();
    cortador.join();
    // Fechar os fluxos solta quem ainda espera e encerra os mantenedores.
    a->Close();
    b->Close();
    mantA.request_stop();
    mantB.request_stop();
  }
  enc.Fechar();
  rel.duracao = Relogio::now() - inicio;
  rel.cortes = cortes.load();
  rel.apertos = apertos.load();
  rel.apertosFalhos = falhos.load();
  rel.resumoEnviadoAB = envAB.Final();
  rel.resumoRecebidoAB = recAB.Final();
  rel.resumoEnviadoBA = envBA.Final();
  rel.resumoRecebidoBA = recBA.Final();
  rel.erro = falhas.Primeira();
  // Totals, and then digests, are compared only without an earlier error, which would explain the
  // mismatch better.
  auto ca = a->Contadores(), cb = b->Contadores();
  if (rel.erro.empty() && (ca.totalEnv != o.bytesPorSentido || cb.totalRec != o.bytesPorSentido ||
                           cb.totalEnv != o.bytesPorSentido || ca.totalRec != o.bytesPorSentido))
    rel.erro = fmt::format("totais errados: A enviou {} recebeu {}, B enviou {} recebeu {}", ca.totalEnv, ca.totalRec,
                           cb.totalEnv, cb.totalRec);
  if (rel.erro.empty() &&
      (rel.resumoEnviadoAB != rel.resumoRecebidoAB || rel.resumoEnviadoBA != rel.resumoRecebidoBA))
    rel.erro = "os bytes recebidos não são os enviados";
  return rel;
}

}  // namespace kelvara::retomavel
