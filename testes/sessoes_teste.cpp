// Sessões USB de ponta a ponta: o servidor de retransmissão de verdade (TLS, certificado fixado),
// um agente técnico e um cliente, o aparelho do cliente capturado pela biblioteca simulada do
// UsbDk e plugado no técnico pelo controlador virtual simulado; o cliente USB/IP de teste fala
// com o aparelho pela porta que o controlador abre, atravessando o caminho inteiro.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <map>
#include <regex>
#include <thread>

#include "agente/agente.h"
#include "agente/clientehttp.h"
#include "agente/sessoes.h"
#include "base/log.h"
#include "base/pasta_temporaria.h"
#include "base/sinais.h"
#include "base/tcp.h"
#include "bench/servidor_processo.h"
#include "clienteusbip/cliente.h"
#include "cripto/cripto.h"
#include "esperar.h"
#include "servidor/servidor.h"
#include "simusb/aparelho_simulado.h"
#include "usbdk_sim/controle.h"
#include "usbenum/sysfs_falso.h"
#include "usbenum/usbenum.h"

using namespace kelvara;
using namespace std::chrono_literals;
using teste::esperarQue;
namespace fs = std::filesystem;

namespace {

const std::string kChave = "chave-de-cadastro-teste";
const std::string kAparelho = "USB\\VID_1209&PID_0001\\KLV0001";
const std::string kTeclado = "USB\\VID_046D&PID_C31C\\1-2";

// O log do processo enquanto vive (linhas sem o carimbo).
struct CapturaLog {
  CapturaLog() {
    base::LogParaFuncao([this](std::string_view l) {
      std::lock_guard t(mu);
      linhas.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  ~CapturaLog() { base::LogParaFuncao({}); }
  bool Tem(const std::string& re) {
    std::lock_guard t(mu);
    for (auto& l : linhas)
      if (std::regex_search(l, std::regex(re))) return true;
    return false;
  }
  int Conta(const std::string& re) {
    std::lock_guard t(mu);
    int n = 0;
    for (auto& l : linhas) n += std::regex_search(l, std::regex(re));
    return n;
  }
  std::mutex mu;
  std::vector<std::string> linhas;
};

template <class F>
F sim(const char* nome) {
  static void* m = dlopen(KELVARA_USBDK_SIM_SO, RTLD_NOW);
  return reinterpret_cast<F>(dlsym(m, nome));
}
long contador(const char* n) { return sim<FnSimContador>("KelvaraSim_Contador")(n); }
simusb::AparelhoSimulado& simulado(int i) {
  return *static_cast<simusb::AparelhoSimulado*>(sim<FnSimAparelho>("KelvaraSim_Aparelho")(i));
}

struct PC {
  base::PastaTemporaria pasta{"kelvara-e2e"};
  std::shared_ptr<agente::Config> cfg;
  agente::Sessoes* sessoes = nullptr;
  std::unique_ptr<agente::Agente> ag;
  std::stop_source parar;
  std::jthread tarefa;

  PC(const char* papel, const std::string& servidor, const std::string& fixado, const std::string& raizSys,
     agente::OpcoesSessoes os, std::chrono::nanoseconds graca = 75s) {
    cfg = *agente::CarregarConfig((pasta.p / "Kelvara" / (std::string(papel) + ".json")).string());
    cfg->Papel = papel;
    cfg->Modo = "app";
    cfg->Servidor = servidor;
    cfg->Nome = std::string("PC ") + papel;
    agente::OpcoesAgente o;
    o.primeiraEspera = 50ms;
    o.esperaMaxima = 200ms;
    o.graca = graca;
    o.intervaloVarredura = 100ms;
    o.intervaloLatencia = 200ms;
    o.fixado = fixado;
    if (raizSys.empty()) o.listar = [] { return base::Resultado<std::vector<protocolo::Dispositivo>>({}); };
    else o.listar = [raizSys] { return usbenum::ListarEm(raizSys); };
    auto s = std::make_unique<agente::Sessoes>(std::move(os));
    sessoes = s.get();
    ag = std::make_unique<agente::Agente>(cfg, std::move(s), o);
    tarefa = std::jthread([this] { ag->Executar(parar.get_token()); });
  }
  ~PC() {
    ag->PararTudo();
    parar.request_stop();
    tarefa.join();
    ag.reset();
  }
  agente::Estado estado() { return ag->Estado(); }
  bool ve(const std::string& no, const std::string& dispositivo) {
    for (auto& n : estado().Nos)
      if (n.ID == no)
        for (const auto& d : n.Dispositivos)
          if (d.ID == dispositivo) return true;
    return false;
  }
};

class SessoesE2E : public ::testing::Test {
 protected:
  base::PastaTemporaria pasta{"kelvara-e2e"};
  std::unique_ptr<servidor::Servidor> srv;
  uint16_t porta = 0;
  std::string fixado;
  std::string chave = kChave;
  // O servidor num processo à parte, quando o teste precisa matá-lo de verdade.
  std::optional<bench::ServidorIniciado> processo;
  usbenum::SysfsFalso sysfs;
  std::string vhciDir;
  std::unique_ptr<PC> tec, cli;

  void SetUp() override {
    ASSERT_TRUE(sysfs.Acrescentar({.caminho = "1-1", .vid = "1209", .pid = "0001", .produto = "Aparelho simulado",
                                   .fabricante = "Kelvara", .serie = "KLV0001", .interfaces = {{0xFF, 0, 0, "x"}}}));
    ASSERT_TRUE(sysfs.Acrescentar({.caminho = "1-2", .vid = "046d", .pid = "c31c", .produto = "Teclado",
                                   .interfaces = {{0x03, 1, 1, "usbhid"}}}));
    ConfigurarSim(R"({"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001"},
                                      {"vid": "046d", "pid": "c31c", "instancia": "1-2"}]})");
    vhciDir = (pasta.p / "vhci").string();
    setenv("KELVARA_VHCI_SIM_DIR", vhciDir.c_str(), 1);
    setenv("KELVARA_USBDK", KELVARA_USBDK_SIM_SO, 1);
    unsetenv("KELVARA_VHCI_SIM_FALHA");
    fs::create_directories(vhciDir);
    Subir();
  }
  // Falha do controlador simulado pela pasta de estado (o ambiente não muda com tarefas rodando).
  void FalhaVhci(const std::string& f) { std::ofstream(vhciDir + "/falhas") << f << "\n"; }
  void TearDown() override {
    tec.reset();
    cli.reset();
    srv.reset();
    MatarProcesso(SIGTERM);
  }
  void MatarProcesso(int sinal) {
    if (!processo) return;
    kill(processo->pid, sinal);
    waitpid(processo->pid, nullptr, 0);
    if (processo->escoar.joinable()) processo->escoar.join();
    processo.reset();
  }
  // O kelvara-servidor como processo, com a pasta de dados dada; porta "0" escolhe uma livre.
  void SubirProcesso(const std::string& dados, const std::string& p) {
    processo.emplace(bench::IniciarServidor(KELVARA_SERVIDOR_EXE, p, dados));
    ASSERT_FALSE(processo->porta.empty()) << processo->lido;
    porta = static_cast<uint16_t>(std::stoi(processo->porta));
    fixado = processo->fixado;
    chave = "bench-chave-123";
  }
  void ConfigurarSim(const std::string& json) {
    ASSERT_EQ(sim<FnSimConfigurar>("KelvaraSim_Configurar")(json.c_str()), 1);
  }
  void Subir() {
    servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    o.porta = porta;
    o.dados = (pasta.p / "dados").string();
    o.chaveCadastro = kChave;
    o.tarefas = 2;
    auto s = servidor::Servidor::Iniciar(o);
    ASSERT_TRUE(s) << s.error().Texto();
    srv = std::move(*s);
    porta = srv->Porta();
    fixado = srv->Fixado();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(porta) + "/ws"; }

  static agente::OpcoesSessoes opcoesTecnico() {
    agente::OpcoesSessoes o;
    // Tique curto: com túneis caindo a cada segundo, a latência ainda é medida entre as quedas.
    o.fluxo.tique = 200ms;
    o.vhci = agente::ControladorUsbipWin2(KELVARA_VHCI_SIM, false);
    // Sem Windows aqui: o aparelho virtual conta como iniciado.
    o.verificar = [](const std::string&, const std::string&) {
      return usbenum::Verificacao{true, {{"USB\\VID_1209&PID_0001\\1", "Simulado", "USB", "x", 0}}, 0};
    };
    return o;
  }
  static agente::OpcoesSessoes opcoesCliente() {
    agente::OpcoesSessoes o;
    o.fluxo.tique = 200ms;
    o.pausaVarrer = 50ms;
    return o;
  }

  // Técnico com conta e cliente com o código, os dois se vendo.
  void Juntar(std::chrono::nanoseconds graca = 75s) {
    tec = std::make_unique<PC>("tecnico", "", fixado, "", opcoesTecnico(), graca);
    ASSERT_TRUE(tec->ag->Entrar(url(), "tec@exemplo.com", "senha-forte-123", chave));
    ASSERT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->estado().Conta; }));
    cli = std::make_unique<PC>("cliente", url(), fixado, sysfs.Raiz(), opcoesCliente(), graca);
    ASSERT_TRUE(cli->ag->DefinirCodigo(tec->estado().Conta->CodigoCliente));
    ASSERT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho); }));
  }

  // O arquivo de estado do controlador simulado para a porta virtual n.
  std::map<std::string, int> Plugado(int n = 1) {
    std::ifstream f(vhciDir + "/porta-" + std::to_string(n));
    std::string linha;
    std::getline(f, linha);
    std::map<std::string, int> r;
    std::smatch m;
    for (auto it = linha.cbegin(); std::regex_search(it, linha.cend(), m, std::regex("(\\w+)=(\\d+)")); it = m.suffix().first)
      r[m[1]] = std::stoi(m[2]);
    return r;
  }

  // Conecta o aparelho pelo técnico e devolve um cliente USB/IP já importado.
  std::unique_ptr<clienteusbip::Cliente> Usar(const std::string& dispositivo = kAparelho) {
    EXPECT_TRUE(tec->ag->Conectar(cli->cfg->ID, dispositivo));
    if (!esperarQue([&] { return Plugado().contains("aparelho"); }, 30s)) return nullptr;
    auto c = base::DiscarTCP("127.0.0.1", static_cast<uint16_t>(Plugado()["aparelho"]));
    if (!c) return nullptr;
    auto u = std::make_unique<clienteusbip::Cliente>(*c);
    auto d = u->Importar("1-1");
    EXPECT_TRUE(d) << d.error().Texto();
    return u;
  }

  // Eco de 64 MiB pelo aparelho, com `queda` rodando numa tarefa à parte quando um quarto já voltou:
  // nenhum byte se perde, a sessão segue na mesma porta virtual e nenhum lado a vê terminar.
  void EcoComQueda(clienteusbip::Cliente& u, uint32_t semente, const std::function<void()>& queda);
};

