// O servidor visto pelo programa: o cliente HTTPS/WebSocket fixado do agente, TLS de verdade em 127.0.0.1.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "agente/clientehttp.h"
#include "base/aleatorio.h"
#include "protocolo/protocolo.h"
#include "retomavel/fluxo.h"
#include "bench/servidor_processo.h"
#include "servidor/banco.h"
#include "servidor/segredos.h"
#include "servidor/servidor.h"
#include "testes/esperar.h"

using namespace kelvara;
using namespace std::chrono_literals;
using protocolo::Mensagem;
namespace fs = std::filesystem;

namespace {

constexpr const char* chaveCadastro = "chave-de-cadastro-do-teste";

std::string pastaTemporaria() {
  std::string modelo = (fs::temp_directory_path() / "kelvara-servidor-XXXXXX").string();
  return mkdtemp(modelo.data());
}

void gravar(const fs::path& p, const std::string& dados) {
  std::ofstream f(p, std::ios::binary);
  f << dados;
}

using Controle = std::unique_ptr<agente::ConexaoControle>;

std::string NovoId() { return *base::HexAleatorio(16); }

// Com KELVARA_TESTE_POSTGRES (a URL de um PostgreSQL de teste terminada em "/", sem o nome do banco),
// cada servidor de teste usa um banco novo nele em vez do arquivo SQLite.
std::string bancoDoTeste() {
  const char* base = std::getenv("KELVARA_TESTE_POSTGRES");
  if (!base || !*base) return "";
  std::string nome = "kelvara_" + *base::HexAleatorio(8);
  PGconn* c = PQconnectdb((std::string(base) + "postgres").c_str());
  PGresult* r = PQexec(c, ("CREATE DATABASE " + nome).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) ADD_FAILURE() << "criar o banco de teste: " << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  return std::string(base) + nome;
}

class Contrato : public ::testing::Test {
 protected:
  void SetUp() override { Subir(chaveCadastro, true); }

  // `porta` diferente de 0: reinício na mesma porta e na mesma pasta de dados.
  void Subir(const std::string& chave, bool comAtualizacoes, uint16_t porta = 0) {
    if (!porta) {
      pasta = pastaTemporaria();
      urlBanco = bancoDoTeste();
    }
    servidor::Opcoes o;
    o.banco = urlBanco;
    o.endereco = "127.0.0.1";
    o.porta = porta;
    o.dados = pasta + "/dados";
    o.chaveCadastro = chave;
    o.tarefas = 2;
    o.handshakes = handshakes;
    o.metricas = "0";
    o.chaveCluster = chaveCluster;
    o.proxyDe = proxyDe;
    if (comAtualizacoes) {
      o.atualizacoes = pasta + "/atualizacoes";
      fs::create_directories(o.atualizacoes);
    }
    auto s = servidor::Servidor::Iniciar(o);
    ASSERT_TRUE(s) << s.error().Texto();
    srv = std::move(*s);
    ASSERT_EQ(srv->Fixado().size(), 64u);
    base = "https://127.0.0.1:" + std::to_string(srv->Porta());
    wss = "wss://127.0.0.1:" + std::to_string(srv->Porta());
  }

  void TearDown() override {
    srv.reset();
    if (!pasta.empty()) fs::remove_all(pasta);
  }

  // O banco do servidor deste teste: o arquivo SQLite da pasta ou o banco PostgreSQL criado para ele.
  std::string Destino() const { return urlBanco.empty() ? pasta + "/dados/kelvara.db" : urlBanco; }

  // Comandos SQL direto no banco do teste (com o servidor parado).
  void SQL(const std::string& cmd) const {
    if (urlBanco.empty()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(Destino().c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, cmd.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
      return;
    }
    PGconn* c = PQconnectdb(urlBanco.c_str());
    PGresult* r = PQexec(c, cmd.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }

  agente::Cliente Cliente() const { return agente::Cliente(15s, srv->Fixado()); }

  // `em`: a base de outro servidor (vazio: a deste).
  protocolo::RespostaLogin Api(const std::string& caminho, const protocolo::PedidoLogin& p, const std::string& em = "") {
    auto r = Cliente().Post((em.empty() ? base : em) + caminho, protocolo::Codificar(p), "application/json");
    EXPECT_TRUE(r) << r.error().Texto();
    if (!r) return {};
    auto d = protocolo::DecodificarRespostaLogin(r->corpo);
    EXPECT_TRUE(d) << r->corpo;
    return d ? *d : protocolo::RespostaLogin{};
  }

  // Cria a conta e devolve o login.
  protocolo::RespostaLogin Cadastrar(const std::string& email) {
    auto r = Api("/api/cadastrar", {email, "senha-boa-123", chaveCadastro});
    EXPECT_EQ(r.Erro, "");
    EXPECT_FALSE(r.Token.empty());
    return r;
  }

  // Abre o controle e manda o olá; não lê a resposta.
  Controle Abrir(const protocolo::Ola& ola) {
    auto ws = Cliente().DiscarWS(wss + "/ws", 10s);
    EXPECT_TRUE(ws) << ws.error().Texto();
    if (!ws) return nullptr;
    auto c = std::make_unique<agente::ConexaoControle>(std::move(*ws));
    Mensagem m;
    m.Tipo = "ola";
    m.Ola = ola;
    EXPECT_TRUE(c->Enviar(m));
    return c;
  }

  static protocolo::Ola Ola(const std::string& id, const std::string& nome, const char* papel, const std::string& cred) {
    return {id, nome, papel, "app", cred, protocolo::VersaoProtocolo};
  }

  // Lê até chegar uma mensagem do tipo (e que satisfaça `cond`), em até 10 s.
  static Mensagem Esperar(agente::ConexaoControle& c, const std::string& tipo,
                          const std::function<bool(const Mensagem&)>& cond = {}, std::vector<Mensagem>* vistas = nullptr) {
    c.WS().DefinirPrazoLeitura(base::Relogio::now() + 10s);
    for (;;) {
      auto m = c.Receber();
      if (!m) {
        ADD_FAILURE() << "esperando " << tipo << ": " << m.error().Texto();
        return {};
      }
      if (vistas) vistas->push_back(*m);
      if (m->Tipo == tipo && (!cond || cond(*m))) return *m;
    }
  }

  // Conecta e espera a aceitação.
  Controle Entrar(const protocolo::Ola& ola, Mensagem* aceite = nullptr) {
    auto c = Abrir(ola);
    if (!c) return nullptr;
    c->WS().DefinirPrazoLeitura(base::Relogio::now() + 10s);
    auto m = c->Receber();
    EXPECT_TRUE(m) << (m ? "" : m.error().Texto());
    if (!m) return nullptr;
    EXPECT_NE(m->Tipo, "erro") << m->Codigo << ": " << m->Texto;
    if (aceite) *aceite = *m;
    return c;
  }

  // A primeira resposta de um olá que deve ser recusado.
  Mensagem Recusa(const protocolo::Ola& ola) {
    auto c = Abrir(ola);
    if (!c) return {};
    c->WS().DefinirPrazoLeitura(base::Relogio::now() + 10s);
    auto m = c->Receber();
    EXPECT_TRUE(m);
    return m ? *m : Mensagem{};
  }

  static Mensagem Dispositivos(std::vector<protocolo::Dispositivo> d) {
    Mensagem m;
    m.Tipo = "dispositivos";
    m.Dispositivos = std::move(d);
    return m;
  }

  static const protocolo::No* AcharNo(const Mensagem& m, const std::string& id) {
    for (const auto& n : m.Nos)
      if (n.ID == id) return &n;
    return nullptr;
  }

  std::unique_ptr<agente::ConexaoWS> Tunel(const std::string& sessao, int canal, const std::string& lado) {
    auto ws = Cliente().DiscarWS(wss + "/tunel?sessao=" + sessao + "&canal=" + std::to_string(canal) + "&lado=" + lado, 10s);
    EXPECT_TRUE(ws) << ws.error().Texto();
    if (!ws) return nullptr;
    (*ws)->DefinirLimiteLeitura(8 << 20);
    (*ws)->DefinirPrazoLeitura(base::Relogio::now() + 10s);
    return std::move(*ws);
  }

  static void Escrever(agente::ConexaoWS& ws, const std::string& dados) {
    ASSERT_TRUE(ws.Escrever(std::span(reinterpret_cast<const uint8_t*>(dados.data()), dados.size()), true));
  }
  static std::string Ler(agente::ConexaoWS& ws) {
    auto m = ws.Ler();
    EXPECT_TRUE(m) << m.error().Texto();
    if (!m) return "";
    EXPECT_TRUE(m->binaria);
    return m->dados;
  }

  int handshakes = 0;
  std::vector<std::string> proxyDe;
  std::string chaveCluster;  // não vazio: o servidor é um nó de cluster
  std::string pasta, urlBanco;
  std::unique_ptr<servidor::Servidor> srv;
  std::string base, wss;
};

class Admissao : public Contrato {
 protected:
  void SetUp() override {
    handshakes = 2;
    Contrato::SetUp();
  }
  // Só o TCP, sem mandar nada.
  int Tcp() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv->Porta());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
};

// Dois servidores no mesmo PostgreSQL, com o mesmo certificado (uma fixação serve aos dois).
class Cluster : public Contrato {
 protected:
  void SetUp() override {
    if (!std::getenv("KELVARA_TESTE_POSTGRES")) GTEST_SKIP() << "precisa de um PostgreSQL (cluster.* no CTest)";
    chaveCluster = "segredo-comum-dos-nos-do-teste";
    Contrato::SetUp();
    SubirSegundo();
  }
  // O segundo nó, no mesmo banco e com o mesmo certificado.
  void SubirSegundo() {
    servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    o.porta = 0;
    o.dados = pasta + "/dados2";
    o.cert = pasta + "/dados/servidor.crt";
    o.chave = pasta + "/dados/servidor.chave";
    o.banco = urlBanco;
    o.chaveCadastro = chaveCadastro;
    o.chaveCluster = chaveCluster;
    o.tarefas = 2;
    auto s = servidor::Servidor::Iniciar(o);
    ASSERT_TRUE(s) << s.error().Texto();
    srv2 = std::move(*s);
    ASSERT_EQ(srv2->Fixado(), srv->Fixado());
    base2 = "https://127.0.0.1:" + std::to_string(srv2->Porta());
    wss2 = "wss://127.0.0.1:" + std::to_string(srv2->Porta());
  }
  // Entra pelo segundo nó.
  Controle Entrar2(const protocolo::Ola& ola, Mensagem* aceite = nullptr) {
    std::swap(wss, wss2);
    auto c = Entrar(ola, aceite);
    std::swap(wss, wss2);
    return c;
  }
  void TearDown() override {
    srv2.reset();
    Contrato::TearDown();
  }
  std::unique_ptr<servidor::Servidor> srv2;
  std::string base2, wss2;
};

// Uma conta com um técnico e um cliente conectados; o cliente publica um aparelho livre e um bloqueado.
struct Atendimento {
  std::string tecId = NovoId(), cliId = NovoId();
  protocolo::RespostaLogin login;
  Controle tec, cli;
  std::string tokenCliente;
};

class Sessoes : public Contrato {
 protected:
  Atendimento Montar(const std::string& email) {
    Atendimento a;
    a.login = Cadastrar(email);
    a.tec = Entrar(Ola(a.tecId, "PC do técnico", "tecnico", a.login.Token));
    Mensagem aceite;
    a.cli = Entrar(Ola(a.cliId, "PC da cliente", "cliente", a.login.Conta.CodigoCliente), &aceite);
    a.tokenCliente = aceite.Token;
    EXPECT_TRUE(a.cli->Enviar(Dispositivos({{"USB\\VID_1234&PID_5678\\A1", "Leitor", "", "", "1234", "5678", "x"},
                                            {"USB\\VID_046D&PID_C077\\B2", "Mouse", "", "Entrada", "046D", "C077", "y", true}})));
    Esperar(*a.tec, "estado", [&](const Mensagem& m) {
      auto* n = AcharNo(m, a.cliId);
      return n && n->Online && n->Dispositivos.size() == 1;
    });
    return a;
  }

