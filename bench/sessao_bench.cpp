// O caminho inteiro de uma sessão USB em 127.0.0.1, numa execução só:
//   cliente USB/IP → ouvinte do técnico → fluxo → túnel wss → servidor → túnel wss → fluxo →
//   sessão de exportação → ligação com o UsbDk → aparelho simulado (que conclui na hora)
// ao lado do caminho do servidor sozinho (dois WebSockets trocando mensagens do mesmo tamanho
// pelo endpoint de túneis), e o tempo de uma queda do túnel até os dados voltarem a passar.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agente/agente.h"
#include "agente/clientehttp.h"
#include "agente/sessoes.h"
#include "base/log.h"
#include "base/pasta_temporaria.h"
#include "base/tcp.h"
#include "clienteusbip/cliente.h"
#include "servidor/servidor.h"
#include "usbenum/sysfs_falso.h"
#include "usbenum/usbenum.h"

using namespace kelvara;
using namespace std::chrono_literals;

namespace {

const std::string kAparelho = "USB\\VID_1209&PID_0001\\KLV0001";

// Trocas de contexto de todas as tarefas do processo (servidor, agentes e aparelho estão todos aqui):
// por transferência, as passagens de uma tarefa para outra no caminho.
int64_t trocasDeContexto() {
  int64_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "status");
    std::string linha;
    while (std::getline(f, linha))
      if (linha.starts_with("voluntary_ctxt_switches:") || linha.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stoll(linha.substr(linha.find(':') + 1));
  }
  return n;
}

// Mede as trocas do laço do benchmark e põe a média por iteração no contador "trocas".
// Também a CPU do processo inteiro por iteração, em microssegundos ("cpu_us"): o que a passagem custa
// além de esperar.
double cpuProcessoUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct ContaTrocas {
  benchmark::State& estado;
  int64_t antes = trocasDeContexto();
  double cpuAntes = cpuProcessoUs();
  explicit ContaTrocas(benchmark::State& e) : estado(e) {}
  ~ContaTrocas() {
    if (estado.iterations() == 0) return;
    auto n = static_cast<double>(estado.iterations());
    estado.counters["trocas"] = static_cast<double>(trocasDeContexto() - antes) / n;
    estado.counters["cpu_us"] = (cpuProcessoUs() - cpuAntes) / n;
  }
};