clienteusbip::Resposta pedir(clienteusbip::Cliente& u, const clienteusbip::Pedido& p) {
  auto s = u.Submeter(p);
  EXPECT_TRUE(s);
  auto r = u.Receber(base::Relogio::now() + 60s);
  EXPECT_TRUE(r) << (r ? "" : r.error().Texto());
  return r.value_or(clienteusbip::Resposta{});
}

// Eco de n bytes em blocos de 64 KiB, com até 8 pares OUT/IN a caminho: o que sai por 0x01 volta
// por 0x81, byte a byte e na ordem (cada IN pega o bloco do OUT de mesma posição). `progresso` recebe
// quantos blocos já voltaram. Só termina com as respostas das saídas também de volta: a do último OUT
// pode chegar depois da do último IN, e sobraria para o pedido seguinte.
void eco(clienteusbip::Cliente& u, size_t total, uint32_t semente, const std::function<void(size_t)>& progresso = {}) {
  std::mt19937 g(semente);
  constexpr size_t bloco = 64 * 1024;
  const size_t blocos = total / bloco;
  std::map<uint32_t, std::vector<uint8_t>> esperado;  // seq do IN -> dados
  std::set<uint32_t> saidas;
  size_t enviados = 0, recebidos = 0;
  while (recebidos < blocos || !saidas.empty()) {
    while (enviados < blocos && enviados - recebidos < 8) {
      std::vector<uint8_t> dados(bloco);
      for (auto& b : dados) b = static_cast<uint8_t>(g());
      auto o = u.Submeter({.ep = 1, .in = false, .dados = dados});
      auto i = u.Submeter({.ep = 1, .in = true, .tamanho = static_cast<int32_t>(bloco)});
      ASSERT_TRUE(o && i);
      saidas.insert(*o);
      esperado[*i] = std::move(dados);
      enviados++;
    }
    auto r = u.Receber(base::Relogio::now() + 60s);
    ASSERT_TRUE(r) << r.error().Texto();
    ASSERT_EQ(r->status, 0);
    if (saidas.erase(r->seq)) continue;
    auto it = esperado.find(r->seq);
    ASSERT_NE(it, esperado.end());
    ASSERT_EQ(r->dados, it->second) << "bloco " << recebidos;
    esperado.erase(it);
    recebidos++;
    if (progresso) progresso(recebidos);
  }
}

