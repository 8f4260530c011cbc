/*
 * Drives an Agente through its public calls and checks the snapshots it publishes, the errors it
 * returns and what reaches a local listener or test server. Some tests call tratar, varrer and the
 * commands directly with no connection; others write the server and credential under cfg->mu, run
 * Executar on a second thread and poll until the wanted state shows. Those then request a stop and
 * join, and tests with a raw listener close it so that its accepting thread can end. Timing checks
 * rest on limits chosen far enough apart to tell a prompt stop from an expired deadline.
 */
#include "agente/agente.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <filesystem>
#include <thread>

#include "agente/servidor_teste.h"
#include "base/tcp.h"

using namespace kelvara;
using namespace kelvara::agente;
using protocolo::Dispositivo;
using protocolo::Mensagem;
namespace fs = std::filesystem;

namespace {

// Builds one agent on a throwaway config folder with no USB sessions. The callbacks given to the
// agent capture this, so the agent must be gone before the other fields are.
struct Fixture {
  fs::path pasta;
  std::shared_ptr<Config> cfg;
  std::vector<Dispositivo> listados;
  std::mutex muEstados;
  std::vector<Estado> estados;
  std::unique_ptr<Agente> ag;

  explicit Fixture(const char* papel = "cliente", OpcoesAgente o = {}) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char modelo[] = "/tmp/kelvara-agente-XXXXXX";
    pasta = mkdtemp(modelo);
    cfg = *CarregarConfig((pasta / "Kelvara" / (std::string(papel) + ".json")).string());
    // Written without cfg->mu because no agent exists yet to read the config; the tests that
    // change it later take the lock.
    cfg->Papel = papel;
    cfg->Modo = "app";
    // Replaces whatever listing the caller put in o. It reads listados at each call, so a test
    // changes the devices by assigning the vector before the next varrer.
    o.listar = [this] { return base::Resultado<std::vector<Dispositivo>>(listados); };
    ag = std::make_unique<Agente>(cfg, std::make_unique<SemSessoesUSB>(), o);
    // Installed after construction, so the counts start from here. The lock matters once Executar
    // runs, since a snapshot can then arrive on a thread other than the test's.
    ag->AoMudar = [this](const Estado& e) {
      std::lock_guard l(muEstados);
      estados.push_back(e);
    };
  }
  ~Fixture() {
    // Field destructors run only after this body, so without the explicit reset the folder would
    // be deleted while the agent was still alive.
    ag.reset();
    fs::remove_all(pasta);
  }
  size_t notificacoes() {
    std::lock_guard l(muEstados);
    return estados.size();
  }
};

// The default class is one that the scan leaves unblocked; pass "Entrada" or "mouse" to get a
// device blocked by its class.
Dispositivo disp(std::string id, std::string classe = "USB") {
  return {.ID = std::move(id), .Nome = "n", .Classe = std::move(classe)};
}

}  // namespace