  // "conectar" do técnico: devolve a sessão de "sessao", conferindo o "compartilhar" do cliente.
  std::string Conectar(Atendimento& a, const std::string& disp = "USB\\VID_1234&PID_5678\\A1") {
    Mensagem m;
    m.Tipo = "conectar";
    m.No = a.cliId;
    m.Dispositivo = disp;
    EXPECT_TRUE(a.tec->Enviar(m));
    auto sess = Esperar(*a.tec, "sessao");
    EXPECT_EQ(sess.No, a.cliId);
    EXPECT_EQ(sess.Dispositivo, disp);
    EXPECT_TRUE(std::regex_match(sess.Sessao, std::regex("[0-9a-f]{32}"))) << sess.Sessao;
    auto comp = Esperar(*a.cli, "compartilhar");
    EXPECT_EQ(comp.Sessao, sess.Sessao);
    EXPECT_EQ(comp.Dispositivo, disp);
    EXPECT_EQ(comp.Tecnico, a.tecId);
    return sess.Sessao;
  }
};

}  // namespace

// ------------------------------------------------------------------ contas

TEST_F(Contrato, CadastroLoginSenhaErradaESaida) {
  // Sem a chave, ou com a chave errada, ninguém cria conta.
  EXPECT_EQ(Api("/api/cadastrar", {"tec@exemplo.com", "senha-boa-123", ""}).Erro, "chave de cadastro inválida");
  auto errada = Api("/api/cadastrar", {"tec@exemplo.com", "senha-boa-123", "chave-errada"});
  EXPECT_EQ(errada.Erro, "chave de cadastro inválida");
  EXPECT_EQ(errada.Token, "");
  EXPECT_NE(Api("/api/cadastrar", {"tec@exemplo.com", "curta", chaveCadastro}).Erro, "");

  auto criada = Api("/api/cadastrar", {"  Tec@Exemplo.com ", "senha-boa-123", chaveCadastro});
  ASSERT_EQ(criada.Erro, "");
  EXPECT_TRUE(std::regex_match(criada.Token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(criada.Conta.Email, "tec@exemplo.com");
  EXPECT_TRUE(std::regex_match(criada.Conta.CodigoCliente, std::regex("[A-Z]{4}-[A-Z]{4}")));
  EXPECT_EQ(Api("/api/cadastrar", {"tec@exemplo.com", "outra-senha-1", chaveCadastro}).Erro,
            "já existe uma conta com este e-mail");

  auto entrou = Api("/api/entrar", {"TEC@exemplo.com", "senha-boa-123", ""});
  ASSERT_EQ(entrou.Erro, "");
  EXPECT_NE(entrou.Token, criada.Token);
  EXPECT_EQ(entrou.Conta, criada.Conta);

  // Senha errada e e-mail desconhecido têm a mesma recusa, sem login.
  for (const auto& p : {protocolo::PedidoLogin{"tec@exemplo.com", "senha-ruim-123", ""},
                        protocolo::PedidoLogin{"ninguem@exemplo.com", "senha-boa-123", ""}}) {
    auto r = Api("/api/entrar", p);
    EXPECT_EQ(r.Erro, "e-mail ou senha incorretos") << p.Email;
    EXPECT_EQ(r.Token, "");
  }

  // O login vale no controle até a saída; depois é recusado.
  std::string id = NovoId();
  Mensagem aceite;
  auto c = Entrar(Ola(id, "PC", "tecnico", entrou.Token), &aceite);
  ASSERT_TRUE(c);
  ASSERT_TRUE(aceite.Conta);
  EXPECT_EQ(*aceite.Conta, criada.Conta);
  EXPECT_EQ(aceite.Token, "");
  auto saiu = Cliente().Post(base + "/api/sair", "null", "application/json", {{"Authorization", "Bearer " + entrou.Token}});
  ASSERT_TRUE(saiu);
  // A conexão aberta com aquele login é fechada.
  c->WS().DefinirPrazoLeitura(base::Relogio::now() + 10s);
  for (;;) {
    auto m = c->Receber();
    if (!m) break;
  }
  auto recusa = Recusa(Ola(id, "PC", "tecnico", entrou.Token));
  EXPECT_EQ(recusa.Tipo, "erro");
  EXPECT_EQ(recusa.Codigo, "credencial_invalida");
  EXPECT_NE(recusa.Texto, "");
  // O outro login da mesma conta continua valendo.
  EXPECT_TRUE(Entrar(Ola(id, "PC", "tecnico", criada.Token)));
}

TEST_F(Contrato, MuitasSenhasErradasBloqueiamOEmail) {
  Cadastrar("alvo@exemplo.com");
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(Api("/api/entrar", {"alvo@exemplo.com", "chute-" + std::to_string(i), ""}).Erro, "e-mail ou senha incorretos");
  // Nem a senha certa passa enquanto a janela não vence, nem depois de reiniciar o servidor.
  auto r = Api("/api/entrar", {"alvo@exemplo.com", "senha-boa-123", ""});
  EXPECT_EQ(r.Erro, "muitas tentativas; tente de novo em alguns minutos");
  EXPECT_EQ(r.Token, "");
  uint16_t p = srv->Porta();
  srv.reset();
  Subir(chaveCadastro, true, p);
  EXPECT_EQ(Api("/api/entrar", {"alvo@exemplo.com", "senha-boa-123", ""}).Erro,
            "muitas tentativas; tente de novo em alguns minutos");
}

// A conta criada por um servidor entra pelo outro; o limite de senhas erradas de um e-mail vale para os
// dois juntos (as falhas ficam no banco).
TEST_F(Cluster, ContaELimiteDeSenhasEntreServidores) {
  auto criada = Api("/api/cadastrar", {"dois@exemplo.com", "senha-boa-123", chaveCadastro});
  ASSERT_EQ(criada.Erro, "");
  auto r = Api("/api/entrar", {"dois@exemplo.com", "senha-boa-123", ""}, base2);
  EXPECT_EQ(r.Erro, "");
  EXPECT_EQ(r.Conta.CodigoCliente, criada.Conta.CodigoCliente);
  // O mesmo e-mail não é criado de novo pelo outro servidor.
  EXPECT_NE(Api("/api/cadastrar", {"dois@exemplo.com", "outra-senha-123", chaveCadastro}, base2).Erro, "");
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(Api("/api/entrar", {"dois@exemplo.com", "chute-" + std::to_string(i), ""}, i % 2 ? base2 : base).Erro,
              "e-mail ou senha incorretos");
  for (const auto* em : {&base, &base2})
    EXPECT_EQ(Api("/api/entrar", {"dois@exemplo.com", "senha-boa-123", ""}, *em).Erro,
              "muitas tentativas; tente de novo em alguns minutos");
}

TEST_F(Contrato, ServidorSemChaveNemAtualizacoes) {
  TearDown();
  Subir("", false);
  auto r = Api("/api/cadastrar", {"tec@exemplo.com", "senha-boa-123", "qualquer"});
  EXPECT_EQ(r.Erro, "este servidor não aceita novos cadastros");
  EXPECT_EQ(r.Token, "");
  auto m = Cliente().Get(base + "/atualizacao/manifesto");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
}

// O WebSocket que volta ao mesmo servidor (o túnel depois de uma queda) retoma a sessão TLS da vez
// anterior: o aperto de mão não refaz a assinatura do certificado. A fixação segue conferida.
TEST_F(Contrato, WebSocketDeVoltaRetomaASessaoTLS) {
  int antes = agente::SessoesTLSRetomadas();
  // Cada uma cai sem o aviso do TLS (como o túnel), e a seguinte ainda retoma.
  for (int i = 0; i < 3; i++) {
    auto ws = Cliente().DiscarWS(wss + "/ws", 10s);
    ASSERT_TRUE(ws) << ws.error().Texto();
    (*ws)->Abortar();
  }
  EXPECT_EQ(agente::SessoesTLSRetomadas() - antes, 2);
  // Outro resumo fixado é outro servidor: nenhuma sessão guardada serve, e a conferência recusa.
  agente::Cliente outro(15s, std::string(64, '0'));
  EXPECT_FALSE(outro.DiscarWS(wss + "/ws", 10s));
  EXPECT_EQ(agente::SessoesTLSRetomadas() - antes, 2);
}

// ------------------------------------------------------------------ controle

TEST_F(Contrato, OlaRecusadoComCredencialRuim) {
  auto login = Cadastrar("tec@exemplo.com");
  std::string codigo = login.Conta.CodigoCliente;
  std::string id = NovoId();

  // Cliente pelo código digitado em minúsculas e com brancos: aceito, e recebe um token no lugar do código.
  std::string digitado = "  " + codigo + " ";
  for (auto& ch : digitado) ch = static_cast<char>(std::tolower(ch));
  Mensagem aceite;
  auto cli = Entrar(Ola(id, "PC da cliente", "cliente", digitado), &aceite);
  ASSERT_TRUE(cli);
  EXPECT_FALSE(aceite.Conta) << "o cliente não recebe os dados da conta do técnico";
  ASSERT_TRUE(std::regex_match(aceite.Token, std::regex("[0-9a-f]{64}")));
  cli.reset();
  Mensagem deNovo;
  EXPECT_TRUE(Entrar(Ola(id, "PC da cliente", "cliente", aceite.Token), &deNovo));
  EXPECT_EQ(deNovo.Token, "");

  struct Caso {
    const char* nome;
    protocolo::Ola ola;
    const char* codigo;
  } casos[] = {
      {"login inventado", Ola(NovoId(), "x", "tecnico", std::string(64, 'a')), "credencial_invalida"},
      {"código errado", Ola(NovoId(), "x", "cliente", "ZZZZ-ZZZZ"), "credencial_invalida"},
      {"token de cliente como login", Ola(NovoId(), "x", "tecnico", aceite.Token), "credencial_invalida"},
      {"login como token de cliente", Ola(NovoId(), "x", "cliente", login.Token), "credencial_invalida"},
      {"token de cliente em outro PC", Ola(NovoId(), "x", "cliente", aceite.Token), "credencial_invalida"},
      {"cliente com o id do técnico", Ola(id, "x", "tecnico", login.Token), "papel"},
      {"papel desconhecido", Ola(NovoId(), "x", "chefe", login.Token), "ola_invalido"},
      {"id com barra", Ola("../x", "x", "tecnico", login.Token), "ola_invalido"},
  };
  for (const auto& c : casos) {
    auto r = Recusa(c.ola);
    EXPECT_EQ(r.Tipo, "erro") << c.nome;
    EXPECT_EQ(r.Codigo, c.codigo) << c.nome << ": " << r.Texto;
    EXPECT_NE(r.Texto, "") << c.nome;
  }

  // Primeira mensagem que não é olá.
  auto ws = Cliente().DiscarWS(wss + "/ws", 10s);
  ASSERT_TRUE(ws);
  agente::ConexaoControle c(std::move(*ws));
  Mensagem outra;
  outra.Tipo = "dispositivos";
  ASSERT_TRUE(c.Enviar(outra));
  auto r = Esperar(c, "erro");
  EXPECT_EQ(r.Codigo, "ola_invalido");
}

// Olás com credencial errada contam por endereço: um acerto antes do limite zera a conta; 30 erros
// seguidos bloqueiam o endereço, e aí nem o código certo entra.
TEST_F(Contrato, OlasErradosBloqueiamOEnderecoAteUmAcerto) {
  std::string codigo = Cadastrar("limite@exemplo.com").Conta.CodigoCliente;
  auto errar = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(Recusa(Ola(NovoId(), "x", "cliente", "ZZZZ-ZZZZ")).Codigo, "credencial_invalida") << i;
  };
  errar(29);
  ASSERT_TRUE(Entrar(Ola(NovoId(), "PC", "cliente", codigo)));
  errar(30);
  auto r = Recusa(Ola(NovoId(), "PC", "cliente", codigo));
  EXPECT_EQ(r.Codigo, "limite") << r.Texto;
}

TEST_F(Sessoes, EstadoSoParaAPropriaContaSemBloqueados) {
  auto a = Montar("a@exemplo.com");
  // Outro cliente da mesma conta e o técnico de outra conta.
  std::string cli2 = NovoId();
  auto c2 = Entrar(Ola(cli2, "PC de outra cliente", "cliente", a.login.Conta.CodigoCliente));
  auto loginB = Cadastrar("b@exemplo.com");
  std::string tecB = NovoId();
  auto tb = Entrar(Ola(tecB, "Técnico B", "tecnico", loginB.Token));

  // O técnico vê os dois clientes; o aparelho bloqueado não aparece para ele.
  auto e = Esperar(*a.tec, "estado", [&](const Mensagem& m) { return AcharNo(m, cli2) && AcharNo(m, cli2)->Online; });
  auto* n = AcharNo(e, a.cliId);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Nome, "PC da cliente");
  EXPECT_EQ(n->Papel, "cliente");
  EXPECT_EQ(n->Modo, "app");
  EXPECT_FALSE(n->UltimoContato.Zero());
  ASSERT_EQ(n->Dispositivos.size(), 1u);
  EXPECT_EQ(n->Dispositivos[0].Nome, "Leitor");
  EXPECT_EQ(AcharNo(e, tecB), nullptr);

  // A cliente vê o técnico e a si mesma (com o bloqueado), não a outra cliente.
  auto ec = Esperar(*a.cli, "estado", [&](const Mensagem& m) {
    auto* eu = AcharNo(m, a.cliId);
    return eu && eu->Dispositivos.size() == 2 && AcharNo(m, a.tecId);
  });
  EXPECT_TRUE(AcharNo(ec, a.tecId)->Online);
  EXPECT_TRUE(ec.Nos.size() == 2) << protocolo::Codificar(ec);

  // O técnico B só vê a própria conta: um segundo PC dele chega depois de tudo acima.
  std::string tecB2 = NovoId();
  auto tb2 = Entrar(Ola(tecB2, "Técnico B2", "tecnico", loginB.Token));
  std::vector<Mensagem> vistas;
  Esperar(*tb, "estado", [&](const Mensagem& m) { return AcharNo(m, tecB2) != nullptr; }, &vistas);
  for (const auto& m : vistas) {
    EXPECT_EQ(AcharNo(m, a.tecId), nullptr);
    EXPECT_EQ(AcharNo(m, a.cliId), nullptr);
    EXPECT_EQ(AcharNo(m, cli2), nullptr);
  }

  // Quem cai aparece offline para os outros.
  c2.reset();
  Esperar(*a.tec, "estado", [&](const Mensagem& m) { return AcharNo(m, cli2) && !AcharNo(m, cli2)->Online; });
}

TEST_F(Sessoes, ConectarCompartilharSessaoEParar) {
  auto a = Montar("a@exemplo.com");
  std::string s = Conectar(a);
  // O estado mostra quem usa o quê.
  auto e = Esperar(*a.tec, "estado", [&](const Mensagem& m) {
    auto* n = AcharNo(m, a.cliId);
    return n && n->Dispositivos.size() == 1 && !n->Dispositivos[0].EmUsoPor.empty();
  });
  EXPECT_EQ(AcharNo(e, a.cliId)->Dispositivos[0].EmUsoPor, a.tecId);
  EXPECT_EQ(AcharNo(e, a.cliId)->Dispositivos[0].EmUsoPorNome, "PC do técnico");

  // As recusas do "conectar".
  struct Caso {
    std::string no, disp, texto;
  } casos[] = {
      {a.cliId, "USB\\VID_1234&PID_5678\\A1", "esse dispositivo já está em uso por PC do técnico"},
      {a.cliId, "USB\\VID_046D&PID_C077\\B2", "o cliente bloqueou esse dispositivo"},
      {a.cliId, "USB\\VID_FFFF&PID_0000\\Z", "esse dispositivo não está mais no PC do cliente"},
      {NovoId(), "USB\\VID_1234&PID_5678\\A1", "esse PC não é um cliente desta conta"},
      {a.tecId, "USB\\VID_1234&PID_5678\\A1", "esse PC não é um cliente desta conta"},
  };
  for (const auto& c : casos) {
    Mensagem m;
    m.Tipo = "conectar";
    m.No = c.no;
    m.Dispositivo = c.disp;
    ASSERT_TRUE(a.tec->Enviar(m));
    EXPECT_EQ(Esperar(*a.tec, "erro").Texto, c.texto) << c.disp;
  }

  // A cliente reconecta (com o token) e a sessão vem na aceitação.
  a.cli.reset();
  Mensagem aceite;
  a.cli = Entrar(Ola(a.cliId, "PC da cliente", "cliente", a.tokenCliente), &aceite);
  ASSERT_TRUE(a.cli);
  EXPECT_EQ(aceite.Sessoes, std::vector<std::string>{s});

  // "desconectar" do técnico: "parar" para os dois.
  Mensagem d;
  d.Tipo = "desconectar";
  d.No = a.cliId;
  d.Dispositivo = "USB\\VID_1234&PID_5678\\A1";
  ASSERT_TRUE(a.tec->Enviar(d));
  for (auto* c : {a.tec.get(), a.cli.get()}) {
    auto p = Esperar(*c, "parar");
    EXPECT_EQ(p.Sessao, s);
    EXPECT_EQ(p.No, a.cliId);
    EXPECT_EQ(p.Dispositivo, "USB\\VID_1234&PID_5678\\A1");
  }
  // Livre de novo: um novo "conectar" dá outra sessão.
  EXPECT_NE(Conectar(a), s);
}

// O servidor reiniciado devolve as sessões que ainda valem: os dois PCs as recebem no olá e o túnel
// volta a juntar as pontas. Parado por mais que a tolerância, as sessões não voltam.
TEST_F(Sessoes, SessaoSobreviveAoReinicioDentroDaTolerancia) {
  auto a = Montar("a@exemplo.com");
  std::string s = Conectar(a);
  auto tec = Tunel(s, 1, "tecnico");
  ASSERT_TRUE(tec);
  Esperar(*a.cli, "tunel");

  auto reiniciar = [&](std::optional<base::Tempo> vistoPorUltimo) {
    uint16_t p = srv->Porta();
    a.tec.reset();
    a.cli.reset();
    tec.reset();
    srv.reset();
    if (vistoPorUltimo) {
      auto b = servidor::Banco::Abrir(Destino());
      ASSERT_TRUE(b);
      ASSERT_TRUE((*b)->MarcarVivo(*vistoPorUltimo));
    }
    Subir(chaveCadastro, true, p);
  };
  reiniciar(std::nullopt);
  Mensagem aceite;
  a.tec = Entrar(Ola(a.tecId, "PC do técnico", "tecnico", a.login.Token), &aceite);
  EXPECT_EQ(aceite.Sessoes, std::vector<std::string>{s});
  a.cli = Entrar(Ola(a.cliId, "PC da cliente", "cliente", a.tokenCliente), &aceite);
  EXPECT_EQ(aceite.Sessoes, std::vector<std::string>{s});
  tec = Tunel(s, 1, "tecnico");
  auto dono = Tunel(s, 1, "dono");
  ASSERT_TRUE(tec && dono);
  Escrever(*tec, "depois do reinicio");
  EXPECT_EQ(Ler(*dono), "depois do reinicio");
  // O aparelho continua em uso: outro "conectar" é recusado.
  Mensagem m;
  m.Tipo = "conectar";
  m.No = a.cliId;
  m.Dispositivo = "USB\\VID_1234&PID_5678\\A1";
  ASSERT_TRUE(a.tec->Enviar(m));
  EXPECT_EQ(Esperar(*a.tec, "erro").Texto, "esse dispositivo já está em uso por PC do técnico");

  // Parado por 121 s (o último sinal de vida gravado é dessa época): a sessão não volta.
  dono.reset();
  auto antes = base::Tempo::Agora();
  antes.unix -= 121;
  reiniciar(antes);
  a.tec = Entrar(Ola(a.tecId, "PC do técnico", "tecnico", a.login.Token), &aceite);
  EXPECT_TRUE(aceite.Sessoes.empty());
  EXPECT_FALSE(Cliente().DiscarWS(wss + "/tunel?sessao=" + s + "&canal=1&lado=tecnico", 10s));
}

// A posse de uma conta: só quem a tem (ou quem a toma depois de vencida) é o dono, cada troca sobe a época, e
// toda escrita feita com a época de um dono que já a perdeu não vale e não deixa nada no banco.
TEST_F(Contrato, PosseComEpocaEEscritasCercadas) {
  Cadastrar("cerca@exemplo.com");
  srv.reset();
  auto b = servidor::Banco::Abrir(Destino());
  ASSERT_TRUE(b) << b.error().Texto();
  auto& banco = **b;
  auto c = banco.ContaPorEmail("cerca@exemplo.com");
  ASSERT_TRUE(c && *c);
  int64_t id = (*c)->id;
  auto a = banco.Tomar(id, "no-a", "a:1", 0, 1000);
  ASSERT_TRUE(a) << a.error().Texto();
  EXPECT_EQ(a->no, "no-a");
  EXPECT_EQ(banco.Tomar(id, "no-b", "b:1", 500, 5500)->no, "no-a");  // ainda vigente: nada muda
  auto n = banco.Tomar(id, "no-b", "b:1", 2000, 7000);                 // vencida: outro nó a toma
  ASSERT_TRUE(n);
  EXPECT_EQ(n->no, "no-b");
  EXPECT_EQ(n->epoca, a->epoca + 1);
  EXPECT_TRUE(banco.Renovar("no-a", 2500, 7500)->empty());  // quem a perdeu não a renova
  EXPECT_EQ(banco.Renovar("no-b", 2500, 7500)->size(), 1u);

  servidor::Cerca velha{id, a->epoca}, nova{id, n->epoca};
  servidor::NoGuardado no;
  no.no.ID = "pc-1";
  no.no.Nome = "PC";
  no.no.Papel = "cliente";
  const std::string token = servidor::Resumo("token-do-pc");
  struct Caso {
    const char* nome;
    std::function<base::Status(const servidor::Cerca&)> escrever;
  } casos[] = {
      {"no", [&](const servidor::Cerca& k) { return banco.GuardarNo(k, no); }},
      {"cliente e no", [&](const servidor::Cerca& k) { return banco.GuardarClienteENo(k, token, {id, "pc-1", "x"}, no); }},
      {"sessao", [&](const servidor::Cerca& k) { return banco.GuardarSessao(k, {"s1", id, "t", "pc-1", "d", {}}); }},
      {"codigo", [&](const servidor::Cerca& k) { return banco.TrocarCodigo(k, "KLVR-NOVO"); }},
  };
  for (auto& caso : casos) {
    auto s = caso.escrever(velha);
    ASSERT_FALSE(s) << caso.nome;
    EXPECT_TRUE(s.error().Eh(servidor::errCercaVencida)) << caso.nome << ": " << s.error().Texto();
  }
  EXPECT_TRUE(banco.Nos(id)->empty());
  EXPECT_TRUE(banco.Sessoes(id)->empty());
  EXPECT_FALSE(*banco.Cliente(token));
  EXPECT_EQ((*banco.ContaPorId(id))->codigo, (*c)->codigo);
  for (auto& caso : casos) EXPECT_TRUE(caso.escrever(nova)) << caso.nome;
  EXPECT_EQ(banco.Nos(id)->size(), 1u);
  EXPECT_EQ(banco.Sessoes(id)->size(), 1u);
  // Apagar com a época velha também não vale: a sessão segue para o dono novo.
  EXPECT_FALSE(banco.ApagarSessao(velha, "s1"));
  EXPECT_EQ(banco.Sessoes(id)->size(), 1u);
  EXPECT_TRUE(banco.ApagarSessao(nova, "s1"));
  EXPECT_TRUE(banco.Sessoes(id)->empty());
}

// Um banco da primeira versão (antes do número de versão) ganha as tabelas novas sem perder as contas;
// um banco de uma versão futura é recusado com o motivo.
TEST_F(Contrato, BancoDaVersaoAnteriorMigradoEDeVersaoFuturaRecusado) {
  Cadastrar("antigo@exemplo.com");
  srv.reset();
  bool pg = !urlBanco.empty();
  std::string arq = Destino();
  // Como o servidor anterior deixava o banco (no SQLite, antes do número de versão).
  SQL(std::string("DROP TABLE donos; DROP TABLE nos_cluster; DROP TABLE falhas; DROP TABLE sessao_canais; DROP TABLE sessoes; DROP TABLE servidor; ") +
      (pg ? "UPDATE kelvara_esquema SET versao = 1" : "PRAGMA user_version = 0"));
  {
    auto b = servidor::Banco::Abrir(arq);
    ASSERT_TRUE(b) << b.error().Texto();
    auto c = (*b)->ContaPorEmail("antigo@exemplo.com");
    ASSERT_TRUE(c && *c);
    auto dono = (*b)->Tomar((*c)->id, "no", "x:1", 0, INT64_MAX);
    ASSERT_TRUE(dono) << dono.error().Texto();
    servidor::Cerca cerca{(*c)->id, dono->epoca};
    ASSERT_TRUE((*b)->GuardarSessao(cerca, {"s1", (*c)->id, "t", "c", "d", {}}));
    ASSERT_TRUE((*b)->GuardarCanal(cerca, "s1", 3));
    ASSERT_TRUE((*b)->GuardarCanal(cerca, "nenhuma", 1));  // sessão que não existe: nada gravado
    auto v = (*b)->Sessoes();
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ(v->front().canais, std::vector<int64_t>{3});
  }
  SQL(pg ? "UPDATE kelvara_esquema SET versao = 99" : "PRAGMA user_version = 99");
  auto b = servidor::Banco::Abrir(arq);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Texto().find("versão 99 do esquema"), std::string::npos) << b.error().Texto();
}

