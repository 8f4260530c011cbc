// O agente dos dois lados (técnico e cliente) contra o servidor de retransmissão real.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agente/agente.h"
#include "esperar.h"
#include "agente/clientehttp.h"
#include "servidor/servidor.h"
#include "usbenum/sysfs_falso.h"
#include "usbenum/usbenum.h"

using namespace kelvara;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kChave = "chave-de-cadastro-teste";
const std::string kTeclado(usbenum::exemplo::IdTeclado), kComposto(usbenum::exemplo::IdComposto),
    kHub(usbenum::exemplo::IdHub), kArmazenamento(usbenum::exemplo::IdArmazenamento);

std::string pastaTemporaria() {
  char modelo[] = "/tmp/kelvara-e2e-XXXXXX";
  return mkdtemp(modelo);
}

using teste::esperarQue;

// Sessões USB de mentira que só contam as paradas gerais.
struct ContaParadas final : agente::SessoesUSB {
  std::atomic<int>& paradas;
  explicit ContaParadas(std::atomic<int>& p) : paradas(p) {}
  void comecarCompartilhamento(const std::string&, const std::string&) override {}
  void pararCompartilhamento(const std::string&) override {}
  void atenderTunel(const std::string&, int64_t) override {}
  void comecarUso(const std::string&, const std::string&, const std::string&) override {}
  void pararUso(const std::string&) override {}
  void reconciliarSessoes(const std::vector<std::string>&) override {}
  void PararTudo() override { paradas++; }
  int Ativas() override { return 0; }
  std::vector<protocolo::Dispositivo> Compartilhados() override { return {}; }
};

struct PC {
  std::string pasta = pastaTemporaria();
  std::shared_ptr<agente::Config> cfg;
  std::atomic<int> paradas{0};
  std::atomic<int> notificacoes{0};
  std::unique_ptr<agente::Agente> ag;
  std::stop_source parar;
  std::jthread tarefa;

  PC(const char* papel, const std::string& servidor, const std::string& fixado, const std::string& raizSys) {
    cfg = *agente::CarregarConfig(pasta + "/Kelvara/" + papel + ".json");
    cfg->Papel = papel;
    cfg->Modo = "app";
    cfg->Servidor = servidor;
    cfg->Nome = std::string("PC ") + papel;
    agente::OpcoesAgente o;
    o.primeiraEspera = 50ms;
    o.esperaMaxima = 200ms;
    o.graca = 700ms;
    o.intervaloVarredura = 100ms;
    o.pausaEncerrar = 10ms;
    o.fixado = fixado;
    if (raizSys.empty()) o.listar = [] { return base::Resultado<std::vector<protocolo::Dispositivo>>({}); };
    else o.listar = [raizSys] { return usbenum::ListarEm(raizSys); };
    ag = std::make_unique<agente::Agente>(cfg, std::make_unique<ContaParadas>(paradas), o);
    ag->AoMudar = [this](const agente::Estado&) { notificacoes++; };
    tarefa = std::jthread([this] { ag->Executar(parar.get_token()); });
  }
  ~PC() {
    parar.request_stop();
    tarefa.join();
    ag.reset();
    fs::remove_all(pasta);
  }
  agente::Estado estado() { return ag->Estado(); }
  // O nó de outro PC como o servidor o mostra a este.
  std::optional<protocolo::No> no(const std::string& id) {
    for (auto& n : estado().Nos)
      if (n.ID == id) return n;
    return std::nullopt;
  }
  bool ve(const std::string& id, const std::string& dispositivo) {
    auto n = no(id);
    if (!n) return false;
    for (const auto& d : n->Dispositivos)
      if (d.ID == dispositivo) return true;
    return false;
  }
};

class AgenteServidor : public ::testing::Test {
 protected:
  std::string pasta = pastaTemporaria();
  std::unique_ptr<servidor::Servidor> srv;
  uint16_t porta = 0;
  usbenum::SysfsFalso sysfs;