// The local scan decides which devices this PC has, and the server only adds who is using them.
// With A and C scanned and A and B reported, the result is A with its user and C without one; B
// disappears. Recomendacao and Bloqueado sent by the server for A are dropped in favour of the
// local values.
TEST(Agente, RetratoMesclaOsDispositivosDestePC) {
  Fixture f;
  // Antes de qualquer conexão: só este PC, offline, sem dispositivos.
  auto e = f.ag->Estado();
  ASSERT_EQ(e.Nos.size(), 1u);
  EXPECT_EQ(e.Nos[0].ID, f.cfg->ID);
  EXPECT_FALSE(e.Nos[0].Online);
  EXPECT_TRUE(e.Nos[0].Dispositivos.empty());
  // An empty latency map is encoded as null, not as an empty object, and the key is still present.
  EXPECT_NE(CodificarEstado(e).find("\"latencias\":null"), std::string::npos);

  f.listados = {disp("A"), disp("C")};
  f.ag->varrer();
  Dispositivo a = disp("A"), b = disp("B");
  a.EmUsoPor = b.EmUsoPor = "tec";
  a.EmUsoPorNome = "Técnico";
  a.Recomendacao = "x";
  a.Bloqueado = true;
  f.ag->tratar(Mensagem{.Tipo = "estado",
                        .Nos = {protocolo::No{.ID = "outro", .Online = true},
                                protocolo::No{.ID = f.cfg->ID, .Online = true, .Dispositivos = {a, b}}}});
  e = f.ag->Estado();
  ASSERT_EQ(e.Nos.size(), 2u);
  // The server's node order is kept, so this PC, sent second, sits at index 1.
  const auto& eu = e.Nos[1];
  ASSERT_EQ(eu.Dispositivos.size(), 2u);
  EXPECT_EQ(eu.Dispositivos[0].ID, "A");
  EXPECT_EQ(eu.Dispositivos[0].EmUsoPor, "tec");
  EXPECT_EQ(eu.Dispositivos[0].EmUsoPorNome, "Técnico");
  EXPECT_EQ(eu.Dispositivos[0].Recomendacao, "");
  EXPECT_FALSE(eu.Dispositivos[0].Bloqueado);
  EXPECT_EQ(eu.Dispositivos[1].ID, "C");
  EXPECT_EQ(eu.Dispositivos[1].EmUsoPor, "");
  EXPECT_FALSE(eu.Online);  // o próprio PC segue o estado da conexão
  EXPECT_TRUE(e.Nos[0].Online);

  // Losing the connection keeps the known nodes but turns them offline. The error's kind, not its
  // text, sets PrecisaCredencial: a plain Erro leaves it false and one made by errCredencial
  // raises it.
  f.ag->aoDesconectar(base::Erro("x"));
  e = f.ag->Estado();
  for (const auto& n : e.Nos) EXPECT_FALSE(n.Online);
  EXPECT_EQ(e.Erro, "x");
  EXPECT_FALSE(e.PrecisaCredencial);
  f.ag->aoDesconectar(errCredencial("código recusado"));
  EXPECT_TRUE(f.ag->Estado().PrecisaCredencial);
}

TEST(Agente, VarreduraAplicaBloqueiosEPublicaSoMudancas) {
  Fixture f;
  f.listados = {disp("teclado", "Entrada"), disp("mouse", "mouse"), disp("pendrive", "DiskDrive")};
  f.ag->varrer();
  auto n = f.notificacoes();
  // Going from no scan at all to a first list counts as one change, however many devices it holds.
  EXPECT_EQ(n, 1u);
  auto meus = f.ag->Estado().Nos[0].Dispositivos;
  ASSERT_EQ(meus.size(), 3u);
  EXPECT_TRUE(meus[0].Bloqueado);
  EXPECT_TRUE(meus[1].Bloqueado);
  EXPECT_FALSE(meus[2].Bloqueado);

  f.ag->varrer();  // nada mudou: nada publicado
  EXPECT_EQ(f.notificacoes(), n);

  // An explicit choice overrides the block that came from the class, and the snapshot shows it
  // without another varrer.
  ASSERT_TRUE(f.ag->Bloquear("teclado", false));
  EXPECT_EQ(f.cfg->bloqueio("teclado"), std::make_pair(false, true));
  EXPECT_FALSE(f.ag->Estado().Nos[0].Dispositivos[0].Bloqueado);
  ASSERT_TRUE(f.ag->Bloquear("pendrive", true));
  EXPECT_TRUE(f.ag->Estado().Nos[0].Dispositivos[2].Bloqueado);
  // Bloquear publica na hora mesmo sem outra mudança.
  n = f.notificacoes();
  ASSERT_TRUE(f.ag->Bloquear("pendrive", true));
  EXPECT_EQ(f.notificacoes(), n + 1);

  // A missing list differs from an empty one, which keeps "not scanned yet" apart from "scanned,
  // nothing found". The last case shows that the comparison depends on order.
  EXPECT_FALSE(Agente::iguais(std::nullopt, std::vector<Dispositivo>{}));
  EXPECT_TRUE(Agente::iguais(std::vector<Dispositivo>{disp("a")}, std::vector<Dispositivo>{disp("a")}));
  EXPECT_FALSE(Agente::iguais(std::vector<Dispositivo>{disp("a"), disp("b")},
                              std::vector<Dispositivo>{disp("b"), disp("a")}));
}

