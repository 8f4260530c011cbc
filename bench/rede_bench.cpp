// Vazão do túnel (WebSocket como conexão de bytes) por wss:// em 127.0.0.1, com mensagens do
// tamanho máximo de um quadro do fluxo (32.781 bytes), passando por um repasse como o do servidor.
#include <benchmark/benchmark.h>

#include <thread>

#include "agente/clientehttp.h"
#include "agente/servidor_teste.h"
#include "base/formato.h"
#include "cripto/cripto.h"

using namespace kelvara;
using namespace std::chrono_literals;

static void TunelWSS(benchmark::State& st) {
  bool tls = st.range(0) != 0;
  auto cert = *cripto::GerarCertificado({.nome = "bench", .nomes = {"127.0.0.1"}});
  agente::teste::ServidorTeste srv({.tls = tls, .certPem = cert.pem, .chavePem = cert.chavePem});
  agente::Cliente cli(0s, tls ? base::Hex(cripto::Sha256(cert.der)) : "");
  std::string url = srv.Url(tls ? "wss" : "ws", "/par/bench");
  auto a = cli.DiscarWS(url, 10s);
  auto b = cli.DiscarWS(url, 10s);
  if (!a || !b) {
    st.SkipWithError("discar falhou");
    return;
  }
  agente::ConexaoTunel ta(std::move(*a)), tb(std::move(*b));
  std::vector<uint8_t> msg(32781, 0x5a);
  const int64_t porIteracao = 64;  // mensagens
  std::vector<uint8_t> buf(64 << 10);
  for (auto _ : st) {
    std::jthread escritor([&] {
      for (int i = 0; i < porIteracao; i++) ta.Write(msg);
    });
    int64_t falta = porIteracao * static_cast<int64_t>(msg.size());
    while (falta > 0) {
      auto n = tb.Read(buf);
      if (!n) {
        st.SkipWithError("leitura falhou");
        return;
      }
      falta -= static_cast<int64_t>(*n);
    }
  }
  st.SetBytesProcessed(st.iterations() * porIteracao * static_cast<int64_t>(msg.size()));
  st.SetLabel(tls ? "wss" : "ws");
}
BENCHMARK(TunelWSS)->Arg(1)->Arg(0)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
