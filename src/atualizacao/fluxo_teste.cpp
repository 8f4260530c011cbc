// O fluxo de atualização do App e o envio de diagnósticos contra um kelvara-servidor de verdade.
// Este executável de testes é o "0.2.5" com a chave de teste; o programa trocado é uma cópia numa
// pasta temporária, nunca o próprio executável de testes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agente/agente.h"
#include "agente/clientehttp.h"
#include "app/app.h"
#include "app/falhas.h"
#include "atualizacao/atualizacao.h"
#include "atualizacao/publicar.h"
#include "base/log.h"
#include "base/pasta_temporaria.h"
#include "servidor/banco.h"
#include "servidor/servidor.h"

using namespace kelvara;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Given to the server in SetUp and presented again by Entrar in the diagnostics test; both sides
// must use the same text for the registration to pass.
const std::string kCadastro = "chave-de-cadastro-teste";

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}
void gravar(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// Polls every 10 ms instead of sleeping a fixed time, so a fast run ends early. The steady clock
// is not affected by changes to the system time.
template <class F>
bool esperarQue(F f, std::chrono::milliseconds limite = 30s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that became true during the final sleep.
  return f();
}

// Replaces the real USB sessions. The number returned by Ativas is what matters to these tests:
// with 1 the App must refuse to update, with 0 it may.
struct Sessoes final : agente::SessoesUSB {
  int ativas = 0;
  explicit Sessoes(int n) : ativas(n) {}
  void comecarCompartilhamento(const std::string&, const std::string&) override {}
  void pararCompartilhamento(const std::string&) override {}
  void atenderTunel(const std::string&, int64_t) override {}
  void comecarUso(const std::string&, const std::string&, const std::string&) override {}
  void pararUso(const std::string&) override {}
  void reconciliarSessoes(const std::vector<std::string>&) override {}
  void PararTudo() override {}
  int Ativas() override { return ativas; }
  std::vector<protocolo::Dispositivo> Compartilhados() override { return {}; }
};

// Linhas do registro do processo, guardadas enquanto o teste roda.
struct Registro {
  std::mutex mu;
  std::string linhas;
  Registro() {
    // The function keeps a pointer to this object, so it is valid only while the object lives.
    // Create it before the steps whose lines the test wants to see.
    base::LogParaFuncao([this](std::string_view l) {
      std::lock_guard g(mu);
      linhas += l;
    });
  }
  // Runs before the members are destroyed, so the log stops pointing here while mu and linhas
  // still exist.
  ~Registro() { base::LogParaFuncao(nullptr); }
  // Searches the joined text, so a sought string ending in a line break also proves that the line
  // ends there.
  bool tem(const std::string& s) {
    std::lock_guard g(mu);
    return linhas.find(s) != std::string::npos;
  }
};

class Fluxo : public ::testing::Test {
 protected:
  base::PastaTemporaria pasta{"kelvara-fluxo"};
  fs::path pub, exe;
  std::unique_ptr<servidor::Servidor> srv;
  std::string pem = ler(fs::path(KELVARA_PASTA_TESTE) / "assinatura-teste.pem");
  std::unique_ptr<app::App> a;
  // Guards eventos: emitir may be called from the App's background tasks while the test reads the
  // list through fases().
  std::mutex muEventos;
  std::vector<app::EstadoAtualizacao> eventos;
  std::atomic<int> saidas{0};

  void SetUp() override {
    pub = pasta.p / "atualizacoes";
    fs::create_directories(pub);
    fs::create_directories(pasta.p / "programa");
    exe = pasta.p / "programa" / "kelvara";
    gravar(exe, "programa 0.2.5");
    servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    o.porta = 0;
    o.dados = (pasta.p / "dados").string();
    o.atualizacoes = pub.string();
    // Needed by the diagnostics test, which registers an account before sending.
    o.chaveCadastro = kCadastro;
    o.tarefas = 2;
    auto s = servidor::Servidor::Iniciar(o);
    ASSERT_TRUE(s) << s.error().Texto();
    srv = std::move(*s);
  }
  // The App goes first because its agent talks to the server, and both go before the temporary
  // folder. The diagnostics test has already reset them; doing it again on null pointers has no
  // effect.
  void TearDown() override {
    a.reset();
    srv.reset();
  }

  // O App do técnico como o main o monta, com o certificado do servidor de teste.
  void montar(int sessoesAtivas = 0, std::string modo = "tecnico") {
    // The file does not exist on the first call, and loading must still succeed; the fields are
    // filled in by hand below.
    auto cfg = agente::CarregarConfig((pasta.p / "Kelvara" / (modo + ".json")).string());
    ASSERT_TRUE(cfg);
    (*cfg)->Papel = modo;
    (*cfg)->Modo = "app";
    (*cfg)->Servidor = srv->URL();
    (*cfg)->Nome = "PC do teste";
    agente::OpcoesAgente op;
    op.fixado = srv->Fixado();
    // Calling montar a second time in a test discards the previous App and starts with a fresh
    // state, but eventos and saidas belong to the fixture and are not cleared.
    a = std::make_unique<app::App>();
    a->modo = modo;
    a->agente = std::make_unique<agente::Agente>(*cfg, std::make_unique<Sessoes>(sessoesAtivas), op);
    a->atu.exe = exe.string();
    // The arguments of a program that was itself reopened by an update: the old pair with 1234
    // must be replaced on the next reopening, while the other argument must be kept.
    a->args = {"--apos-atualizar", "1234", "--janela=navegador"};
    a->emitir = [this](const std::string& ev, const std::string& json) {
      ASSERT_EQ(ev, "atualizacao");
      // Reading the JSON back also checks the field names that the interface receives: a missing
      // one becomes null and get throws.
      auto j = nlohmann::json::parse(json);
      std::lock_guard l(muEventos);
      eventos.push_back({j["fase"].get<std::string>(), j["versao"].get<std::string>(), j["progresso"].get<double>(),
                         j["erro"].get<std::string>(), j["atual"].get<std::string>()});
    };
    // Counts the requests to close instead of closing anything, so a test can tell a reopening
    // from a failure.
    a->sairDaJanela = [this] { saidas++; };
  }

  // Publica a 0.2.6 com o conteúdo dado, como o kelvara-assinar faz.
  void publicar(const std::string& conteudo, std::string modo = "tecnico") {
    fs::path origem = pasta.p / "novo";
    gravar(origem, conteudo);
    // The file goes out under a name taken from the version; for the tecnico it is
    // "kelvara-0.2.6", which DownloadRecusadoViraErroENaoSobraNada overwrites.
    auto m = atualizacao::Publicar(pem, "0.2.6", pub.string(), {{modo, origem.string()}});
    ASSERT_TRUE(m) << m.error().Texto();
  }

  // Merges consecutive repeats, since the download emits "baixando" once per progress step:
  // baixando, baixando, instalando comes back as two phases, however many parts there were.
  std::vector<std::string> fases() {
    std::lock_guard l(muEventos);
    std::vector<std::string> f;
    for (const auto& e : eventos)
      if (f.empty() || f.back() != e.Fase) f.push_back(e.Fase);
    return f;
  }
};

}  // namespace