TEST(Agente, ComandosSemConexaoECodigo) {
  Fixture f;
  struct Caso {
    const char* nome;
    base::Status s;
  };
  // The commands run here, while the table is built. Each must fail at once instead of waiting for
  // a connection.
  const Caso casos[] = {{"Conectar", f.ag->Conectar("n", "d")}, {"Desconectar", f.ag->Desconectar("n", "d")},
                        {"Esquecer", f.ag->Esquecer("n")},      {"NovoCodigo", f.ag->NovoCodigo()},
                        {"EncerrarCliente", f.ag->EncerrarCliente("n")}};
  for (const auto& c : casos) {
    ASSERT_FALSE(c.s) << c.nome;
    EXPECT_EQ(c.s.error().Texto(), "sem conexão com o servidor") << c.nome;
  }
  // After trimming, "abcd-ef" has six letters and is refused, while "abcd-efgh" with eight passes
  // and is stored in upper case. Storing a code needs no connection.
  auto curto = f.ag->DefinirCodigo("  abcd-ef ");
  ASSERT_FALSE(curto);
  EXPECT_EQ(curto.error().Texto(), "digite o código de atendimento que o técnico passou");
  ASSERT_TRUE(f.ag->DefinirCodigo("  abcd-efgh \n"));
  EXPECT_EQ(f.cfg->Atual().credencial, "ABCD-EFGH");
  // Colado com espaço sem quebra e com letras fora do ASCII.
  ASSERT_TRUE(f.ag->DefinirCodigo("\u00A0abçd-éfgh\u00A0"));
  // Trimming and upper-casing must work on characters, not bytes: in UTF-8 the no-break space, ç
  // and é take two bytes each.
  EXPECT_EQ(f.cfg->Atual().credencial, "ABÇD-ÉFGH");
}

// Por returns false for a full queue and for a closed one. Tirar gets an empty stop token, which
// can never be cancelled, so the queue has to be closed before the last call or that call would
// block.
TEST(Agente, FilaDeEnvioGuardaDezesseis) {
  Agente::Fila fila;
  for (int i = 0; i < 16; i++) EXPECT_TRUE(fila.Por(Mensagem{.Tipo = std::to_string(i)}));
  EXPECT_FALSE(fila.Por(Mensagem{.Tipo = "17"}));
  fila.Fechar();
  EXPECT_FALSE(fila.Por(Mensagem{.Tipo = "depois"}));
  // Fechada, ainda entrega o que tinha, em ordem, e depois nada.
  for (int i = 0; i < 16; i++) EXPECT_EQ(fila.Tirar({})->Tipo, std::to_string(i));
  EXPECT_FALSE(fila.Tirar({}));
}

// Separates notifying from warning. Each account message publishes a snapshot, but AvisoNum rises
// only when a known code is replaced: the first account and its repeat leave it at 0, the new code
// makes it 1. Two identical errors then take it to 3, so a repeated text can still be told apart
// by its number.
TEST(Agente, ContaEAvisos) {
  Fixture f;
  f.ag->tratar(Mensagem{.Tipo = "conta", .Conta = protocolo::InfoConta{"a@b", "AAAA-BBBB"}});
  auto n = f.notificacoes();
  f.ag->tratar(Mensagem{.Tipo = "conta", .Conta = protocolo::InfoConta{"a@b", "AAAA-BBBB"}});
  EXPECT_EQ(f.notificacoes(), n + 1);
  EXPECT_EQ(f.ag->Estado().AvisoNum, 0);
  f.ag->tratar(Mensagem{.Tipo = "conta", .Conta = protocolo::InfoConta{"a@b", "CCCC-DDDD"}});
  EXPECT_EQ(f.notificacoes(), n + 2);
  auto e = f.ag->Estado();
  EXPECT_EQ(e.AvisoNum, 1);
  EXPECT_EQ(e.Aviso, "Código de atendimento usado ou trocado. Novo código: CCCC-DDDD");
  f.ag->tratar(Mensagem{.Tipo = "erro", .Texto = "x"});
  f.ag->tratar(Mensagem{.Tipo = "erro", .Texto = "x"});
  EXPECT_EQ(f.ag->Estado().AvisoNum, 3);
  // An account message without an account clears the stored one.
  f.ag->tratar(Mensagem{.Tipo = "conta"});
  EXPECT_EQ(CodificarEstado(f.ag->Estado()).find("\"conta\":null") != std::string::npos, true);
}