template <class F>
bool esperar(F f, std::chrono::seconds limite = 30s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Sessões que só anotam o id (o caminho do servidor sozinho não tem aparelho atrás).
struct SoAnota final : agente::SessoesUSB {
  std::mutex mu;
  std::string sessao;
  void comecarCompartilhamento(const std::string& s, const std::string&) override { anotar(s); }
  void pararCompartilhamento(const std::string&) override {}
  void atenderTunel(const std::string&, int64_t) override {}
  void comecarUso(const std::string& s, const std::string&, const std::string&) override { anotar(s); }
  void pararUso(const std::string&) override {}
  void reconciliarSessoes(const std::vector<std::string>&) override {}
  void PararTudo() override {}
  int Ativas() override { return 0; }
  std::vector<protocolo::Dispositivo> Compartilhados() override { return {}; }
  void anotar(const std::string& s) {
    std::lock_guard l(mu);
    sessao = s;
  }
  std::string atual() {
    std::lock_guard l(mu);
    return sessao;
  }
};

struct PC {
  std::shared_ptr<agente::Config> cfg;
  std::unique_ptr<agente::Agente> ag;
  std::stop_source parar;
  std::jthread tarefa;
  PC(const std::string& pasta, const char* papel, const std::string& srv, const std::string& fixado,
     std::unique_ptr<agente::SessoesUSB> usb, std::function<base::Resultado<std::vector<protocolo::Dispositivo>>()> l) {
    cfg = *agente::CarregarConfig(pasta + "/" + papel + ".json");
    cfg->Papel = papel;
    cfg->Modo = "app";
    cfg->Servidor = srv;
    agente::OpcoesAgente o;
    o.fixado = fixado;
    o.intervaloVarredura = 200ms;
    o.listar = std::move(l);
    ag = std::make_unique<agente::Agente>(cfg, std::move(usb), o);
    tarefa = std::jthread([this] { ag->Executar(parar.get_token()); });
  }
  ~PC() {
    ag->PararTudo();
    parar.request_stop();
    tarefa.join();
  }
};

// Um servidor, dois pares de agentes (um com sessões de verdade, outro que só anota) e o cliente
// USB/IP ligado ao aparelho. Montado uma vez para todos os benchmarks.
struct Bancada {
  base::PastaTemporaria pasta{"kelvara-bench"};
  usbenum::SysfsFalso sysfs;
  std::unique_ptr<servidor::Servidor> srv;
  std::unique_ptr<PC> tec, cli, tecSo, cliSo;
  SoAnota *anotaTec = nullptr, *anotaCli = nullptr;
  std::unique_ptr<clienteusbip::Cliente> usbip;
  std::string erro;

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(srv->Porta()) + "/ws"; }

  Bancada() {
    base::LogParaFuncao([](std::string_view) {});
    std::string p = pasta.p.string();
    setenv("KELVARA_USBDK", KELVARA_USBDK_SIM_SO, 1);
    // O aparelho conclui cada transferência na própria chamada da biblioteca.
    std::ofstream(p + "/sim.json")
        << R"({"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001", "concluir_na_hora": true}]})";
    setenv("KELVARA_USBDK_SIM", (p + "/sim.json").c_str(), 1);
    agente::UsarFerramentaUsbip(KELVARA_VHCI_SIM);
    setenv("KELVARA_VHCI_SIM_DIR", (p + "/vhci").c_str(), 1);
    (void)sysfs.Acrescentar({.caminho = "1-1", .vid = "1209", .pid = "0001", .produto = "Simulado",
                             .serie = "KLV0001", .interfaces = {{0xFF, 0, 0, "x"}}});
    servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    o.porta = 0;
    o.dados = p + "/dados";
    o.chaveCadastro = "chave";
    auto s = servidor::Servidor::Iniciar(o);
    if (!s) {
      erro = s.error().Texto();
      return;
    }
    srv = std::move(*s);
    auto raiz = sysfs.Raiz();
    auto listar = [raiz] { return usbenum::ListarEm(raiz); };
    auto nada = [] { return base::Resultado<std::vector<protocolo::Dispositivo>>({}); };
    tec = std::make_unique<PC>(p, "tecnico", "", srv->Fixado(), std::make_unique<agente::Sessoes>(), nada);
    if (!tec->ag->Entrar(url(), "b@exemplo.com", "senha-do-bench-1", "chave")) {
      erro = "entrar";
      return;
    }
    esperar([&] { return tec->ag->Estado().Conta.has_value(); });
    auto codigo = tec->ag->Estado().Conta->CodigoCliente;
    cli = std::make_unique<PC>(p, "cliente", url(), srv->Fixado(), std::make_unique<agente::Sessoes>(), listar);
    cli->ag->DefinirCodigo(codigo);
    auto a1 = std::make_unique<SoAnota>(), a2 = std::make_unique<SoAnota>();
    anotaTec = a1.get();
    anotaCli = a2.get();
    std::filesystem::create_directories(p + "/so");
    tecSo = std::make_unique<PC>(p + "/so", "tecnico", "", srv->Fixado(), std::move(a1), nada);
    tecSo->ag->Entrar(url(), "b@exemplo.com", "senha-do-bench-1", "");
    cliSo = std::make_unique<PC>(p + "/so", "cliente", url(), srv->Fixado(), std::move(a2), listar);
    cliSo->ag->DefinirCodigo(codigo);
    if (!esperar([&] { return cli->ag->Estado().Conectado && cliSo->ag->Estado().Conectado; })) {
      erro = "clientes não conectaram";
      return;
    }
    std::this_thread::sleep_for(1s);  // as listas de dispositivos chegam ao servidor
    if (!Plugar()) return;
    // O par que só anota: uma sessão no servidor cujos túneis o benchmark abre ele mesmo.
    tecSo->ag->Conectar(cliSo->cfg->ID, kAparelho);
    if (!esperar([&] { return !anotaTec->atual().empty() && !anotaCli->atual().empty(); })) erro = "sessão sem túnel";
  }

  int portaAparelho() {
    std::ifstream f(pasta.p.string() + "/vhci/porta-1");
    std::string linha;
    std::getline(f, linha);
    std::smatch m;
    return std::regex_search(linha, m, std::regex("aparelho=(\\d+)")) ? std::stoi(m[1]) : 0;
  }

  bool Plugar() {
    tec->ag->Conectar(cli->cfg->ID, kAparelho);
    if (!esperar([&] { return portaAparelho() > 0; })) {
      erro = "aparelho não plugado: " + tec->ag->Estado().Aviso;
      return false;
    }
    // O cliente USB/IP recebe do controlador a conexão já importada com o ouvinte do técnico.
    auto c = clienteusbip::ConexaoDoDriver(pasta.p.string() + "/vhci/porta-1.sock");
    if (!c) {
      erro = c.error().Texto();
      return false;
    }
    usbip = std::make_unique<clienteusbip::Cliente>(*c);
    return true;
  }

};