using bench::HttpGet;

// Um pedido cru por TLS (sem conferir o certificado), depois de `antes` mandado em claro; devolve a
// resposta inteira, ou vazio quando o servidor fecha sem responder.
std::string pedidoTLS(uint16_t porta, const std::string& pedido, const std::string& antes = "") {
  signal(SIGPIPE, SIG_IGN);  // o servidor pode fechar antes do fim do aperto de mão
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval prazo{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &prazo, sizeof prazo);
  std::string r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      (antes.empty() || ::write(fd, antes.data(), antes.size()) == static_cast<ssize_t>(antes.size()))) {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, pedido.data(), static_cast<int>(pedido.size())) > 0) {
      char b[4096];
      for (int n; (n = SSL_read(ssl, b, sizeof b)) > 0;) r.append(b, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return r;
}

// As métricas contam o que acontece: PCs, entradas, sessões, pontas de túnel e bytes passados; a saúde
// responde ao balanceador.
TEST_F(Sessoes, MetricasESaude) {
  ASSERT_NE(srv->PortaMetricas(), 0);
  auto a = Montar("a@exemplo.com");
  EXPECT_EQ(Recusa(Ola(NovoId(), "x", "tecnico", "login-que-nao-existe")).Codigo, "credencial_invalida");
  std::string s = Conectar(a);
  auto tec = Tunel(s, 1, "tecnico");
  auto dono = Tunel(s, 1, "dono");
  ASSERT_TRUE(tec && dono);
  Escrever(*tec, std::string(1000, 'x'));
  EXPECT_EQ(Ler(*dono).size(), 1000u);

  auto m = HttpGet(srv->PortaMetricas(), "/metricas");
  EXPECT_NE(m.find("HTTP/1.1 200"), std::string::npos) << m;
  EXPECT_NE(m.find("text/plain; version=0.0.4"), std::string::npos) << m;
  for (const char* linha : {"\nkelvara_pcs_online 2\n", "\nkelvara_entradas_total 2\n", "\nkelvara_entradas_recusadas_total 1\n",
                            "\nkelvara_sessoes 1\n", "\nkelvara_tuneis 2\n", "\nkelvara_bytes_retransmitidos_total 1000\n",
                            "# TYPE kelvara_banco_segundos summary\n"})
    EXPECT_NE(m.find(linha), std::string::npos) << linha << m;
  EXPECT_TRUE(std::regex_search(m, std::regex("\nkelvara_banco_segundos_count [1-9][0-9]*\n")));
  EXPECT_NE(HttpGet(srv->PortaMetricas(), "/saude").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(HttpGet(srv->PortaMetricas(), "/api/entrar").find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(Sessoes, CadaFormaDeEncerrarMandaPararAosDois) {
  auto a = Montar("a@exemplo.com");
  struct Caso {
    const char* nome;
    bool doTecnico;
    std::function<Mensagem(const std::string& sessao)> msg;
  } casos[] = {
      {"cliente devolve", false,
       [&](const std::string&) { Mensagem m; m.Tipo = "desconectar"; m.No = a.cliId; m.Dispositivo = "USB\\VID_1234&PID_5678\\A1"; return m; }},
      {"por sessao (reconciliação)", true,
       [&](const std::string& s) { Mensagem m; m.Tipo = "desconectar"; m.Sessao = s; return m; }},
      {"falha do cliente", false,
       [&](const std::string& s) { Mensagem m; m.Tipo = "falha"; m.Sessao = s; m.Texto = "aparelho nao encontrado"; return m; }},
  };
  for (const auto& c : casos) {
    std::string s = Conectar(a);
    ASSERT_TRUE((c.doTecnico ? a.tec : a.cli)->Enviar(c.msg(s)));
    if (std::string(c.nome) == "falha do cliente") {
      auto e = Esperar(*a.tec, "erro");
      EXPECT_NE(e.Texto.find("aparelho nao encontrado"), std::string::npos) << e.Texto;
    }
    for (auto* con : {a.tec.get(), a.cli.get()}) EXPECT_EQ(Esperar(*con, "parar").Sessao, s) << c.nome;
  }

  // Quem não faz parte da sessão não a encerra: um técnico de outra conta pedindo pelo id.
  std::string s = Conectar(a);
  auto loginB = Cadastrar("b@exemplo.com");
  auto tb = Entrar(Ola(NovoId(), "Técnico B", "tecnico", loginB.Token));
  Mensagem intruso;
  intruso.Tipo = "desconectar";
  intruso.Sessao = s;
  ASSERT_TRUE(tb->Enviar(intruso));
  // Uma resposta ao intruso garante que o pedido dele já foi tratado; a sessão continua (o túnel abre).
  Mensagem qualquer;
  qualquer.Tipo = "conectar";
  qualquer.No = a.cliId;
  qualquer.Dispositivo = "x";
  ASSERT_TRUE(tb->Enviar(qualquer));
  EXPECT_EQ(Esperar(*tb, "erro").Texto, "esse PC não é um cliente desta conta");
  EXPECT_TRUE(Tunel(s, 9, "dono"));

  // "encerrar" do técnico: a cliente é despedida, a sessão acaba e o token dela deixa de valer.
  Mensagem enc;
  enc.Tipo = "encerrar";
  enc.No = a.cliId;
  ASSERT_TRUE(a.tec->Enviar(enc));
  EXPECT_EQ(Esperar(*a.cli, "encerrar").Texto, "O técnico encerrou o atendimento.");
  EXPECT_EQ(Esperar(*a.tec, "parar").Sessao, s);
  // O token da cliente foi revogado.
  EXPECT_EQ(Recusa(Ola(a.cliId, "PC da cliente", "cliente", a.tokenCliente)).Codigo, "credencial_invalida");
}

TEST_F(Sessoes, NovoCodigoEncerraQuemEntrouComOAntigo) {
  auto a = Montar("a@exemplo.com");
  std::string antigo = a.login.Conta.CodigoCliente;
  Mensagem m;
  m.Tipo = "novo_codigo";
  ASSERT_TRUE(a.tec->Enviar(m));
  auto conta = Esperar(*a.tec, "conta");
  ASSERT_TRUE(conta.Conta);
  EXPECT_NE(conta.Conta->CodigoCliente, antigo);
  EXPECT_EQ(conta.Conta->Email, "a@exemplo.com");
  EXPECT_EQ(Esperar(*a.cli, "encerrar").Texto, "O técnico trocou o código de atendimento.");
  for (const auto& cred : {antigo, a.tokenCliente})
    EXPECT_EQ(Recusa(Ola(a.cliId, "PC da cliente", "cliente", cred)).Codigo, "credencial_invalida") << cred;
  EXPECT_TRUE(Entrar(Ola(a.cliId, "PC da cliente", "cliente", conta.Conta->CodigoCliente)));
}

TEST_F(Sessoes, EsquecerSoPCDesconectado) {
  auto a = Montar("a@exemplo.com");
  Mensagem m;
  m.Tipo = "esquecer";
  m.No = a.cliId;
  ASSERT_TRUE(a.tec->Enviar(m));
  EXPECT_NE(Esperar(*a.tec, "erro").Texto, "");
  a.cli.reset();
  Esperar(*a.tec, "estado", [&](const Mensagem& e) { return AcharNo(e, a.cliId) && !AcharNo(e, a.cliId)->Online; });
  ASSERT_TRUE(a.tec->Enviar(m));
  Esperar(*a.tec, "estado", [&](const Mensagem& e) { return AcharNo(e, a.cliId) == nullptr; });
}

// ------------------------------------------------------------------ túneis

TEST_F(Sessoes, TunelParaERetemEOSubstitui) {
  auto a = Montar("a@exemplo.com");
  std::string s = Conectar(a);

  // O técnico abre o canal 1 e escreve antes de a outra ponta existir.
  auto tec = Tunel(s, 1, "tecnico");
  ASSERT_TRUE(tec);
  Escrever(*tec, "ola do tecnico");
  auto aviso = Esperar(*a.cli, "tunel");
  EXPECT_EQ(aviso.Sessao, s);
  EXPECT_EQ(aviso.Canal, 1);
  auto dono = Tunel(s, 1, "dono");
  ASSERT_TRUE(dono);
  EXPECT_EQ(Ler(*dono), "ola do tecnico");

  // Nos dois sentidos, em ordem e sem mudar nada, até o tamanho de um quadro.
  std::vector<std::string> enviadas;
  for (int i = 0; i < 40; i++) {
    std::string d(static_cast<size_t>((i * 7919) % 32781 + 1), '\0');
    for (size_t k = 0; k < d.size(); k++) d[k] = static_cast<char>((k * 31 + static_cast<size_t>(i)) & 0xff);
    enviadas.push_back(d);
  }
  std::thread escritor([&] {
    for (const auto& d : enviadas) Escrever(*dono, d);
  });
  for (const auto& d : enviadas) EXPECT_EQ(Ler(*tec), d);
  escritor.join();
  Escrever(*tec, "e de volta");
  EXPECT_EQ(Ler(*dono), "e de volta");

  // Uma conexão nova do técnico com os mesmos três valores substitui a velha: as duas antigas caem,
  // o dono redisca e o primeiro que recebe é o olá novo.
  auto tec2 = Tunel(s, 1, "tecnico");
  ASSERT_TRUE(tec2);
  Escrever(*tec2, "ola novo");
  // A cliente é avisada de novo (caso tenha perdido o aviso anterior).
  EXPECT_EQ(Esperar(*a.cli, "tunel").Canal, 1);
  EXPECT_FALSE(tec->Ler());
  EXPECT_FALSE(dono->Ler());
  auto dono2 = Tunel(s, 1, "dono");
  ASSERT_TRUE(dono2);
  Escrever(*dono2, "ola novo do dono");
  EXPECT_EQ(Ler(*dono2), "ola novo");
  EXPECT_EQ(Ler(*tec2), "ola novo do dono");

  // Um segundo canal na mesma sessão é independente.
  auto tecCanal2 = Tunel(s, 2, "tecnico");
  ASSERT_TRUE(tecCanal2);
  EXPECT_EQ(Esperar(*a.cli, "tunel", [](const Mensagem& m) { return m.Canal == 2; }).Sessao, s);
  auto donoCanal2 = Tunel(s, 2, "dono");
  ASSERT_TRUE(donoCanal2);
  Escrever(*donoCanal2, "canal 2");
  EXPECT_EQ(Ler(*tecCanal2), "canal 2");

  // O fim da sessão fecha os túneis dela e recusa novos.
  Mensagem d;
  d.Tipo = "desconectar";
  d.Sessao = s;
  ASSERT_TRUE(a.tec->Enviar(d));
  Esperar(*a.tec, "parar");
  for (auto* t : {tec2.get(), dono2.get(), tecCanal2.get(), donoCanal2.get()}) EXPECT_FALSE(t->Ler());
  EXPECT_FALSE(Cliente().DiscarWS(wss + "/tunel?sessao=" + s + "&canal=1&lado=tecnico", 10s));
}

// Uma ponta que fecha normalmente com mensagens ainda retidas para a outra (que não estava lendo):
// a outra recebe todas, em ordem, e depois o fechamento normal.
TEST_F(Sessoes, TunelEntregaORetidoAntesDeFecharOParceiro) {
  auto a = Montar("a@exemplo.com");
  std::string s = Conectar(a);
  auto tec = Tunel(s, 1, "tecnico");
  ASSERT_TRUE(tec);
  Esperar(*a.cli, "tunel");
  auto dono = Tunel(s, 1, "dono");
  ASSERT_TRUE(dono);
  // Mensagens grandes: além do que os buffers do sistema seguram, o resto fica no servidor.
  constexpr int n = 6;
  auto mensagem = [](int i) {
    std::string m(4 << 20, static_cast<char>('a' + i));
    m.replace(0, 8, "msg " + std::to_string(i) + "   ");
    return m;
  };
  for (int i = 0; i < n; i++) Escrever(*dono, mensagem(i));
  ASSERT_TRUE(dono->Esvaziar(base::Relogio::now() + 30s));
  auto fechou = dono->Fechar(1000, "");
  ASSERT_TRUE(fechou) << fechou.error().Texto();
  tec->DefinirPrazoLeitura(base::Relogio::now() + 30s);
  for (int i = 0; i < n; i++) {
    auto m = tec->Ler();
    ASSERT_TRUE(m) << "mensagem " << i << ": " << m.error().Texto();
    EXPECT_EQ(m->dados.substr(0, 8), mensagem(i).substr(0, 8));
    EXPECT_EQ(m->dados, mensagem(i));
  }
  auto fim = tec->Ler();
  ASSERT_FALSE(fim);
  EXPECT_TRUE(fim.error().Eh(base::ErrFim())) << fim.error().Texto();
}

// Dois fluxos de verdade pelo servidor, com dados correndo nos dois sentidos: quando um lado fecha,
// o outro lê o fim de arquivo (e não uma queda), rodada após rodada.
TEST_F(Sessoes, FimDoFluxoChegaComTrafego) {
  auto a = Montar("a@exemplo.com");
  std::string s = Conectar(a);
  for (int rodada = 1; rodada <= 5; rodada++) {
    SCOPED_TRACE("rodada " + std::to_string(rodada));
    auto tt = Tunel(s, rodada, "tecnico");
    ASSERT_TRUE(tt);
    Esperar(*a.cli, "tunel", [&](const Mensagem& m) { return m.Canal == rodada; });
    auto td = Tunel(s, rodada, "dono");
    ASSERT_TRUE(td);
    // Sem mantenedor: um fim perdido aparece como o fim da tolerância, não como espera eterna.
    auto fa = retomavel::Fluxo::Novo(20s);
    auto fb = retomavel::Fluxo::Novo(20s);
    base::Status ra;
    {
      std::jthread t([&, c = std::make_shared<agente::ConexaoTunel>(std::move(tt))] { ra = fa->Conectar(c); });
      ASSERT_TRUE(fb->Conectar(std::make_shared<agente::ConexaoTunel>(std::move(td))));
    }
    ASSERT_TRUE(ra) << ra.error().Texto();
    std::atomic<bool> parar = false;
    auto escrever = [&](retomavel::Fluxo& f) {
      std::vector<uint8_t> bloco(16 << 10, 0x5a);
      while (!parar && f.Write(bloco)) std::this_thread::sleep_for(100us);
    };
    std::jthread ea([&] { escrever(*fa); });
    std::jthread eb([&] { escrever(*fb); });
    std::jthread la([&] {
      std::vector<uint8_t> b(64 << 10);
      while (fa->Read(b)) {
      }
    });
    std::vector<uint8_t> b(64 << 10);
    size_t lidos = 0;
    while (lidos < (2 << 20)) {
      auto n = fb->Read(b);
      ASSERT_TRUE(n) << n.error().Texto();
      lidos += *n;
    }
    fa->Close();
    base::Resultado<size_t> r;
    while ((r = fb->Read(b))) {
    }
    parar = true;
    EXPECT_TRUE(r.error().Eh(base::ErrFim())) << r.error().Texto();
    fb->Close();
  }
}

TEST_F(Sessoes, TunelRecusadoSemSessaoOuLadoValido) {
  auto a = Montar("a@exemplo.com");
  std::string s = Conectar(a);
  for (const std::string& consulta :
       {"sessao=" + std::string(32, '0') + "&canal=1&lado=tecnico", "sessao=" + s + "&canal=1&lado=outro",
        "sessao=" + s + "&lado=dono", "sessao=" + s + "&canal=-1&lado=dono", "sessao=" + s + "&canal=1&lado=dono&lado=tecnico",
        std::string("canal=1&lado=dono")}) {
    auto ws = Cliente().DiscarWS(wss + "/tunel?" + consulta, 10s);
    EXPECT_FALSE(ws) << consulta;
  }
  // A válida passa.
  EXPECT_TRUE(Tunel(s, 1, "dono"));
}

// ------------------------------------------------------------------ diagnósticos e atualizações

TEST_F(Contrato, DiagnosticoGuardadoComCredencialEOno) {
  auto login = Cadastrar("tec@exemplo.com");
  std::string cliId = NovoId();
  Mensagem aceite;
  ASSERT_TRUE(Entrar(Ola(cliId, "PC", "cliente", login.Conta.CodigoCliente), &aceite));
  std::string tecId = NovoId();
  std::string relatorio = "Kelvara 0.2.5 · tecnico · PC x\ntitulo · agora\n\n" + std::string(900000, 'r');

  struct Caso {
    const char* nome;
    std::string credencial, no, corpo;
    int status;
  } casos[] = {
      {"técnico", login.Token, tecId, relatorio, 204},
      {"cliente pelo token", aceite.Token, cliId, "log da sessao", 204},
      {"cliente pelo código", login.Conta.CodigoCliente, cliId, "antes do token", 204},
      {"token de cliente de outro PC", aceite.Token, tecId, "x", 401},
      {"credencial inventada", std::string(64, 'b'), tecId, "x", 401},
      {"sem X-No", login.Token, "", "x", 401},
      {"grande demais", login.Token, tecId, std::string(1100000, 'g'), 413},
  };
  for (const auto& c : casos) {
    agente::Cabecalhos cab{{"Authorization", "Bearer " + c.credencial}};
    if (!c.no.empty()) cab["X-No"] = c.no;
    auto r = Cliente().Post(base + "/api/diagnostico", c.corpo, "text/plain; charset=utf-8", cab);
    // O grande demais é recusado pelo cabeçalho; quem ainda escreve o corpo pode ver a conexão fechada antes do 413.
    if (c.status == 413 && !r) continue;
    ASSERT_TRUE(r) << c.nome << ": " << r.error().Texto();
    EXPECT_EQ(r->status, c.status) << c.nome;
  }

  srv.reset();  // o banco fechado, lido por fora
  auto banco = servidor::Banco::Abrir(Destino());
  ASSERT_TRUE(banco);
  auto conta = (*banco)->ContaPorEmail("tec@exemplo.com");
  ASSERT_TRUE(conta && *conta);
  auto d = (*banco)->Diagnosticos((*conta)->id);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0].no, tecId);
  EXPECT_EQ((*d)[0].papel, "tecnico");
  EXPECT_EQ((*d)[0].corpo, relatorio);
  EXPECT_EQ((*d)[0].endereco, "127.0.0.1");
  EXPECT_EQ((*d)[1].no, cliId);
  EXPECT_EQ((*d)[1].papel, "cliente");
  EXPECT_EQ((*d)[1].corpo, "log da sessao");
  EXPECT_EQ((*d)[2].corpo, "antes do token");
}

TEST_F(Contrato, ArquivosDeAtualizacaoSemSairDaPasta) {
  auto m0 = Cliente().Get(base + "/atualizacao/manifesto");
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->status, 404);  // nada publicado ainda

  fs::path pub = pasta + "/atualizacoes";
  std::string manifesto = R"({"conteudo":"{}","assinatura":"AAAA"})";
  std::string programa(300001, '\0');
  for (size_t i = 0; i < programa.size(); i++) programa[i] = static_cast<char>(i * 131 % 251);
  gravar(pub / "manifesto", manifesto);
  gravar(pub / "kelvara-0.3.0.exe", programa);
  gravar(fs::path(pasta) / "segredo", "nao pode sair");
  fs::create_symlink(fs::path(pasta) / "segredo", pub / "atalho");

  auto m = Cliente().Get(base + "/atualizacao/manifesto");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->corpo, manifesto);
  auto p = Cliente().Get(base + "/atualizacao/kelvara-0.3.0.exe");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->corpo, programa);

  for (const char* caminho :
       {"/atualizacao/../segredo", "/atualizacao/..%2Fsegredo", "/atualizacao/..%2fsegredo", "/atualizacao/%2e%2e/segredo",
        "/atualizacao/%2E%2E%2Fsegredo", "/atualizacao/.%2e/segredo", "/atualizacao/..%5csegredo",
        "/atualizacao/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/atualizacao/atalho", "/atualizacao/", "/atualizacao/nao-existe",
        "/atualizacao/%", "/atualizacao/manifesto%00", "/atualizacao//manifesto"}) {
    auto r = Cliente().Get(base + caminho);
    ASSERT_TRUE(r) << caminho;
    EXPECT_EQ(r->status, 404) << caminho;
    EXPECT_EQ(r->corpo.find("nao pode sair"), std::string::npos) << caminho;
  }
}