TEST_F(Fluxo, InstalaTrocaEReabreComOsArgumentosCertos) {
  Registro reg;
  montar();
  // The script writes to ".tmp" and then renames it, so once this path exists its content is
  // complete and the wait below cannot read half of it.
  fs::path saida = pasta.p / "argumentos";
  // O "programa novo" é um script: mostra que foi iniciado e com quais argumentos.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + saida.string() + ".tmp'\nmv '" + saida.string() +
                       ".tmp' '" + saida.string() + "'\n";
  // The padding is a single line starting with '#', which the shell takes as a comment, so the
  // script still runs.
  script += std::string(2 << 20, '#') + "\n";  // grande o bastante para passar por muitas partes
  publicar(script);

  EXPECT_TRUE(a->procurarEInstalar());
  EXPECT_EQ(saidas.load(), 1);
  // The new program is a separate process and may start after procurarEInstalar has returned.
  ASSERT_TRUE(esperarQue([&] { return fs::exists(saida); }));
  // The number is this test's own process, the one the new program must wait for. The earlier 1234
  // is gone and the option appears only once.
  EXPECT_EQ(ler(saida), "--apos-atualizar\n" + std::to_string(getpid()) + "\n--janela=navegador\n");
  EXPECT_EQ(ler(exe), script);
  EXPECT_EQ(ler(exe.string() + ".antigo"), "programa 0.2.5");
  EXPECT_FALSE(fs::exists(exe.string() + ".novo"));
  EXPECT_EQ(fases(), (std::vector<std::string>{"baixando", "instalando"}));
  auto e = a->Atualizacao();
  EXPECT_EQ(e.Fase, "instalando");
  EXPECT_EQ(e.Versao, "0.2.6");
  EXPECT_EQ(e.Progresso, 1.0);
  EXPECT_EQ(e.Atual, "0.2.5");
  EXPECT_TRUE(reg.tem("atualizacao: baixando a versao 0.2.6\n"));
  EXPECT_TRUE(reg.tem("atualizacao: versao 0.2.6 instalada, reabrindo\n"));
  // Uma segunda busca acha a mesma versão, mas o "programa" agora é o novo só neste teste: o App ainda é 0.2.5.
  atualizacao::LimparAntigo(exe.string());
  EXPECT_FALSE(fs::exists(exe.string() + ".antigo"));
}