std::vector<std::string> diagnosticos(const fs::path& banco) {
  std::vector<std::string> r;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(banco.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT corpo FROM diagnosticos ORDER BY id", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      r.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return r;
}

void SessoesE2E::EcoComQueda(clienteusbip::Cliente& u, uint32_t semente, const std::function<void()>& queda) {
  CapturaLog log;
  auto portaVirtual = Plugado()["aparelho"];
  constexpr size_t total = 64 << 20, blocos = total / (64 * 1024);
  std::atomic<bool> disparar{false}, feito{false};
  std::jthread t([&](std::stop_token st) {
    while (!disparar && !st.stop_requested()) std::this_thread::sleep_for(5ms);
    if (st.stop_requested()) return;
    queda();
    feito = true;
  });
  size_t depois = 0;
  eco(u, total, semente, [&](size_t n) {
    if (n == blocos / 4) disparar = true;  // um quarto já voltou
    if (feito && !depois) depois = n;
  });
  t.request_stop();
  t.join();
  ASSERT_TRUE(feito) << "o eco terminou antes da queda";
  EXPECT_LT(depois, blocos) << "a queda só terminou depois do eco";
  EXPECT_TRUE(log.Tem("tunel 1 \\((dono|tecnico)\\) caiu: reconectando"));
  // A mesma sessão, na mesma porta virtual, nos dois lados.
  EXPECT_EQ(Plugado()["aparelho"], portaVirtual);
  EXPECT_FALSE(log.Tem("expirou durante a queda"));
  EXPECT_FALSE(log.Tem("nao existe mais neste PC"));
  auto d = pedir(u, {.ep = 0, .in = true, .tamanho = 18, .setup = clienteusbip::PacoteSetup(0x80, 6, 0x0100, 0, 18)});
  EXPECT_EQ(d.dados, simulado(0).Descritor());
}

}  // namespace