TEST(Agente, TecnicoSemLoginNaoUsaARede) {
  auto ouv = *base::OuvinteTCP::Escutar("127.0.0.1", 0);
  std::atomic<int> conexoes{0};
  // The lambda takes no stop token, so the stop that jthread requests on destruction does not
  // reach it; closing the listener is what ends Aceitar and lets the join return.
  std::jthread aceitador([&] {
    while (auto c = ouv->Aceitar()) conexoes++;
  });
  Fixture f("tecnico");
  {
    std::lock_guard l(f.cfg->mu);
    f.cfg->Servidor = "wss://127.0.0.1:" + std::to_string(ouv->Porta()) + "/ws";
  }
  std::stop_source parar;
  std::jthread t([&] { f.ag->Executar(parar.get_token()); });
  for (int i = 0; i < 200 && !f.ag->Estado().PrecisaCredencial; i++) std::this_thread::sleep_for(5ms);
  // Extra time for a wrong connection attempt to show up in the counter before it is compared with
  // zero.
  std::this_thread::sleep_for(50ms);
  auto e = f.ag->Estado();
  EXPECT_TRUE(e.PrecisaCredencial);
  // A missing login is reported through PrecisaCredencial alone, with no error text.
  EXPECT_EQ(e.Erro, "");
  EXPECT_EQ(conexoes.load(), 0);
  parar.request_stop();
  t.join();
  ouv->Close();
}

TEST(Agente, EsperasEntreTentativasCrescemAteOTeto) {
  // Um ouvinte que aceita e fecha: cada tentativa falha como "servidor inacessível".
  auto ouv = *base::OuvinteTCP::Escutar("127.0.0.1", 0);
  std::mutex mu;
  std::vector<base::Instante> tentativas;
  std::jthread aceitador([&] {
    while (auto c = ouv->Aceitar()) {
      std::lock_guard l(mu);
      // Stamped before the close, so the agent can only notice the failure, and start waiting,
      // after this instant. Each gap between stamps is therefore at least the wait itself.
      tentativas.push_back(base::Relogio::now());
      (*c)->Close();
    }
  });
  OpcoesAgente o;
  o.primeiraEspera = 40ms;
  o.esperaMaxima = 100ms;
  o.fixado = "";
  Fixture f("cliente", o);
  {
    std::lock_guard l(f.cfg->mu);
    f.cfg->Servidor = "ws://127.0.0.1:" + std::to_string(ouv->Porta()) + "/ws";
    f.cfg->Credencial = "ABCD-EFGH";
  }
  std::stop_source parar;
  std::jthread t([&] { f.ag->Executar(parar.get_token()); });
  for (int i = 0; i < 400; i++) {
    // Sleeps before taking the lock, so the accepting thread is not held up during the pause.
    std::this_thread::sleep_for(5ms);
    std::lock_guard l(mu);
    if (tentativas.size() >= 6) break;
  }
  parar.request_stop();
  t.join();
  ouv->Close();
  EXPECT_EQ(f.ag->Estado().Erro, "servidor inacessível");
  // Close does not join the accepting thread, so the vector still needs its lock here.
  std::lock_guard l(mu);
  ASSERT_GE(tentativas.size(), 6u);
  // Esperas mínimas: 40, 80, 100, 100, 100 ms (dobra até o teto).
  const std::chrono::milliseconds minimas[] = {40ms, 80ms, 100ms, 100ms, 100ms};
  // Six attempts give five gaps, at least 40 + 80 + 3 × 100 = 420 ms in all. Only lower bounds are
  // checked, because a busy machine can stretch a gap but not shorten it.
  for (size_t i = 0; i < 5; i++) EXPECT_GE(tentativas[i + 1] - tentativas[i], minimas[i]) << i;
}