// ------------------------------------------------------------------ admissão dos apertos de mão

// Duas vagas: duas conexões que não mandam o ClientHello ocupam as duas e o resto espera na fila do kernel.
// Quando elas fecham, quem desistiu na fila é pulado sem aperto de mão e todos os outros entram, sem
// nunca passar de dois apertos ao mesmo tempo.
TEST_F(Admissao, ApertosDeMaoLimitadosAndamPelaFila) {
  auto login = Cadastrar("fila@teste.com");
  int parado1 = Tcp(), parado2 = Tcp();
  ASSERT_TRUE(teste::esperarQue([&] { return srv->Handshakes().emCurso == 2; }));
  auto antes = srv->Handshakes();
  ::close(Tcp());  // desiste ainda na fila

  constexpr int n = 24;
  std::atomic<int> entraram{0};
  std::vector<std::thread> pcs;
  for (int i = 0; i < n; i++) {
    pcs.emplace_back([&, i] {
      auto c = Entrar(Ola(NovoId(), "PC " + std::to_string(i), "cliente", login.Conta.CodigoCliente));
      if (c) entraram++;
    });
  }
  ::close(parado1);
  ::close(parado2);
  for (auto& t : pcs) t.join();

  EXPECT_EQ(entraram, n);
  auto h = srv->Handshakes();
  EXPECT_EQ(h.maximo, 2);
  EXPECT_EQ(h.iniciados - antes.iniciados, uint64_t{n});
  EXPECT_EQ(h.desistentes - antes.desistentes, 1u);
  EXPECT_TRUE(teste::esperarQue([&] { return srv->Handshakes().emCurso == 0; }));
}