TEST_F(SessoesE2E, CaminhoInteiroComQuedasDoTunel) {
  setenv("KELVARA_TESTE_QUEDA", "1", 1);
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  // Descritor de dispositivo lido do aparelho do outro PC.
  auto d = pedir(*u, {.ep = 0, .in = true, .tamanho = 18, .setup = clienteusbip::PacoteSetup(0x80, 6, 0x0100, 0, 18)});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.dados, simulado(0).Descritor());

  eco(*u, 64 << 20, 1);
  // Os túneis caíram e voltaram várias vezes no meio.
  EXPECT_GE(log.Conta("TESTE: derrubando o tunel depois de"), 4);
  EXPECT_TRUE(log.Tem("tunel 1 \\((dono|tecnico)\\) caiu: reconectando"));
  // Os dois lados mostram a latência do aparelho, com a mesma chave, mesmo com as quedas.
  std::string chave = cli->cfg->ID + "|" + kAparelho;
  EXPECT_TRUE(esperarQue([&] { return tec->estado().Latencias.contains(chave); }, 20s));
  EXPECT_TRUE(esperarQue([&] { return cli->estado().Latencias.contains(chave); }, 20s));

  // O fim: o técnico desconecta, o aparelho volta ao cliente e o registro chega ao servidor.
  ASSERT_TRUE(tec->ag->Desconectar(cli->cfg->ID, kAparelho));
  EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("aparelho Aparelho simulado devolvido ao Windows"); }));
  ASSERT_TRUE(esperarQue([&] { return !diagnosticos(pasta.p / "dados" / "kelvara.db").empty(); }));
  auto diag = diagnosticos(pasta.p / "dados" / "kelvara.db").front();
  EXPECT_NE(diag.find("sessao USB (lado do cliente) · Aparelho simulado · " + kAparelho), std::string::npos) << diag;
  EXPECT_NE(diag.find("IMPORT"), std::string::npos) << diag;
  // Depois da devolução o aparelho volta à lista publicada.
  EXPECT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho); }));
}

TEST_F(SessoesE2E, DoisCanaisDeUmUso) {
  CapturaLog log;
  Juntar();
  auto a = Usar();
  ASSERT_TRUE(a);
  // O segundo canal como o driver do Linux o recebe: a conexão já importada, direto com o ouvinte.
  auto c = clienteusbip::ConexaoDoDriver(vhciDir + "/porta-1.sock");
  ASSERT_TRUE(c) << c.error().Texto();
  clienteusbip::Cliente b(*c);
  // Os dois canais ao mesmo tempo no mesmo aparelho: a fonte em um, o eco no outro.
  std::jthread t([&] {
    for (int i = 0; i < 200; i++) {
      auto r = pedir(b, {.ep = 2, .in = true, .tamanho = 4096});
      ASSERT_EQ(r.dados.size(), 4096u);
    }
  });
  eco(*a, 4 << 20, 2);
  t.join();
  EXPECT_TRUE(log.Tem("compartilhando " + std::regex_replace(kAparelho, std::regex("\\\\"), "\\\\")));
}

