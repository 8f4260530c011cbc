// O caminho inteiro das sessões USB para os testes de ponta a ponta: o aparelho do cliente capturado pela
// biblioteca simulada do UsbDk, o técnico com o controlador virtual simulado, os dois agentes no processo do
// teste e o servidor de verdade (no processo ou à parte); o eco de 64 MiB pelo aparelho.
#pragma once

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
inline long contador(const char* n) { return sim<FnSimContador>("KelvaraSim_Contador")(n); }
inline simusb::AparelhoSimulado& simulado(int i) {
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
  // Do fim da última queda de EcoComQueda até o primeiro bloco que voltou depois dela.
  std::chrono::nanoseconds retomada{};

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

inline clienteusbip::Resposta pedir(clienteusbip::Cliente& u, const clienteusbip::Pedido& p) {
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
inline void eco(clienteusbip::Cliente& u, size_t total, uint32_t semente, const std::function<void(size_t)>& progresso = {}) {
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

inline std::vector<std::string> diagnosticos(const fs::path& banco) {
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

inline void SessoesE2E::EcoComQueda(clienteusbip::Cliente& u, uint32_t semente, const std::function<void()>& queda) {
  CapturaLog log;
  auto portaVirtual = Plugado()["aparelho"];
  constexpr size_t total = 64 << 20, blocos = total / (64 * 1024);
  std::atomic<bool> disparar{false}, feito{false};
  std::atomic<std::chrono::steady_clock::time_point> fimQueda{};
  std::jthread t([&](std::stop_token st) {
    while (!disparar && !st.stop_requested()) std::this_thread::sleep_for(5ms);
    if (st.stop_requested()) return;
    queda();
    fimQueda = std::chrono::steady_clock::now();
    feito = true;
  });
  size_t depois = 0;
  eco(u, total, semente, [&](size_t n) {
    if (n == blocos / 4) disparar = true;  // um quarto já voltou
    if (feito && !depois) {
      depois = n;
      retomada = std::chrono::steady_clock::now() - fimQueda.load();
    }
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


