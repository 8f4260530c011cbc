// Uma sessão de exportação por 127.0.0.1 com o aparelho simulado respondendo na hora:
// bulk IN do endpoint fonte com 1, 8 e 64 transferências em andamento, com o aparelho direto
// e com ele atrás da biblioteca simulada do UsbDk, da ligação e do adaptador (caminho=1),
// na mesma execução: a diferença é o custo da ligação.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/tcp.h"
#include "clienteusbip/cliente.h"
#include "simusb/aparelho_simulado.h"
#include "usbip/sessao.h"
#include "usbip/usbdk.h"
#include "usbdk_sim/controle.h"

#include <dlfcn.h>

using namespace kelvara;

namespace {

// O aparelho da biblioteca simulada, capturado pela ligação.
std::unique_ptr<usbip::AparelhoUsbDk> capturar(usbip::Exportado& exp) {
  static usbdk::Biblioteca bib(KELVARA_USBDK_SIM_SO);
  if (!bib.Disponivel()) return nullptr;
  auto configurar = reinterpret_cast<FnSimConfigurar>(dlsym(dlopen(KELVARA_USBDK_SIM_SO, RTLD_NOW), "KelvaraSim_Configurar"));
  if (!configurar || configurar(R"({"aparelhos": [{"serie": "BENCH"}]})") != 1) return nullptr;
  auto l = bib.Listar();
  if (!l || l->empty()) return nullptr;
  auto e = usbip::ExportarUsbDk("1-1", l->front());
  auto a = usbdk::Iniciar(l->front());
  if (!e || !a) return nullptr;
  exp = *e;
  return std::make_unique<usbip::AparelhoUsbDk>(*a);
}

void BulkIn(benchmark::State& estado) {
  const int emAndamento = static_cast<int>(estado.range(0));
  const int32_t tamanho = static_cast<int32_t>(estado.range(1));
  const bool pelaUsbDk = estado.range(2) == 1;
  simusb::AparelhoSimulado simulado;
  usbip::Exportado exp = simulado.Exportar("1-1");
  std::unique_ptr<usbip::AparelhoUsbDk> capturado;
  if (pelaUsbDk && !(capturado = capturar(exp))) {
    estado.SkipWithError("biblioteca simulada do UsbDk indisponível");
    return;
  }
  usbip::Aparelho& ap = capturado ? static_cast<usbip::Aparelho&>(*capturado) : simulado;
  auto ouv = base::OuvinteTCP::Escutar("127.0.0.1", 0);
  auto c = base::DiscarTCP("127.0.0.1", (*ouv)->Porta());
  auto srv = (*ouv)->Aceitar();
  if (!ouv || !c || !srv) {
    estado.SkipWithError("sem conexão TCP local");
    return;
  }
  std::jthread servidor([&] { (void)usbip::ServirComRegistro(**srv, ap, nullptr, exp, false); });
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
  if (capturado) (void)capturado->Parar();
}

}  // namespace

BENCHMARK(BulkIn)
    ->ArgNames({"em_andamento", "bytes", "caminho"})
    ->ArgsProduct({{1, 8, 64}, {512, 65536}, {0, 1}})
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK_MAIN();
