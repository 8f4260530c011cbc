// Vazão de um Fluxo sobre TCP contra o TCP puro com o mesmo tamanho de escrita, o tempo
// de um corte do transporte até o primeiro byte entregue pelo transporte novo e a latência
// de mensagens pequenas contra uma transferência em massa.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/conexao.h"
#include "base/sinais.h"
#include "retomavel/fluxo.h"
#include "retomavel/memoria.h"

using namespace kelvara;
using namespace kelvara::retomavel;
using namespace std::chrono_literals;
using base::Relogio;

namespace {

constexpr size_t kPorRodada = 256u << 20;

// Escreve `total` bytes em `w` com escritas de `tam` enquanto lê tudo de `r`; devolve a duração.
std::chrono::nanoseconds transferir(base::Conexao& w, base::Conexao& r, size_t tam, size_t total) {
  std::vector<uint8_t> envio(tam, 0x5a);
  std::vector<uint8_t> recebe(tam);
  auto inicio = Relogio::now();
  std::jthread escritor([&] {
    for (size_t feito = 0; feito < total; feito += tam)
      if (!w.Write(envio)) return;
  });
  size_t lidos = 0;
  while (lidos < total) {
    auto n = r.Read(recebe);
    if (!n) break;
    lidos += *n;
  }
  escritor.join();
  return Relogio::now() - inicio;
}

std::pair<std::shared_ptr<Fluxo>, std::shared_ptr<Fluxo>> fluxosLigados(const ParConexoes& t) {
  auto a = Fluxo::Novo(60s);
  auto b = Fluxo::Novo(60s);
  std::jthread lado([&] { (void)a->Conectar(t.first); });
  (void)b->Conectar(t.second);
  return {a, b};
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rodadas alternadas TCP/fluxo e a mediana de cada medida: a vazão do TCP puro em
// 127.0.0.1 varia muito de uma rodada para outra numa máquina virtual.
void BM_FluxoContraTCP(benchmark::State& st) {
  constexpr int kRodadas = 7;
  size_t tam = static_cast<size_t>(st.range(0));
  auto fabrica = FabricaTCP();
  auto puro = fabrica();
  auto [a, b] = fluxosLigados(fabrica());
  if (!puro.first || !a) {
    st.SkipWithError("sem TCP em 127.0.0.1");
    return;
  }
  // Aquecimento fora da medida: os buffers chegam ao tamanho de regime, como num fluxo de vida longa.
  transferir(*puro.first, *puro.second, tam, kPorRodada / 4);
  transferir(*a, *b, tam, kPorRodada / 4);
  std::vector<double> tcp, fluxo, razao;
  for (auto _ : st) {
    std::chrono::duration<double> tFluxo{};
    for (int i = 0; i < kRodadas; i++) {
      std::chrono::duration<double> t1 = transferir(*puro.first, *puro.second, tam, kPorRodada);
      std::chrono::duration<double> t2 = transferir(*a, *b, tam, kPorRodada);
      tcp.push_back(double(kPorRodada) / t1.count() / 1e6);
      fluxo.push_back(double(kPorRodada) / t2.count() / 1e6);
      razao.push_back(t1.count() / t2.count());
      tFluxo += t2;
    }
    st.SetIterationTime(tFluxo.count());
  }
  st.SetBytesProcessed(static_cast<int64_t>(kPorRodada) * kRodadas * st.iterations());
  st.counters["tcp_MBps"] = mediana(tcp);
  st.counters["fluxo_MBps"] = mediana(fluxo);
  st.counters["razao"] = mediana(razao);
}
BENCHMARK(BM_FluxoContraTCP)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(32768)
    ->Arg(262144)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Do corte ao primeiro byte pelo transporte novo: perceber a queda, discar, trocar os
// olás e reenviar o que estava pendente.
void BM_RetomadaAposCorte(benchmark::State& st) {
  auto fabrica = FabricaTCP();
  auto t = fabrica();
  auto [a, b] = fluxosLigados(t);
  uint8_t um = 1, lido;
  for (auto _ : st) {
    auto inicio = Relogio::now();
    t.first->Close();
    (void)a->Write({&um, 1});
    // Os dois mantenedores, como no produto: esperam a queda e religam.
    std::jthread ma([&] {
      a->Caiu().Esperar({});
    });
    b->Caiu().Esperar({});
    ma.join();
    t = fabrica();
    {
      std::jthread lado([&] { (void)a->Conectar(t.first); });
      (void)b->Conectar(t.second);
    }
    if (!b->Read({&lido, 1})) {
      st.SkipWithError("o byte não chegou");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(Relogio::now() - inicio).count());
  }
}
BENCHMARK(BM_RetomadaAposCorte)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Mensagens pequenas no sentido contrário de uma transferência em massa: mede quanto as
// travas seguradas pelo lado que manda a massa atrasam quem só quer passar 64 bytes.
void BM_LatenciaSobCarga(benchmark::State& st) {
  auto fabrica = FabricaTCP();
  auto [a, b] = fluxosLigados(fabrica());
  std::atomic<bool> parar{false};
  std::jthread massa([&] {
    std::vector<uint8_t> bloco(256 * 1024, 1);
    while (!parar && a->Write(bloco)) {
    }
  });
  std::jthread dreno([&] {
    std::vector<uint8_t> buf(256 * 1024);
    while (!parar && b->Read(buf)) {
    }
  });
  std::this_thread::sleep_for(200ms);
  std::vector<uint8_t> msg(64, 2), resp(64);
  std::vector<double> us;
  for (auto _ : st) {
    auto inicio = Relogio::now();
    if (!b->Write(msg) || !base::LerTudo(*a, resp)) {
      st.SkipWithError("o fluxo caiu");
      break;
    }
    auto d = Relogio::now() - inicio;
    us.push_back(std::chrono::duration<double, std::micro>(d).count());
    st.SetIterationTime(std::chrono::duration<double>(d).count());
  }
  parar = true;
  a->Close();
  b->Close();
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[us.size() * 99 / 100];
  st.counters["max_us"] = us.back();
}
BENCHMARK(BM_LatenciaSobCarga)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