  void SetUp() override {
    usbenum::MontarTecladoCompostoHubArmazenamento(sysfs);
    Subir();
  }
  void TearDown() override {
    srv.reset();
    fs::remove_all(pasta);
  }
  void Subir() {
    servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    o.porta = porta;
    o.dados = pasta + "/dados";
    o.chaveCadastro = kChave;
    o.tarefas = 2;
    auto s = servidor::Servidor::Iniciar(o);
    ASSERT_TRUE(s) << s.error().Texto();
    srv = std::move(*s);
    porta = srv->Porta();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(porta) + "/ws"; }

  // Técnico com conta nova e conectado; devolve o código de atendimento.
  std::string tecnicoConectado(PC& tec) {
    auto s = tec.ag->Entrar(url(), "tec@exemplo.com", "senha-forte-123", kChave);
    EXPECT_TRUE(s) << s.error().Texto();
    EXPECT_TRUE(esperarQue([&] { return tec.estado().Conectado; }));
    auto e = tec.estado();
    EXPECT_TRUE(e.Conta.has_value());
    return e.Conta ? e.Conta->CodigoCliente : "";
  }
};

std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST_F(AgenteServidor, TecnicoEClienteSeVeemEBloqueiosValem) {
  PC tec("tecnico", "", srv->Fixado(), "");
  std::string codigo = tecnicoConectado(tec);
  ASSERT_FALSE(codigo.empty());
  EXPECT_EQ(tec.cfg->Atual().servidor, url());

  PC cli("cliente", url(), srv->Fixado(), sysfs.Raiz());
  ASSERT_TRUE(cli.ag->DefinirCodigo("  " + minusculas(codigo) + " "));
  ASSERT_TRUE(esperarQue([&] { return cli.estado().Conectado; })) << cli.estado().Erro;

  // O cliente vê os próprios dispositivos como a varredura os achou: teclado bloqueado, sem hub.
  auto meus = cli.no(cli.cfg->ID)->Dispositivos;
  ASSERT_EQ(meus.size(), 3u);
  for (const auto& d : meus) {
    EXPECT_NE(d.Classe, "USB Hub");
    EXPECT_EQ(d.Bloqueado, d.ID == kTeclado) << d.ID;
  }
  // Cada um vê o outro online; o bloqueado não chega ao técnico.
  ASSERT_TRUE(esperarQue([&] { return cli.no(tec.cfg->ID) && cli.no(tec.cfg->ID)->Online; }));
  ASSERT_TRUE(esperarQue([&] { return tec.ve(cli.cfg->ID, kArmazenamento); }));
  EXPECT_TRUE(tec.no(cli.cfg->ID)->Online);
  EXPECT_TRUE(tec.ve(cli.cfg->ID, kComposto));
  EXPECT_FALSE(tec.ve(cli.cfg->ID, kTeclado));
  EXPECT_FALSE(tec.ve(cli.cfg->ID, kHub));

  // Liberar o teclado grava false e publica na hora; bloquear o pendrive o esconde do técnico.
  ASSERT_TRUE(cli.ag->Bloquear(kTeclado, false));
  EXPECT_EQ(cli.cfg->bloqueio(kTeclado), std::make_pair(false, true));
  EXPECT_TRUE(esperarQue([&] { return tec.ve(cli.cfg->ID, kTeclado); }));
  ASSERT_TRUE(cli.ag->Bloquear(kArmazenamento, true));
  EXPECT_TRUE(esperarQue([&] { return !tec.ve(cli.cfg->ID, kArmazenamento); }));

  // Renomear reconecta e o técnico vê o nome novo.
  ASSERT_TRUE(cli.cfg->Renomear("Balcão da loja"));
  cli.ag->Reconectar();
  EXPECT_TRUE(esperarQue([&] { return tec.no(cli.cfg->ID) && tec.no(cli.cfg->ID)->Nome == "Balcão da loja"; }));

  // Sair: /api/sair com o token antigo, que deixa de valer, e volta a pedir credencial.
  std::string tokenAntigo = tec.cfg->Atual().credencial;
  tec.ag->Sair();
  EXPECT_TRUE(esperarQue([&] { return tec.estado().PrecisaCredencial && !tec.estado().Conectado; }));
  EXPECT_EQ(tec.cfg->Atual().credencial, "");
  agente::Cliente http(15s, srv->Fixado());
  auto ws = http.DiscarWS(url(), 10s);
  ASSERT_TRUE(ws);
  agente::ConexaoControle ctl(std::move(*ws));
  ASSERT_TRUE(ctl.Enviar({.Tipo = "ola",
                          .Ola = protocolo::Ola{.ID = tec.cfg->ID, .Nome = "x", .Papel = "tecnico", .Modo = "app",
                                                .Credencial = tokenAntigo, .Versao = 5}}));
  auto resp = ctl.Receber();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Tipo, "erro");
  EXPECT_EQ(resp->Codigo, "credencial_invalida");
}