TEST_F(SessoesE2E, TecladoRecusadoBloqueadoECompartilhadoDepoisDeLiberado) {
  CapturaLog log;
  Juntar();
  // Bloqueado por padrão: o técnico nem o vê, e um pedido que chegue mesmo assim é recusado aqui.
  EXPECT_FALSE(tec->ve(cli->cfg->ID, kTeclado));
  cli->sessoes->comecarCompartilhamento("sessao-forcada", kTeclado);
  EXPECT_TRUE(esperarQue([&] { return log.Tem("nao foi possivel compartilhar .*C31C.*: aparelho bloqueado pelo cliente"); }));
  EXPECT_EQ(contador("capturas"), 0);
  // O cliente libera: o mesmo aparelho passa a ser compartilhado pelo caminho inteiro.
  ASSERT_TRUE(cli->ag->Bloquear(kTeclado, false));
  ASSERT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kTeclado); }));
  auto u = Usar(kTeclado);
  ASSERT_TRUE(u);
  EXPECT_EQ(contador("capturados"), 1);
}

TEST_F(SessoesE2E, FalhasDoInicioChegamAoTecnico) {
  struct Caso {
    const char* nome;
    const char* sim;        // aparelhos da biblioteca do UsbDk
    const char* falhaVhci;  // falha do controlador virtual
    std::string aviso;      // o que o técnico vê
  } casos[] = {
      {"fora da lista do UsbDk", R"({"aparelhos": [{"vid": "046d", "pid": "c31c", "instancia": "1-2"}]})", "",
       "aparelho nao encontrado (foi desplugado?)"},
      {"dois iguais sem série",
       R"({"aparelhos": [{"vid": "1209", "pid": "0001", "instancia": "1-5"}, {"vid": "1209", "pid": "0001", "instancia": "1-6"}]})",
       "", "ha mais de um aparelho igual sem numero de serie; deixe so um plugado"},
      {"VHCI ausente", R"({"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001"}]})", "sem_vhci",
       "o driver do técnico (usbip-win2) não está carregado neste PC: rode o instalador do técnico e reinicie o computador"},
  };
  Juntar();
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ConfigurarSim(c.sim);
    FalhaVhci(c.falhaVhci);
    auto avisos = tec->estado().AvisoNum;
    ASSERT_TRUE(tec->ag->Conectar(cli->cfg->ID, kAparelho));
    EXPECT_TRUE(esperarQue([&] { return tec->estado().Aviso.find(c.aviso) != std::string::npos; }))
        << tec->estado().Aviso;
    // Um aviso só: o do motivo (nada de "usbip-win2 recusou" de uma sessão que já acabou).
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(tec->estado().AvisoNum, avisos + 1) << tec->estado().Aviso;
    // A sessão termina dos dois lados (falha ou desconectar), e nada fica capturado ou plugado.
    EXPECT_TRUE(esperarQue([&] { return tec->ag->SessoesAtivas() == 0 && cli->ag->SessoesAtivas() == 0; }));
    EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
    EXPECT_FALSE(fs::exists(vhciDir + "/porta-1"));
  }
}

TEST_F(SessoesE2E, PararDuranteCapturaDeDozeSegundos) {
  CapturaLog log;
  ConfigurarSim(R"({"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001", "captura_segundos": 12}]})");
  Juntar();
  ASSERT_TRUE(tec->ag->Conectar(cli->cfg->ID, kAparelho));
  ASSERT_TRUE(esperarQue([&] { return cli->ag->SessoesAtivas() == 1; }));
  ASSERT_TRUE(tec->ag->Desconectar(cli->cfg->ID, kAparelho));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("aviso: Aparelho simulado ainda iniciando; sera devolvido ao terminar"); }, 20s));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("sessao encerrada durante o inicio: devolvendo"); }, 20s));
  EXPECT_TRUE(esperarQue([&] { return contador("devolucoes") == 1 && contador("capturados") == 0; }));
  EXPECT_FALSE(log.Tem("nao foi possivel compartilhar"));  // "falha" não é mandada
}