TEST_F(Fluxo, ProgramaNovoQueNaoIniciaFicaEmFalhouEOAnteriorVolta) {
  Registro reg;
  montar();
  // Download, size and digest are all in order; the failure comes only on starting it, after the
  // swap, so the previous program has to be put back.
  publicar("isto nao e um executavel\n");
  EXPECT_FALSE(a->procurarEInstalar());
  EXPECT_EQ(saidas.load(), 0);
  EXPECT_EQ(ler(exe), "programa 0.2.5");
  // The rejected program is kept under another name, which frees the original path for the
  // previous one.
  EXPECT_EQ(ler(exe.string() + ".falhou"), "isto nao e um executavel\n");
  EXPECT_FALSE(fs::exists(exe.string() + ".novo"));
  auto e = a->Atualizacao();
  EXPECT_EQ(e.Fase, "erro");
  EXPECT_EQ(e.Versao, "0.2.6");
  EXPECT_EQ(e.Progresso, 0.0);
  EXPECT_TRUE(e.Erro.starts_with("Não foi possível atualizar para a versão 0.2.6: ")) << e.Erro;
  EXPECT_TRUE(reg.tem("atualizacao 0.2.6 falhou: ")) << reg.linhas;
  EXPECT_EQ(fases().back(), "erro");
  // Livre para outra tentativa.
  std::lock_guard l(a->atu.mu);
  // If this stayed true, later attempts would return without doing anything, as
  // AtualizarAgoraComSessoesRecusaESemSessoesRoda shows.
  EXPECT_FALSE(a->atu.rodando);
}

TEST_F(Fluxo, DownloadRecusadoViraErroENaoSobraNada) {
  Registro reg;
  montar();
  publicar("programa 0.2.6");
  // Overwritten only after publishing: the signed manifest still describes the 14 original bytes,
  // so the signature passes and the file check has to refuse the 25 served.
  gravar(pub / "kelvara-0.2.6", "programa 0.2.6 adulterado");
  EXPECT_FALSE(a->procurarEInstalar());
  EXPECT_EQ(ler(exe), "programa 0.2.5");
  EXPECT_FALSE(fs::exists(exe.string() + ".novo"));
  auto e = a->Atualizacao();
  EXPECT_EQ(e.Fase, "erro");
  EXPECT_EQ(e.Erro, std::string("Não foi possível atualizar para a versão 0.2.6: ") + atualizacao::ErrNaoConfere);
  EXPECT_TRUE(reg.tem(std::string("atualizacao 0.2.6 falhou: ") + atualizacao::ErrNaoConfere));
}

