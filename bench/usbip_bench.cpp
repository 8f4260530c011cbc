// Uma sessão de exportação por 127.0.0.1 com o aparelho simulado respondendo na hora:
// bulk IN do endpoint fonte com 1, 8 e 64 transferências em andamento.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/tcp.h"
#include "clienteusbip/cliente.h"
#include "simusb/aparelho_simulado.h"
#include "usbip/sessao.h"

using namespace kelvara;

namespace {

void BulkIn(benchmark::State& estado) {
  const int emAndamento = static_cast<int>(estado.range(0));
  const int32_t tamanho = static_cast<int32_t>(estado.range(1));
  simusb::AparelhoSimulado ap;
  auto ouv = base::OuvinteTCP::Escutar("127.0.0.1", 0);
  auto c = base::DiscarTCP("127.0.0.1", (*ouv)->Porta());
  auto srv = (*ouv)->Aceitar();
  if (!ouv || !c || !srv) {
    estado.SkipWithError("sem conexão TCP local");
    return;
  }
  std::jthread servidor([&] { (void)usbip::ServirComRegistro(**srv, ap, nullptr, ap.Exportar("1-1"), false); });
  clienteusbip::Cliente cli(*c);
  if (!cli.Importar("1-1")) {
    estado.SkipWithError("importação recusada");
    (*srv)->Close();
    return;
  }
  const clienteusbip::Pedido pedido{.ep = simusb::EpFonte & 0x0F, .in = true, .tamanho = tamanho};
  auto receber = [&] {
    auto r = cli.Receber();
    if (!r || r->status != 0 || r->dados.size() != static_cast<size_t>(tamanho)) {
      estado.SkipWithError("resposta inesperada");
      return false;
    }
    return true;
  };
  // Cada iteração colhe uma resposta e repõe uma transferência: sempre emAndamento no fio.
  for (int i = 0; i < emAndamento; i++) (void)cli.Submeter(pedido);
  for (auto _ : estado) {
    if (!receber()) break;
    (void)cli.Submeter(pedido);
  }
  for (int i = 0; i < emAndamento; i++) receber();
  estado.SetItemsProcessed(estado.iterations());
  estado.SetBytesProcessed(estado.iterations() * tamanho);
  cli.Fechar();
  servidor.join();
  (*srv)->Close();
}

}  // namespace

BENCHMARK(BulkIn)
    ->ArgNames({"em_andamento", "bytes"})
    ->ArgsProduct({{1, 8, 64}, {512, 65536}})
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK_MAIN();