TEST_F(SessoesE2E, PararDuranteOAttach) {
  CapturaLog log;
  FalhaVhci("lento=2");
  Juntar();
  ASSERT_TRUE(tec->ag->Conectar(cli->cfg->ID, kAparelho));
  // O controlador já importou o aparelho; a ferramenta ainda não voltou.
  ASSERT_TRUE(esperarQue([&] { return Plugado().contains("aparelho"); }));
  ASSERT_TRUE(tec->ag->Desconectar(cli->cfg->ID, kAparelho));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("desplugado deste PC"); }));
  // Quando a ferramenta volta, o aparelho recém-plugado é desplugado na hora.
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
  EXPECT_FALSE(log.Tem("plugado na porta virtual"));
  EXPECT_FALSE(log.Tem("nao foi possivel plugar"));
}

TEST_F(SessoesE2E, ConexaoLocalDeOutroProcessoRecusada) {
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  // Este processo de teste não é o controlador virtual: a conexão dele é recusada.
  auto c = base::DiscarTCP("127.0.0.1", static_cast<uint16_t>(Plugado()["alvo"]));
  ASSERT_TRUE(c);
  std::vector<uint8_t> b(1);
  EXPECT_FALSE((*c)->Read(b));
  EXPECT_TRUE(log.Tem("conexao local RECUSADA no aparelho " +
                      std::regex_replace(kAparelho, std::regex("\\\\"), "\\\\") + " \\(pid " +
                      std::to_string(getpid()) + ", <nil>\\)"));
  // O canal do controlador continua servindo.
  EXPECT_EQ(pedir(*u, {.ep = 2, .in = true, .tamanho = 64}).status, 0);
}

TEST_F(SessoesE2E, Reconciliacao) {
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  auto sessao = [&] {
    // O id da sessão, pelo log do cliente ("compartilhando X (sessao abcdefgh…)").
    std::lock_guard t(log.mu);
    for (auto& l : log.linhas) {
      std::smatch m;
      if (std::regex_search(l, m, std::regex("\\(sessao (\\w+)…\\)"))) return m[1].str();
    }
    return std::string();
  }();
  ASSERT_FALSE(sessao.empty());
  // Igual à local: nada muda (a chave do mapa é o id inteiro; o log tem 8 caracteres).
  cli->sessoes->reconciliarSessoes({});
  EXPECT_TRUE(esperarQue([&] { return log.Tem("expirou durante a queda: devolvendo o aparelho"); }));
  EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
  // Uma sessão que este PC não conhece: pede o fim ao servidor.
  tec->sessoes->reconciliarSessoes({"sessao-desconhecida-1"});
  EXPECT_TRUE(esperarQue([&] { return log.Tem("sessao sessao-d… nao existe mais neste PC: pedindo o fim"); }));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("expirou durante a queda: desplugando"); }));
}

TEST_F(SessoesE2E, ReconciliacaoComAListaIgualNaoMexe) {
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  // Reconectar o controle faz o servidor mandar a mesma lista de sessões na aceitação.
  cli->ag->Reconectar();
  tec->ag->Reconectar();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(esperarQue([&] { return cli->estado().Conectado && tec->estado().Conectado; }));
  EXPECT_FALSE(log.Tem("expirou durante a queda"));
  EXPECT_FALSE(log.Tem("nao existe mais neste PC"));
  EXPECT_EQ(pedir(*u, {.ep = 2, .in = true, .tamanho = 64}).status, 0);
}

TEST_F(SessoesE2E, PararTudoSemServidorPorTempoDemais) {
  CapturaLog log;
  Juntar(1s);
  auto u = Usar();
  ASSERT_TRUE(u);
  srv.reset();
  EXPECT_TRUE(esperarQue([&] { return log.Conta("sem servidor por mais de 1s: encerrando as sessoes USB") >= 2; }));
  EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
  EXPECT_EQ(tec->ag->SessoesAtivas(), 0);
  EXPECT_EQ(cli->ag->SessoesAtivas(), 0);
}