bool comQuedas() {
  const char* q = std::getenv("KELVARA_TESTE_QUEDA");
  return q && std::atoi(q) >= 1;
}

Bancada& bancada() {
  static Bancada b;
  return b;
}

void CaminhoInteiroBulkIn(benchmark::State& estado) {
  if (comQuedas()) return estado.SkipWithError("sem KELVARA_TESTE_QUEDA");
  auto& b = bancada();
  if (!b.erro.empty() || !b.usbip) return estado.SkipWithError(b.erro.c_str());
  const int tamanho = static_cast<int>(estado.range(0)), emAndamento = 8;
  clienteusbip::Pedido p{.ep = 2, .in = true, .tamanho = tamanho};
  for (int i = 0; i < emAndamento; i++) (void)b.usbip->Submeter(p);
  ContaTrocas trocas(estado);
  for (auto _ : estado) {
    auto r = b.usbip->Receber(base::Relogio::now() + 30s);
    if (!r || r->dados.size() != static_cast<size_t>(tamanho)) return estado.SkipWithError("resposta inesperada");
    (void)b.usbip->Submeter(p);
  }
  for (int i = 0; i < emAndamento; i++) (void)b.usbip->Receber(base::Relogio::now() + 30s);
  estado.SetBytesProcessed(estado.iterations() * tamanho);
}

void CaminhoInteiroIdaEVolta64(benchmark::State& estado) {
  if (comQuedas()) return estado.SkipWithError("sem KELVARA_TESTE_QUEDA");
  auto& b = bancada();
  if (!b.erro.empty() || !b.usbip) return estado.SkipWithError(b.erro.c_str());
  clienteusbip::Pedido p{.ep = 2, .in = true, .tamanho = 64};
  ContaTrocas trocas(estado);
  for (auto _ : estado) {
    (void)b.usbip->Submeter(p);
    auto r = b.usbip->Receber(base::Relogio::now() + 30s);
    if (!r || r->dados.size() != 64) return estado.SkipWithError("resposta inesperada");
  }
}

// Os dois lados de um túnel do par que só anota, abertos pelo próprio benchmark.
struct TunelDireto {
  base::ConexaoPtr tec, cli;
  explicit TunelDireto(Bancada& b, int canal) {
    auto s = b.anotaTec->atual();
    auto t = b.tecSo->ag->dialTunel(s, canal, "tecnico");
    auto c = b.cliSo->ag->dialTunel(s, canal, "dono");
    if (t && c) {
      tec = *t;
      cli = *c;
    }
  }
  ~TunelDireto() {
    if (tec) tec->Close();
    if (cli) cli->Close();
  }
};

