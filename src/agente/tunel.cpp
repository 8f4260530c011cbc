// Túneis: o WebSocket de cada fluxo até o servidor, redisado a cada queda.
#include <chrono>
#include <cstdlib>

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
constexpr size_t kMaiorMensagemTunel = 8'388'608;

}  // namespace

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
    char* fim = nullptr;
    long q = std::strtol(v, &fim, 10);
    if (*v && *fim == '\0' && q >= 1) {
      auto agora = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
      auto d = std::chrono::milliseconds(agora % (q * 1000) + 500);
      tarefas_.Iniciar([c, d](std::stop_token st) {
        if (!base::Dormir(st, d)) return;
        base::Logf("TESTE: derrubando o tunel depois de {}", base::Duracao(d));
        c->Close();
      });
    }
  }
  return c;
}

void Agente::manterFluxo(const std::shared_ptr<retomavel::Fluxo>& f, const std::string& s, int64_t n,
                         const std::string& lado, std::stop_token st) {
  auto espera = std::chrono::nanoseconds(300ms);
  for (;;) {
    if (f->Encerrado()) return;
    auto t = dialTunel(s, n, lado);
    base::Status ok = t ? f->Conectar(*t) : base::Status(base::Falha(t.error()));
    if (!ok) {
      if (f->Encerrado()) return;
      if (!base::Dormir(st, espera)) return;
      espera = std::min<std::chrono::nanoseconds>(espera * 2, 2s);
      continue;
    }
    if (!f->Caiu().Esperar(st)) return;
    if (f->Encerrado()) return;
    base::Logf("tunel {} ({}) caiu: reconectando", n, lado);
    espera = 300ms;
  }
}

}  // namespace kelvara::agente