// O desplugar do kernel espera o pedido que está no aparelho: com o túnel morto ele só volta quando
// a conexão local fecha. Este controlador faz o mesmo (até 20 s) antes de desplugar de fato.
class DesplugarQueEspera final : public agente::ControladorVirtual {
 public:
  explicit DesplugarQueEspera(std::shared_ptr<base::Disparo> solta)
      : dentro_(agente::ControladorUsbipWin2(KELVARA_VHCI_SIM, false)), solta_(std::move(solta)) {}
  std::string Caminho() const override { return dentro_->Caminho(); }
  base::Resultado<int> Plugar(uint16_t porta, const std::string& d) override { return dentro_->Plugar(porta, d); }
  void Desplugar(int p) override {
    esperou = solta_->Esperar({}, base::Relogio::now() + 20s);
    dentro_->Desplugar(p);
  }
  base::Resultado<int64_t> pidDaConexao(base::Conexao& c) override { return dentro_->pidDaConexao(c); }
  bool DonoAceito(int64_t pid) override { return dentro_->DonoAceito(pid); }
  std::atomic<bool> esperou{false};

 private:
  std::unique_ptr<agente::ControladorVirtual> dentro_;
  std::shared_ptr<base::Disparo> solta_;
};

TEST_F(SessoesE2E, FimDaSessaoComOTunelMortoSoltaAPortaNaHora) {
  CapturaLog log;
  auto solta = std::make_shared<base::Disparo>();
  auto os = opcoesTecnico();
  auto vhci = std::make_unique<DesplugarQueEspera>(solta);
  auto* controlador = vhci.get();
  os.vhci = std::move(vhci);
  tec = std::make_unique<PC>("tecnico", "", fixado, "", std::move(os), 1s);
  ASSERT_TRUE(tec->ag->Entrar(url(), "tec@exemplo.com", "senha-forte-123", chave));
  ASSERT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->estado().Conta; }));
  cli = std::make_unique<PC>("cliente", url(), fixado, sysfs.Raiz(), opcoesCliente(), 1s);
  ASSERT_TRUE(cli->ag->DefinirCodigo(tec->estado().Conta->CodigoCliente));
  ASSERT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho); }));
  auto u = Usar();
  ASSERT_TRUE(u);
  ASSERT_EQ(pedir(*u, {.ep = 2, .in = true, .tamanho = 64}).status, 0);
  // Um IN sem OUT fica no aparelho; o servidor some: o túnel não volta e a sessão termina pela graça.
  ASSERT_TRUE(u->Submeter({.ep = 1, .in = true, .tamanho = 64 * 1024}));
  std::jthread leitor([&] {
    while (u->Receber(base::Relogio::now() + 60s)) {
    }
    solta->Disparar();
  });
  srv.reset();
  EXPECT_TRUE(esperarQue([&] { return log.Tem("desplugado deste PC"); }, 30s));
  // O canal fechou antes do desplugar, sem esperar a tolerância do fluxo (60 s).
  EXPECT_TRUE(controlador->esperou);
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
}

// O servidor morto com SIGKILL no meio de um eco de 64 MiB e subido de novo na mesma porta, com a mesma
// pasta de dados: a sessão volta com ele (os PCs a recebem no olá e os túneis retomam), nenhum byte se
// perde e nenhum lado vê o fim da sessão.
TEST_F(SessoesE2E, ServidorMortoNoMeioDoEcoVoltaComASessao) {
  srv.reset();
  auto dados = (pasta.p / "dados-processo").string();
  SubirProcesso(dados, "0");
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  EcoComQueda(*u, 7, [&] {
    std::string p = processo->porta;
    MatarProcesso(SIGKILL);
    std::this_thread::sleep_for(500ms);
    SubirProcesso(dados, p);
  });
  EXPECT_EQ(contador("capturados"), 1);
}

namespace {

// Uma porta livre em 127.0.0.1 agora (o HAProxy escuta nela logo depois).
uint16_t portaLivre() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Um processo filho morto (SIGKILL por padrão) quando o objeto morre.
struct Filho {
  pid_t pid = -1;
  std::optional<bench::ServidorIniciado> servidor;
  ~Filho() { Matar(SIGTERM); }
  void Matar(int sinal = SIGKILL) {
    pid_t p = servidor ? servidor->pid : pid;
    if (p <= 0) return;
    kill(p, sinal);
    waitpid(p, nullptr, 0);
    if (servidor && servidor->escoar.joinable()) servidor->escoar.join();
    servidor.reset();
    pid = -1;
  }
};

}  // namespace