// ------------------------------------------------------------------ balanceador e cluster

// Atrás do balanceador, o endereço do PC vem no cabeçalho PROXY: o limite de tentativas por endereço vale
// para cada PC, não para o balanceador inteiro. Sem o cabeçalho (ou com um torto), nada é atendido.
TEST_F(Contrato, CabecalhoProxyDoBalanceador) {
  TearDown();
  proxyDe = {"127.0.0.1"};
  Subir(chaveCadastro, false);
  auto entrar = [&](const std::string& origem, int n) {
    std::string corpo = protocolo::Codificar(protocolo::PedidoLogin{"pc" + std::to_string(n) + "@exemplo.com", "chute", ""});
    return pedidoTLS(srv->Porta(),
                     "POST /api/entrar HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo,
                     "PROXY TCP4 " + origem + " 127.0.0.1 40000 443\r\n");
  };
  for (int i = 0; i < 30; i++) ASSERT_NE(entrar("203.0.113.7", i).find("HTTP/1.1 401"), std::string::npos) << i;
  EXPECT_NE(entrar("203.0.113.7", 99).find("HTTP/1.1 429"), std::string::npos);
  EXPECT_NE(entrar("203.0.113.8", 99).find("HTTP/1.1 401"), std::string::npos);
  const std::string get = "GET /atualizacao/manifesto HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const char* ruim : {"", "PROXY TCP4 nada\r\n", "PROXY TCP4 1.2.3.4;x 127.0.0.1 1 2\r\n"})
    EXPECT_EQ(pedidoTLS(srv->Porta(), get, ruim), "") << ruim;
}