TEST_F(Fluxo, BuscaQueFalhaSoRegistraESemNadaPublicadoNadaMuda) {
  Registro reg;
  montar();
  EXPECT_FALSE(a->procurarEInstalar());  // 404: nada publicado, nada registrado
  EXPECT_TRUE(fases().empty());
  // The envelope is readable and its signature is valid base64, but far too short, so the search
  // ends in a signature error and not in an unreadable manifest.
  gravar(pub / "manifesto", "{\"conteudo\":\"{}\",\"assinatura\":\"AAAA\"}");
  EXPECT_FALSE(a->procurarEInstalar());
  EXPECT_TRUE(reg.tem(std::string("atualizacao: ") + atualizacao::ErrAssinatura));
  // A failed search goes to the log only; the window gets no event, since the user asked for
  // nothing and no new version is known.
  EXPECT_TRUE(fases().empty());
  EXPECT_EQ(a->Atualizacao().Fase, "");
  EXPECT_EQ(ler(exe), "programa 0.2.5");
}

TEST_F(Fluxo, AtualizarAgoraComSessoesRecusaESemSessoesRoda) {
  montar(1);
  publicar("programa 0.2.6");
  // The text returned is the reason for refusing; an empty one means that the update has started.
  EXPECT_EQ(a->AtualizarAgora(), "encerre os atendimentos em andamento antes de atualizar");
  // Waits for the background tasks, so that the checks below would also notice an update started
  // by mistake.
  a->atu.tarefas.Juntar();
  EXPECT_TRUE(fases().empty());
  EXPECT_EQ(ler(exe), "programa 0.2.5");

  montar(0);
  // Enquanto uma execução está em andamento, outra não começa nada.
  {
    std::lock_guard l(a->atu.mu);
    // Set by hand to imitate a run in progress, with no need to win a race against a real one. It
    // has to be undone before AtualizarAgora.
    a->atu.rodando = true;
  }
  EXPECT_FALSE(a->procurarEInstalar());
  EXPECT_TRUE(fases().empty());
  {
    std::lock_guard l(a->atu.mu);
    a->atu.rodando = false;
  }
  EXPECT_EQ(a->AtualizarAgora(), "");
  // AtualizarAgora returns before the work is finished; without this wait the phase could still be
  // an intermediate one.
  a->atu.tarefas.Juntar();
  // "programa 0.2.6" não é executável: a execução chegou até o fim e voltou ao anterior.
  EXPECT_EQ(a->Atualizacao().Fase, "erro");
  EXPECT_EQ(ler(exe), "programa 0.2.5");
}

TEST_F(Fluxo, VerificacaoPeriodicaSoAnunciaEParaQuandoCancelada) {
  montar();
  publicar("programa 0.2.6");
  // Shortened so that the test does not wait for the normal period.
  a->atu.intervalo = 50ms;
  std::stop_source parar;
  std::jthread t([&] { a->procurarSempre(parar.get_token()); });
  ASSERT_TRUE(esperarQue([&] { return a->Atualizacao().Fase == "disponivel"; }));
  parar.request_stop();
  t.join();
  auto e = a->Atualizacao();
  EXPECT_EQ(e.Versao, "0.2.6");
  // Zero progress, with no ".novo" on disk, shows that the periodic check announces the version
  // without downloading it.
  EXPECT_EQ(e.Progresso, 0.0);
  EXPECT_EQ(ler(exe), "programa 0.2.5");
  EXPECT_FALSE(fs::exists(exe.string() + ".novo"));
  // Uma versão só para o outro modo não é anunciada ao técnico.
  montar(0, "tecnico");
  // The current manifest still offers 0.2.6 to the tecnico; it has to go before the one for the
  // other mode is published.
  fs::remove(pub / "manifesto");
  publicar("programa 0.2.6", "cliente");
  a->atu.intervalo = 20ms;
  std::stop_source parar2;
  std::jthread t2([&] { a->procurarSempre(parar2.get_token()); });
  // Room for several rounds at 20 ms each, so an unwanted announcement would have had time to
  // appear.
  std::this_thread::sleep_for(300ms);
  parar2.request_stop();
  t2.join();
  EXPECT_EQ(a->Atualizacao().Fase, "");
}

// ------------------------------------------------------------------ diagnósticos

