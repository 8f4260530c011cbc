// Vazão de um Fluxo sobre TCP contra o TCP puro com o mesmo tamanho de escrita, e o
// tempo de um corte do transporte até o primeiro byte entregue pelo transporte novo.
#include <benchmark/benchmark.h>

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

void BM_FluxoContraTCP(benchmark::State& st) {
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
  std::chrono::duration<double> tTCP{}, tFluxo{};
  for (auto _ : st) {
    auto t1 = transferir(*puro.first, *puro.second, tam, kPorRodada);
    auto t2 = transferir(*a, *b, tam, kPorRodada);
    tTCP += t1;
    tFluxo += t2;
    st.SetIterationTime(std::chrono::duration<double>(t2).count());
  }
  double bytes = double(kPorRodada) * double(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  st.counters["tcp_MBps"] = bytes / tTCP.count() / 1e6;
  st.counters["fluxo_MBps"] = bytes / tFluxo.count() / 1e6;
  st.counters["razao"] = tTCP.count() / tFluxo.count();
}
BENCHMARK(BM_FluxoContraTCP)->Arg(4096)->Arg(32768)->Arg(262144)->UseManualTime()->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
