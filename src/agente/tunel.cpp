// Túneis: o WebSocket de cada fluxo até o servidor, redisado a cada queda.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "agente/agente.h"
#include "agente/clientehttp.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/tempo.h"
#include "retomavel/fluxo.h"

namespace kelvara::agente {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kAberturaTunel = 25s;
// 8 MiB, set as the read limit on each WebSocket before it is wrapped as a connection.
constexpr size_t kMaiorMensagemTunel = 8'388'608;

}  // namespace

// The remainder of the clock spreads the drops: with "+2" and agoraNs = 5300, 5300 % 2000 gives
// 1300, plus 500 is 1800 ms.
std::optional<std::chrono::milliseconds> atrasoQueda(std::string_view v, int64_t agoraNs) {
  // Só dígitos (com um + opcional), de 1 até onde n×1000 ms ainda cabe: fora disso, nenhuma queda
  // (um valor enorme daria estouro na conta e até divisão por zero).
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    // Tested before multiplying, because 19 digits can still pass INT64_MAX and signed overflow is
    // undefined.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > INT64_MAX / 1000) return std::nullopt;
  int64_t resto = agoraNs % (n * 1000);
  // In C++ the remainder keeps the dividend's sign: for n = 2, -300 becomes 1700.
  if (resto < 0) resto += n * 1000;
  return std::chrono::milliseconds(resto + 500);
}

std::string enderecoTunel(std::string servidor, const std::string& s, int64_t n, const std::string& lado) {
  if (servidor.size() > 2 && servidor.ends_with("/ws")) servidor.resize(servidor.size() - 3);
  return fmt::format("{}/tunel?sessao={}&canal={}&lado={}", servidor, s, n, lado);
}

base::Resultado<base::ConexaoPtr> Agente::dialTunel(const std::string& s, int64_t n, const std::string& lado) {
  auto url = enderecoTunel(cfg_->Atual().servidor, s, n, lado);
  Cliente cli(0s, fixado());
  auto ws = cli.DiscarWS(url, kAberturaTunel);
  if (!ws) return base::Falha(ws.error());
  (*ws)->DefinirLimiteLeitura(kMaiorMensagemTunel);
  base::ConexaoPtr c = std::make_shared<ConexaoTunel>(std::move(*ws));
  // Queda simulada para testes: cada túnel novo cai sozinho depois de 0,5 s a n+0,5 s.
  if (const char* v = std::getenv("KELVARA_TESTE_QUEDA")) {
    auto agora = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    if (auto d = atrasoQueda(v, agora)) {
      // The task shares ownership of the connection, so it stays valid until the delay ends; a
      // stop request skips the Close.
      tarefas_.Iniciar([c, d = *d](std::stop_token st) {
        if (!base::Dormir(st, d)) return;
        base::Logf("TESTE: derrubando o tunel depois de {}", base::Duracao(d));
        c->Close();
      });
    }
  }
  return c;
}

// Keeps one stream alive across many tunnels: each pass dials a new one, hands it to the stream
// and blocks until it drops. A stop during a wait returns without closing the stream.
void Agente::manterFluxo(const std::shared_ptr<retomavel::Fluxo>& f, const std::string& s, int64_t n,
                         const std::string& lado, std::stop_token st, std::function<bool()> acabou) {
  auto espera = std::chrono::nanoseconds(300ms);
  for (;;) {
    if (f->Encerrado()) return;
    // Checked only before a dial, so a change in acabou during a live tunnel is noticed after that
    // tunnel drops.
    if (acabou && acabou()) {
      f->Close();
      return;
    }
    auto t = dialTunel(s, n, lado);
    base::Status ok = t ? f->Conectar(*t) : base::Status(base::Falha(t.error()));
    if (!ok) {
      if (f->Encerrado()) return;
      if (!base::Dormir(st, espera)) return;
      // Failed dials and failed Conectar calls share this backoff: 300, 600, 1200, then 2000 ms.
      espera = std::min<std::chrono::nanoseconds>(espera * 2, 2s);
      continue;
    }
    if (!f->Caiu().Esperar(st)) return;
    if (f->Encerrado()) return;
    base::Logf("tunel {} ({}) caiu: reconectando", n, lado);
    // After a working tunnel the next dial is immediate, and the backoff starts over if it fails.
    espera = 300ms;
  }
}

}  // namespace kelvara::agente