TEST_F(Fluxo, DiagnosticoComCabecalhoCorteEStatus) {
  Registro reg;
  montar();
  auto semLogin = a->agente->EnviarDiagnostico("titulo", "texto");
  ASSERT_FALSE(semLogin);
  EXPECT_EQ(semLogin.error().Texto(), "sem login");
  // Without a login it fails before any sending, so not even an attempt is logged.
  EXPECT_FALSE(reg.tem("diagnostico"));

  ASSERT_TRUE(a->agente->Entrar(srv->URL(), "tec@exemplo.com", "senha-forte-123", kCadastro));
  // Well above the 921600 bytes checked at the end, so this text has to be cut.
  std::string grande(2000000, 'r');
  ASSERT_TRUE(a->agente->EnviarDiagnostico("sessao USB (lado do cliente) · Pendrive · 1-2", grande));
  EXPECT_TRUE(reg.tem("diagnostico enviado (sessao USB (lado do cliente) · Pendrive · 1-2): 204\n"));

  // Credencial que o servidor não conhece: 401, registrado e devolvido.
  std::string credencial;
  {
    std::lock_guard l(a->agente->cfg().mu);
    // Saved in order to be restored later; the lock is needed because the agent may use the
    // configuration at the same time.
    credencial = a->agente->cfg().Credencial;
    a->agente->cfg().Credencial = std::string(64, 'b');
  }
  auto recusado = a->agente->EnviarDiagnostico("t", "x");
  ASSERT_FALSE(recusado);
  EXPECT_EQ(recusado.error().Texto(), "servidor respondeu 401");
  EXPECT_TRUE(reg.tem("diagnostico enviado (t): 401\n"));

  // O relatório da execução anterior, pelo caminho que o início usa (primeira tentativa em 10 s).
  {
    std::lock_guard l(a->agente->cfg().mu);
    a->agente->cfg().Credencial = credencial;
  }
  std::string relatorio = app::montarRelatorio("erro fatal: SIGSEGV (sinal 11)", std::string("linha 1\nlinha 2\n"));
  // Uses the token of the jthread itself: if the assertion below fails, its destructor requests
  // the stop and joins, instead of leaving the sender retrying.
  std::jthread envio([&](std::stop_token st) { a->enviarFalhaPendente(relatorio, st); });
  ASSERT_TRUE(esperarQue([&] { return reg.tem("diagnostico enviado (programa fechou inesperadamente na ultima vez): 204"); },
                         60s));
  envio.join();

  // Copied now because the agent disappears with the App on the next line.
  std::string id = a->agente->cfg().ID;
  a.reset();
  srv.reset();  // o banco fechado, lido por fora
  auto banco = servidor::Banco::Abrir((pasta.p / "dados" / "kelvara.db").string());
  ASSERT_TRUE(banco);
  auto conta = (*banco)->ContaPorEmail("tec@exemplo.com");
  ASSERT_TRUE(conta && *conta);
  auto d = (*banco)->Diagnosticos((*conta)->id);
  ASSERT_TRUE(d);
  // Two and not three: the one answered with 401 was not stored.
  ASSERT_EQ(d->size(), 2u);
  const std::string& corpo = (*d)[0].corpo;
  EXPECT_EQ((*d)[0].no, id);
  // Two header lines, a blank one and then the text. The first line identifies version, mode,
  // computer and id; the second has the title and the time, with Z or an offset as its zone.
  std::regex cabecalho("^Kelvara 0\\.2\\.5 · tecnico · PC PC do teste \\(" + id +
                       "\\) · windows\nsessao USB \\(lado do cliente\\) · Pendrive · 1-2 · "
                       "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n\nrrr");
  EXPECT_TRUE(std::regex_search(corpo.substr(0, 300), cabecalho)) << corpo.substr(0, 300);
  // The limit includes the header, so slightly less than 921600 bytes of the text survive. The
  // marker comes on top: 921600 + 11 = 921611.
  EXPECT_EQ(corpo.size(), 921600u + std::string("\n(cortado)\n").size());
  EXPECT_TRUE(corpo.ends_with("rrr\n(cortado)\n"));
  const std::string& falha = (*d)[1].corpo;
  EXPECT_NE(falha.find("\nprograma fechou inesperadamente na ultima vez · "), std::string::npos);
  // A short report arrives whole, right after the header's blank line and with no cut marker.
  EXPECT_TRUE(falha.ends_with("\n\n" + relatorio)) << falha;
}