TEST(Agente, AoPararFechaNormalmenteComEncerrado) {
  // O servidor de eco devolve o "ola": qualquer tipo diferente de "erro" aceita a conexão.
  teste::ServidorTeste srv({.tls = false});
  OpcoesAgente o;
  o.fixado = "";
  Fixture f("cliente", o);
  {
    std::lock_guard l(f.cfg->mu);
    f.cfg->Servidor = srv.Url("ws", "/eco");
    f.cfg->Credencial = "ABCD-EFGH";
  }
  std::stop_source parar;
  std::jthread t([&] { f.ag->Executar(parar.get_token()); });
  for (int i = 0; i < 1000 && !f.ag->Estado().Conectado; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(f.ag->Estado().Conectado);
  // Success here means that the request was accepted for sending, not that anyone answered it.
  EXPECT_EQ(f.ag->Conectar("n", "d").has_value(), true);
  parar.request_stop();
  t.join();
  // The server may record the close slightly after Executar has returned, hence the polling. 1000
  // is the WebSocket code for a normal closure.
  for (int i = 0; i < 200 && srv.UltimoFechamento().empty(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.UltimoFechamento(), "1000 encerrado");
}

// Um olá que não chega a sair volta com o erro da própria escrita, não como falta de resposta.
TEST(Agente, OlaQueNaoSaiDevolveOErroDaEscrita) {
  teste::ServidorTeste srv({.tls = false});
  OpcoesAgente o;
  o.fixado = "";
  // Keeps the agent in its first wait after the failure, so a second attempt cannot replace the
  // error under test. The stop must also cut this hour short, or the join below would hang.
  o.primeiraEspera = 1h;
  Fixture f("cliente", o);
  {
    std::lock_guard l(f.cfg->mu);
    f.cfg->Servidor = srv.Url("ws", "/derruba");
    f.cfg->Credencial = "ABCD-EFGH";
    // Maior que os buffers do sistema: a escrita ainda está a caminho quando o RST chega.
    f.cfg->Nome = std::string(32 << 20, 'n');
  }
  // O jthread pede o fim e junta também quando uma asserção sai antes.
  std::jthread t([&](std::stop_token st) { f.ag->Executar(st); });
  for (int i = 0; i < 2000 && f.ag->Estado().Erro.empty(); i++) std::this_thread::sleep_for(5ms);
  t.request_stop();
  t.join();
  auto erro = f.ag->Estado().Erro;
  EXPECT_FALSE(erro.empty());
  EXPECT_NE(erro, "o servidor não respondeu");
  EXPECT_NE(erro, "servidor inacessível");
}

// Fechar o programa com o servidor parado no meio da conexão: o agente para já, sem esperar o
// prazo da abertura ou o da resposta ao olá (aqui longos, para a espera aparecer).
TEST(Agente, PararInterrompeAConexaoEmCurso) {
  auto ouv = *base::OuvinteTCP::Escutar("127.0.0.1", 0);
  // Holds the accepted connections without answering or closing them, so the agent meets silence
  // and not a failure. Declared before the thread, it outlives the thread's join.
  std::vector<base::ConexaoPtr> presas;
  std::mutex muPresas;
  std::jthread aceitador([&] {
    while (auto c = ouv->Aceitar()) {
      std::lock_guard l(muPresas);
      presas.push_back(*c);
    }
  });
  teste::ServidorTeste srv({.tls = false});
  struct Caso {
    const char* nome;
    std::string servidor;
    std::function<bool()> chegou;
  } casos[] = {
      {"aperto TLS sem resposta", "wss://127.0.0.1:" + std::to_string(ouv->Porta()) + "/ws",
       [&] {
         std::lock_guard l(muPresas);
         return !presas.empty();
       }},
      {"olá sem resposta", srv.Url("ws", "/mudo"), [&] { return srv.Conexoes() > 0; }},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    OpcoesAgente o;
    // The peer never sends a certificate in the TLS case, so this pin is never compared with one.
    o.fixado = std::string(64, 'a');
    // "wss:" does not match this prefix, as its third character is an s, so only the plain address
    // gets here.
    if (c.servidor.starts_with("ws:")) o.fixado = "";
    o.limiteAbertura = 60s;
    o.limiteResposta = 60s;
    Fixture f("cliente", o);
    {
      std::lock_guard l(f.cfg->mu);
      f.cfg->Servidor = c.servidor;
      f.cfg->Credencial = "ABCD-EFGH";
    }
    std::stop_source parar;
    base::Disparo terminou;
    std::jthread t([&] {
      f.ag->Executar(parar.get_token());
      terminou.Disparar();
    });
    for (int i = 0; i < 2000 && !c.chegou(); i++) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(c.chegou());
    std::this_thread::sleep_for(100ms);  // já esperando o servidor
    parar.request_stop();
    // The 30 s allowed are half of either 60 s limit, so passing shows that the stop interrupted
    // the wait and not that a limit ran out.
    EXPECT_TRUE(terminou.Esperar({}, base::Relogio::now() + 30s));
  }
  ouv->Close();
}

// O envio de um diagnóstico para um servidor que não responde desiste quando pedem o fim.
TEST(Agente, DiagnosticoDesisteNoFechamento) {
  auto ouv = *base::OuvinteTCP::Escutar("127.0.0.1", 0);
  std::atomic<int> conexoes = 0;
  std::vector<base::ConexaoPtr> presas;
  std::jthread aceitador([&] {
    while (auto c = ouv->Aceitar()) {
      // Stored before the counter rises, so once the test sees a connection it is already being
      // held. Only this thread touches the vector, which is why it has no lock.
      presas.push_back(*c);
      conexoes++;
    }
  });
  OpcoesAgente o;
  o.fixado = "";
  Fixture f("cliente", o);
  {
    std::lock_guard l(f.cfg->mu);
    f.cfg->Servidor = "ws://127.0.0.1:" + std::to_string(ouv->Porta()) + "/ws";
    f.cfg->Credencial = "ABCD-EFGH";
  }
  std::stop_source parar;
  base::Disparo terminou;
  base::Status r;
  std::jthread t([&] {
    r = f.ag->EnviarDiagnostico("teste", "relatorio", parar.get_token());
    terminou.Disparar();
  });
  for (int i = 0; i < 2000 && conexoes == 0; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  parar.request_stop();
  // Shorter than the 30 s that the send may block by itself, so a timeout cannot pass for a
  // cancellation. r is read only after the signal, since the other thread writes it.
  ASSERT_TRUE(terminou.Esperar({}, base::Relogio::now() + 20s));
  EXPECT_FALSE(r);
  ouv->Close();
}

// Conexão que não anda: a fila de envio guarda 16 mensagens e descarta a 17ª, e nada além delas
// fica retido por baixo.
TEST(Agente, FilaCheiaDescartaADecimaSetima) {
  teste::ServidorTeste srv({.tls = false});
  OpcoesAgente o;
  o.fixado = "";
  Fixture f("cliente", o);
  {
    std::lock_guard l(f.cfg->mu);
    f.cfg->Servidor = srv.Url("ws", "/surdo");
    f.cfg->Credencial = "ABCD-EFGH";
  }
  std::jthread t([&](std::stop_token st) { f.ag->Executar(st); });
  for (int i = 0; i < 1000 && !f.ag->Estado().Conectado; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(f.ag->Estado().Conectado);
  ASSERT_TRUE(f.ag->mandar(Mensagem{.Tipo = "surdo"}));
  auto chegou = [&] {
    for (const auto& m : srv.Recebidas())
      if (m.find("surdo") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !chegou(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(chegou());
  // Maior que os buffers do sistema: fica a caminho, e a conexão não anda mais.
  ASSERT_TRUE(f.ag->mandar(Mensagem{.Tipo = "grande", .Texto = std::string(16 << 20, 'g')}));
  // A primeira pequena sai da fila para o escritor (que antes a passava adiante e ficava com ela).
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(f.ag->mandar(Mensagem{.Tipo = "m0"}));
  std::this_thread::sleep_for(500ms);
  int aceitas = 1;
  // m0 is already counted, so m1 to m15 fill the remaining places and m16 to m19 are refused. A
  // total of 17 would mean that one message had left the queue and was being held elsewhere.
  for (int i = 1; i < 20; i++) aceitas += f.ag->mandar(Mensagem{.Tipo = "m" + std::to_string(i)});
  EXPECT_EQ(aceitas, 16);
}

// Reconectar escreve o que já estava na fila antes de fechar a conexão.
TEST(Agente, ReconectarEntregaOQueEstavaNaFila) {
  teste::ServidorTeste srv({.tls = false});
  OpcoesAgente o;
  o.fixado = "";
  Fixture f("cliente", o);
  {
    std::lock_guard l(f.cfg->mu);
    f.cfg->Servidor = srv.Url("ws", "/lento");
    f.cfg->Credencial = "ABCD-EFGH";
  }
  // O jthread pede o fim e junta também quando uma asserção sai antes.
  std::jthread t([&](std::stop_token st) { f.ag->Executar(st); });
  for (int i = 0; i < 1000 && !f.ag->Estado().Conectado; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(f.ag->Estado().Conectado);
  constexpr int n = 12;  // abaixo da capacidade: a varredura também manda
  for (int i = 0; i < n; i++)
    ASSERT_TRUE(f.ag->mandar(Mensagem{.Tipo = "teste", .Texto = "m" + std::to_string(i) + ":" +
                                                                  std::string(100 << 10, 'x')}))
        << i;
  f.ag->Reconectar();
  // Returns the indices in order of arrival, so a single comparison catches loss, duplication and
  // reordering. The opening quote and the colon in the search text stop m1 from matching m10 or
  // m11.
  auto chegaram = [&] {
    std::vector<int> r;
    for (const auto& m : srv.Recebidas())
      for (int i = 0; i < n; i++)
        if (m.find("\"m" + std::to_string(i) + ":") != std::string::npos) r.push_back(i);
    return r;
  };
  // Espera a reconexão (um novo olá) e então confere o que chegou antes dela.
  for (int i = 0; i < 2000; i++) {
    int olas = 0;
    for (const auto& m : srv.Recebidas()) olas += m.find("\"ola\"") != std::string::npos;
    // Each connection opens with its own olá, so the second one proves that the agent has dialled
    // again.
    if (olas >= 2) break;
    std::this_thread::sleep_for(5ms);
  }
  t.request_stop();
  t.join();
  std::vector<int> todas(n);
  for (int i = 0; i < n; i++) todas[i] = i;
  EXPECT_EQ(chegaram(), todas);
}

// For an accepted n the delay runs from 500 ms up to n × 1000 + 500, so "3" allows 3500. The
// largest n that fits is 9223372036854775, whose bound stays 307 below the int64_t maximum; one
// more overflows. 2305843009213693952 is 2^61, and multiplied by 1000 it is a multiple of 2^64, so
// it would wrap to zero.
TEST(Agente, ValoresDaQuedaSimulada) {
  const int64_t agora = 1'765'000'123'456'789'012;
  struct Caso {
    const char* valor;
    int64_t maximoMs;  // 0: nenhuma queda
  } casos[] = {
      {"1", 1500},     {"3", 3500},    {"+2", 2500}, {"0", 0},   {"-3", 0},  {"abc", 0}, {"", 0},
      {" 1", 0},       {"1 ", 0},      {"1.5", 0},   {"99999999999999999999", 0},
      {"9223372036854775807", 0},      {"2305843009213693952", 0},  // este zerava o divisor
      {"9223372036854776", 0},         {"9223372036854775", 9223372036854775000 + 500 - 1},
  };
  for (const auto& c : casos) {
    auto d = atrasoQueda(c.valor, agora);
    if (c.maximoMs == 0) {
      EXPECT_FALSE(d) << c.valor;
      continue;
    }
    ASSERT_TRUE(d) << c.valor;
    EXPECT_GE(d->count(), 500) << c.valor;
    EXPECT_LE(d->count(), c.maximoMs) << c.valor;
  }
  // Relógio antes de 1970 (negativo): o atraso continua no intervalo.
  auto d = atrasoQueda("1", -1'234'567);
  // In C++ the remainder of a negative number is negative or zero, so a clock value used without
  // adjustment could pull the delay below 500.
  ASSERT_TRUE(d);
  EXPECT_GE(d->count(), 500);
  EXPECT_LT(d->count(), 1500);
}