// O técnico por um nó e a cliente pelo outro: a conta tem um dono só (o nó do primeiro a entrar), o outro
// passa a conexão a ele, os dois se veem e abrem uma sessão. Quando o dono para, o outro assume a conta e
// devolve a sessão no olá seguinte.
TEST_F(Cluster, ContaDeUmNoSoPassadaAoDonoEAssumidaQuandoEleSai) {
  Atendimento a;
  a.login = Api("/api/cadastrar", {"nos@exemplo.com", "senha-boa-123", chaveCadastro}, base2);
  ASSERT_EQ(a.login.Erro, "");
  a.tec = Entrar2(Ola(a.tecId, "PC do técnico", "tecnico", a.login.Token));
  a.cli = Entrar(Ola(a.cliId, "PC da cliente", "cliente", a.login.Conta.CodigoCliente));
  ASSERT_TRUE(a.tec && a.cli);
  ASSERT_TRUE(a.cli->Enviar(Dispositivos({{"USB\\VID_1234&PID_5678\\A1", "Leitor", "", "", "1234", "5678", "x"}})));
  Esperar(*a.tec, "estado", [&](const Mensagem& m) {
    auto* n = AcharNo(m, a.cliId);
    return n && n->Online && n->Dispositivos.size() == 1;
  });
  Mensagem m;
  m.Tipo = "conectar";
  m.No = a.cliId;
  m.Dispositivo = "USB\\VID_1234&PID_5678\\A1";
  ASSERT_TRUE(a.tec->Enviar(m));
  auto sessao = Esperar(*a.tec, "sessao").Sessao;
  EXPECT_EQ(Esperar(*a.cli, "compartilhar").Sessao, sessao);
  EXPECT_EQ(srv2->Contas().size(), 1u);
  EXPECT_TRUE(srv->Contas().empty());

  srv2->Parar();  // parada educada: solta as contas
  a.tec.reset();
  a.cli.reset();
  std::swap(wss, wss2);  // Entrar2 agora entra pelo primeiro nó
  Mensagem aceite;
  auto tec = Entrar2(Ola(a.tecId, "PC do técnico", "tecnico", a.login.Token), &aceite);
  ASSERT_TRUE(tec);
  EXPECT_EQ(aceite.Sessoes, std::vector<std::string>{sessao});
  EXPECT_EQ(srv->Contas().size(), 1u);
}