void SoServidorVazao(benchmark::State& estado) {
  if (comQuedas()) return estado.SkipWithError("sem KELVARA_TESTE_QUEDA");
  auto& b = bancada();
  if (!b.erro.empty()) return estado.SkipWithError(b.erro.c_str());
  TunelDireto t(b, 10 + static_cast<int>(estado.range(0) / 1024));
  if (!t.tec) return estado.SkipWithError("túnel direto");
  const size_t tamanho = static_cast<size_t>(estado.range(0));
  std::vector<uint8_t> msg(tamanho, 7), buf(tamanho);
  // Como o bulk IN: quem tem o aparelho manda, o técnico lê; até 8 mensagens a caminho.
  std::atomic<int64_t> pedidas{0};
  std::jthread escritor([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (pedidas.load() <= 0) {
        std::this_thread::yield();
        continue;
      }
      pedidas--;
      if (!t.cli->Write(msg)) return;
    }
  });
  pedidas += 8;
  ContaTrocas trocas(estado);
  for (auto _ : estado) {
    if (!base::LerTudo(*t.tec, buf)) return estado.SkipWithError("leitura");
    pedidas++;
  }
  escritor.request_stop();
  t.cli->Close();
  estado.SetBytesProcessed(estado.iterations() * static_cast<int64_t>(tamanho));
}

void SoServidorIdaEVolta64(benchmark::State& estado) {
  if (comQuedas()) return estado.SkipWithError("sem KELVARA_TESTE_QUEDA");
  auto& b = bancada();
  if (!b.erro.empty()) return estado.SkipWithError(b.erro.c_str());
  TunelDireto t(b, 2);
  if (!t.tec) return estado.SkipWithError("túnel direto");
  std::vector<uint8_t> msg(64, 1), buf(64);
  std::jthread eco([&] {
    std::vector<uint8_t> b2(64);
    while (base::LerTudo(*t.cli, b2) && t.cli->Write(b2)) {
    }
  });
  ContaTrocas trocas(estado);
  for (auto _ : estado) {
    if (!t.tec->Write(msg) || !base::LerTudo(*t.tec, buf)) return estado.SkipWithError("eco");
  }
  t.tec->Close();
  t.cli->Close();
}

// Com KELVARA_TESTE_QUEDA=1 (dado a este processo antes de tudo: mudar o ambiente com tarefas
// rodando não é seguro), cada túnel cai sozinho a cada 0,5-1,5 s. Idas e voltas de 64 bytes sem parar:
// as que atravessam uma queda mostram quanto tempo os dados ficam parados.
void QuedaAteDadosVoltarem(benchmark::State& estado) {
  auto& b = bancada();
  if (!comQuedas()) return estado.SkipWithError("rode com KELVARA_TESTE_QUEDA=1 --benchmark_filter=Queda");
  if (!b.erro.empty() || !b.usbip) return estado.SkipWithError(b.erro.c_str());
  for (auto _ : estado) {
    std::vector<double> ms;
    auto fim = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < fim) {
      auto t0 = std::chrono::steady_clock::now();
      (void)b.usbip->Submeter({.ep = 2, .in = true, .tamanho = 64});
      if (!b.usbip->Receber(base::Relogio::now() + 30s)) return estado.SkipWithError("sem resposta");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    double mediana = ms[ms.size() / 2];
    // As idas e voltas que pegaram uma queda: bem acima da mediana.
    std::vector<double> quedas;
    for (double v : ms)
      if (v > 10 * mediana && v > 2) quedas.push_back(v - mediana);
    estado.counters["mediana_ms"] = mediana;
    estado.counters["quedas"] = static_cast<double>(quedas.size());
    estado.counters["parado_mediana_ms"] = quedas.empty() ? 0 : quedas[quedas.size() / 2];
    estado.counters["parado_max_ms"] = quedas.empty() ? 0 : quedas.back();
  }
}

}  // namespace

BENCHMARK(CaminhoInteiroBulkIn)->Arg(65536)->Arg(16384)->UseRealTime()->MinTime(3.0);
BENCHMARK(SoServidorVazao)->Arg(65536)->Arg(16384)->UseRealTime()->MinTime(3.0);
BENCHMARK(CaminhoInteiroIdaEVolta64)->UseRealTime()->MinTime(3.0);
BENCHMARK(SoServidorIdaEVolta64)->UseRealTime()->MinTime(3.0);
BENCHMARK(QuedaAteDadosVoltarem)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