TEST_F(AgenteServidor, CodigoErradoUmaTentativaSo) {
  PC cli("cliente", url(), srv->Fixado(), sysfs.Raiz());
  ASSERT_TRUE(esperarQue([&] { return cli.estado().PrecisaCredencial; }));
  EXPECT_EQ(cli.estado().Erro, "");
  ASSERT_TRUE(cli.ag->DefinirCodigo("ZZZZ-ZZZZ"));
  ASSERT_TRUE(esperarQue([&] { return cli.estado().PrecisaCredencial && !cli.estado().Erro.empty(); }));
  // A primeira varredura dos aparelhos também notifica e, com a máquina carregada, pode vir depois do erro:
  // espera 300 ms sem notificação nenhuma (com novas tentativas a cada 50 ms, isso nunca aconteceria).
  ASSERT_TRUE(esperarQue([&] {
    int antes = cli.notificacoes.load();
    std::this_thread::sleep_for(300ms);
    return cli.notificacoes.load() == antes;
  }));
  int depois = cli.notificacoes.load();
  // Com esperas de 50 ms, uma nova tentativa já teria acontecido (e notificado) várias vezes.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cli.notificacoes.load(), depois);
  EXPECT_FALSE(cli.estado().Conectado);
}

TEST_F(AgenteServidor, ServidorCaiEVoltaEAGracaParaTudoUmaVez) {
  PC tec("tecnico", "", srv->Fixado(), "");
  std::string codigo = tecnicoConectado(tec);
  PC cli("cliente", url(), srv->Fixado(), sysfs.Raiz());
  ASSERT_TRUE(cli.ag->DefinirCodigo(codigo));
  ASSERT_TRUE(esperarQue([&] { return cli.estado().Conectado; }));
  // O código foi trocado por um token emitido pelo servidor, já gravado.
  ASSERT_TRUE(esperarQue([&] { return cli.cfg->Atual().credencial != codigo; }));

  std::string fixado = srv->Fixado();
  srv.reset();
  ASSERT_TRUE(esperarQue([&] { return cli.estado().Erro == "servidor inacessível"; }));
  EXPECT_FALSE(cli.estado().Conectado);
  // A graça (700 ms aqui) vence uma vez só, por mais tentativas que falhem.
  ASSERT_TRUE(esperarQue([&] { return cli.paradas.load() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cli.paradas.load(), 1);

  Subir();
  ASSERT_EQ(srv->Fixado(), fixado);  // o certificado gerado fica na pasta de dados
  ASSERT_TRUE(esperarQue([&] { return cli.estado().Conectado && tec.estado().Conectado; }));
  EXPECT_EQ(cli.estado().Erro, "");
  // A lista de dispositivos foi mandada de novo depois da reconexão.
  EXPECT_TRUE(esperarQue([&] { return tec.ve(cli.cfg->ID, kArmazenamento); }));
}