// O logout pedido a um nó fecha a conexão do técnico servida pelo dono da conta, no outro nó.
TEST_F(Cluster, LogoutPorOutroNoFechaOTecnicoNoDono) {
  auto login = Api("/api/cadastrar", {"sair@exemplo.com", "senha-boa-123", chaveCadastro}, base2);
  ASSERT_EQ(login.Erro, "");
  auto tec = Entrar2(Ola("tec-sair", "PC do técnico", "tecnico", login.Token));
  ASSERT_TRUE(tec);
  ASSERT_EQ(srv2->Contas().size(), 1u);
  ASSERT_TRUE(Cliente().Post(base + "/api/sair", "null", "application/json", {{"Authorization", "Bearer " + login.Token}}));
  auto limite = base::Relogio::now() + 30s;
  tec->WS().DefinirPrazoLeitura(limite);
  while (tec->Receber()) {
  }
  EXPECT_LT(base::Relogio::now(), limite - 1s) << "a conexão não foi fechada pelo servidor";
}

// O cabeçalho entre nós só vale com o segredo comum: um PC que o forja é recusado em qualquer nó.
TEST_F(Cluster, CabecalhoDeNoForjadoRecusado) {
  for (auto* s : {srv.get(), srv2.get()}) {
    auto r = pedidoTLS(s->Porta(), "GET /atualizacao/manifesto HTTP/1.1\r\nHost: x\r\nKelvara-No: chute\r\n"
                                   "Kelvara-Origem: 10.0.0.9\r\nConnection: close\r\n\r\n");
    EXPECT_NE(r.find("HTTP/1.1 403"), std::string::npos) << r;
  }
}