// Dois nós num PostgreSQL atrás do HAProxy (TCP direto: o certificado comum chega aos PCs sem mudar). O
// técnico entra pelo primeiro nó (o líder) e a cliente pelo segundo, que passa tudo ao líder. No meio de
// um eco de 64 MiB o líder morre com SIGKILL: o segundo assume com as sessões do banco, os PCs voltam pelo
// HAProxy e nenhum byte se perde, nenhum lado vê o fim da sessão.
TEST_F(SessoesE2E, ClusterLiderMortoNoMeioDoEcoSegueNoOutroNo) {
  const char* pg = std::getenv("KELVARA_TESTE_POSTGRES");
  if (!pg) GTEST_SKIP() << "precisa de um PostgreSQL (cluster.sessao no CTest)";
  srv.reset();
  // O certificado comum e o segredo dos nós.
  cripto::OpcoesCertificado oc;
  oc.nome = "kelvara-servidor";
  oc.nomes = {"localhost", "127.0.0.1"};
  auto cert = cripto::GerarCertificado(oc);
  ASSERT_TRUE(cert);
  auto crt = (pasta.p / "cluster.crt").string(), key = (pasta.p / "cluster.chave").string(),
       seg = (pasta.p / "cluster.segredo").string();
  std::ofstream(crt) << cert->pem;
  std::ofstream(key) << cert->chavePem;
  std::ofstream(seg) << "segredo-comum-dos-nos-do-teste\n";
  fs::permissions(seg, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  auto subir = [&](Filho& f, const std::string& nome) {
    std::vector<std::string> extra{"--banco", std::string(pg) + "postgres", "--cert", crt, "--chave", key,
                                   "--cluster-chave-arquivo", seg};
    f.servidor.emplace(bench::IniciarServidor(KELVARA_SERVIDOR_EXE, "0", (pasta.p / nome).string(), extra));
  };
  Filho a, b;
  subir(a, "no-a");
  ASSERT_FALSE(a.servidor->porta.empty()) << a.servidor->lido;
  ASSERT_NE(a.servidor->lido.find("assumiu a lideranca"), std::string::npos) << a.servidor->lido;
  subir(b, "no-b");
  ASSERT_FALSE(b.servidor->porta.empty()) << b.servidor->lido;
  fixado = a.servidor->fixado;
  ASSERT_EQ(b.servidor->fixado, fixado);
  chave = "bench-chave-123";

  // O técnico prefere o nó A e a cliente o B; cada um cai no outro quando o seu some.
  uint16_t portaTec = portaLivre(), portaCli = portaLivre();
  auto cfg = (pasta.p / "haproxy.cfg").string();
  std::ofstream(cfg) << fmt::format(R"(global
  maxconn 1000
defaults
  mode tcp
  timeout connect 1s
  timeout client 5m
  timeout server 5m
  retries 5
  option redispatch
frontend tecnico
  bind 127.0.0.1:{0}
  default_backend tecnico
frontend cliente
  bind 127.0.0.1:{1}
  default_backend cliente
backend tecnico
  server a 127.0.0.1:{2} check inter 200ms fall 1 rise 2
  server b 127.0.0.1:{3} check inter 200ms fall 1 rise 2 backup
backend cliente
  server b 127.0.0.1:{3} check inter 200ms fall 1 rise 2
  server a 127.0.0.1:{2} check inter 200ms fall 1 rise 2 backup
)",
                                     portaTec, portaCli, a.servidor->porta, b.servidor->porta);
  Filho haproxy;
  {
    std::string exe = "/usr/sbin/haproxy", f = "-f", db = "-db";
    char* argv[] = {exe.data(), f.data(), cfg.data(), db.data(), nullptr};
    ASSERT_EQ(posix_spawn(&haproxy.pid, argv[0], nullptr, nullptr, argv, environ), 0) << "haproxy não instalado?";
  }
  ASSERT_TRUE(esperarQue([&] { return base::DiscarTCP("127.0.0.1", portaCli).has_value(); }, 10s));

  porta = portaTec;
  tec = std::make_unique<PC>("tecnico", "", fixado, "", opcoesTecnico(), 75s);
  ASSERT_TRUE(tec->ag->Entrar(url(), "tec@exemplo.com", "senha-forte-123", chave));
  ASSERT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->estado().Conta; }));
  porta = portaCli;
  cli = std::make_unique<PC>("cliente", url(), fixado, sysfs.Raiz(), opcoesCliente(), 75s);
  ASSERT_TRUE(cli->ag->DefinirCodigo(tec->estado().Conta->CodigoCliente));
  ASSERT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho); }, 30s));
  auto u = Usar();
  ASSERT_TRUE(u);
  EcoComQueda(*u, 11, [&] { a.Matar(SIGKILL); });
  // Os dois PCs seguem vendo um ao outro, agora pelo nó B.
  EXPECT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->ve(cli->cfg->ID, kAparelho); }, 30s));
}
