/*
 * Tests the application layer at two levels: some cases call its functions and App methods in this
 * process, others run the built executable through a shell and check its exit status, output and
 * files. Ambiente points XDG_CONFIG_HOME at a temporary directory, so the configuration that
 * NovoApp and the program read and write stays inside it. rodar starts the program on that same
 * directory, waits for the page address to appear and ends it with SIGTERM. The last test searches
 * the bytes of two binaries instead of running them.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>

#include "base/pasta_temporaria.h"

using namespace kelvara;
using namespace kelvara::app;
namespace fs = std::filesystem;

// The match is exact and case-sensitive, so the near misses "--Cliente", "--cliente=1" and
// "--clientes" must all leave the mode alone.
TEST(App, EscolhaDoModo) {
  struct Caso {
    const char* padrao;
    std::vector<std::string> args;
    const char* modo;
  };
  const Caso casos[] = {
      {"", {}, "tecnico"},
      {"", {"--cliente"}, "cliente"},
      {"", {"-v", "x", "--cliente"}, "cliente"},
      {"", {"--Cliente"}, "tecnico"},
      {"", {"--cliente=1"}, "tecnico"},
      {"", {"--clientes"}, "tecnico"},
      {"cliente", {}, "cliente"},
      {"cliente", {"--tecnico"}, "cliente"},
      {"outro", {}, "tecnico"},
  };
  for (const auto& c : casos) EXPECT_EQ(escolherModo(c.padrao, c.args), c.modo) << c.padrao;
}

TEST(App, NormalizarServidor) {
  struct Caso {
    const char* entrada;
    const char* saida;
  };
  const Caso casos[] = {
      {"   ", ""},
      {"", ""},
      {"relay.exemplo.com", "wss://relay.exemplo.com/ws"},
      {" relay.exemplo.com:8443/ ", "wss://relay.exemplo.com:8443/ws"},
      {"wss://relay.exemplo.com/ws", "wss://relay.exemplo.com/ws"},
      {"ws://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
      {"https://x", "wss://https://x/ws"},
      {"x//", "wss://x//ws"},
      {"\u00A0relay.exemplo.com\u00A0\u2003", "wss://relay.exemplo.com/ws"},  // colado de uma página
      {"\u3000\u00A0", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(normalizarServidor(c.entrada), c.saida) << c.entrada;
}

namespace {

// Holds the configuration directory for the length of a test. tmp must stay declared before pasta,
// which is initialised from it. The variable belongs to the whole process, so two of these alive
// at once would redirect each other, and the destructor removes it instead of restoring an earlier
// value.
struct Ambiente {
  base::PastaTemporaria tmp;
  fs::path pasta = tmp.p;
  Ambiente() { setenv("XDG_CONFIG_HOME", pasta.c_str(), 1); }
  ~Ambiente() { unsetenv("XDG_CONFIG_HOME"); }
  fs::path arquivo(const char* modo) const { return pasta / "Kelvara" / (std::string(modo) + ".json"); }
  // A missing or malformed file makes parse throw, which fails the test that asked for it.
  nlohmann::json ler(const char* modo) const {
    std::ifstream f(arquivo(modo));
    return nlohmann::json::parse(f);
  }
  void gravar(const char* modo, const std::string& texto) const {
    fs::create_directories(arquivo(modo).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the program or NovoApp reads it.
    std::ofstream(arquivo(modo)) << texto;
  }
};

// Roda o executável com a pasta de configuração do ambiente; devolve {status, saída de erro}.
std::pair<int, std::string> rodar(const Ambiente& amb, const std::string& args) {
  // O programa abre a página (sem navegador) e fica até um SIGTERM, mandado quando o endereço aparece;
  // se terminar antes (erro), o laço para junto.
  std::string end = (amb.pasta / "endereco").string();
  // The shell keeps the program in the background with its pid in $p and polls every 50 ms until
  // the address file has content or the process is gone. After SIGTERM, wait collects the
  // program's own status. The address file is then removed, because a leftover would make the next
  // run in the same directory be stopped at once.
  std::string cmd = "XDG_CONFIG_HOME='" + amb.pasta.string() + "' KELVARA_NAVEGADOR=nenhum KELVARA_ENDERECO_PAGINA='" +
                    end + "' " KELVARA_EXECUTAVEL " --janela=navegador " + args + " 2>&1 & p=$!; " +
                    "while kill -0 $p 2>/dev/null && [ ! -s '" + end + "' ]; do sleep 0.05; done; " +
                    "kill -TERM $p 2>/dev/null; wait $p; s=$?; rm -f '" + end + "'; exit $s";
  FILE* p = popen(cmd.c_str(), "r");
  std::string saida;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) saida.append(buf, n);
  int st = pclose(p);
  // -1 means the shell itself did not exit normally. A program killed by a signal shows up through
  // wait as 128 plus the signal number, so an unhandled SIGTERM gives 143 and not 0.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, saida};
}

}  // namespace

// The client's edited address is replaced by the build's, in memory and on file, while the
// technician's is kept. The last case empties the technician's address to show the default filling
// it.
TEST(App, RegrasDoServidorPorModo) {
  Ambiente amb;
  amb.gravar("cliente", R"({"id":"c1","servidor":"wss://editado/ws"})");
  amb.gravar("tecnico", R"({"id":"t1","servidor":"wss://outro/ws"})");
  auto cli = NovoApp("cliente", "wss://padrao/ws");
  ASSERT_TRUE(cli);
  EXPECT_EQ((*cli)->ServidorAtual(), "wss://padrao/ws");
  EXPECT_EQ(amb.ler("cliente")["servidor"], "wss://padrao/ws");
  EXPECT_EQ(amb.ler("cliente")["papel"], "cliente");
  EXPECT_EQ(amb.ler("cliente")["modo"], "app");

  auto tec = NovoApp("tecnico", "wss://padrao/ws");
  ASSERT_TRUE(tec);
  EXPECT_EQ((*tec)->ServidorAtual(), "wss://outro/ws");
  EXPECT_EQ(amb.ler("tecnico")["papel"], "tecnico");

  amb.gravar("tecnico", R"({"id":"t1","servidor":""})");
  EXPECT_EQ((*NovoApp("tecnico", "wss://padrao/ws"))->ServidorAtual(), "wss://padrao/ws");
}

// Runs the real program twice on one directory: the first run must create the configuration of its
// own mode and no other, the second must reuse it.
TEST(App, ExecutavelNoModoClienteCriaConfiguracao) {
  Ambiente amb;
  auto [st, saida] = rodar(amb, "--cliente");
  EXPECT_EQ(st, 0) << saida;
  ASSERT_TRUE(fs::exists(amb.arquivo("cliente"))) << saida;
  EXPECT_FALSE(fs::exists(amb.arquivo("tecnico")));
  auto j = amb.ler("cliente");
  std::string id = j["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_FALSE(j["nome"].get<std::string>().empty());
  EXPECT_EQ(j["bloqueios"], nlohmann::json::object());
  EXPECT_FALSE(j.contains("email"));
  EXPECT_EQ(j["credencial"], "");
  EXPECT_EQ(j["papel"], "cliente");
  // O registro da execução: linhas com data e hora, e o fechamento ordenado (SIGTERM) por último.
  std::ifstream f(amb.pasta / "Kelvara" / "programa-cliente.log");
  std::string registro((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Positions 4, 7 and 10 are the separators of a line that starts with "YYYY/MM/DD ".
  EXPECT_TRUE(registro.size() > 20 && registro[4] == '/' && registro[7] == '/' && registro[10] == ' ') << registro << saida;
  EXPECT_TRUE(registro.ends_with("== fechado normalmente\n")) << registro;

  // A second start must load the saved file; a new id here would mean the configuration had been
  // created again.
  rodar(amb, "--cliente");
  EXPECT_EQ(amb.ler("cliente")["id"], id);
}

// The program ends by itself before giving an address, so the polling loop in rodar stops on kill
// -0 and the status seen is the program's own.
TEST(App, ConfiguracaoIlegivelEncerraComStatus1) {
  Ambiente amb;
  amb.gravar("tecnico", "{ quebrado");
  auto [st, saida] = rodar(amb, "");
  EXPECT_EQ(st, 1);
  // A linha fatal vai ao registro da execução, já aberto; nenhuma janela abre.
  std::ifstream f(amb.pasta / "Kelvara" / "programa-tecnico.log");
  std::string registro((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(registro.find("json inválido"), std::string::npos) << registro << saida;
  EXPECT_EQ(registro.find("janela:"), std::string::npos) << registro;
}

// Refusals come in a fixed order: the server is checked before the key, and both before the agent
// is called. startup is never called here, which is why Conectar finds no connection.
TEST(App, MetodosConferemAEntrada) {
  Ambiente amb;
  auto a = NovoApp("tecnico", "");
  ASSERT_TRUE(a);
  App& app = **a;
  EXPECT_EQ(app.Modo(), "tecnico");
  EXPECT_EQ(app.Entrar("   ", "a@b", "x"), "informe o endereço do servidor");
  EXPECT_EQ(app.CriarConta("", "a@b", "x", "k"), "informe o endereço do servidor");
  EXPECT_EQ(app.CriarConta("relay", "a@b", "x", "  \t "), "informe a chave de cadastro do servidor");
  EXPECT_EQ(app.Conectar("n", "d"), "sem conexão com o servidor");
  // Um espaço no meio do endereço não é servidor a procurar na rede.
  EXPECT_EQ(app.Entrar("relay exemplo.com", "a@b", "x"), "endereço do servidor inválido");
  EXPECT_EQ(app.CriarConta("relay\texemplo.com:8443", "a@b", "x", "k"), "endereço do servidor inválido");

  // Sixty "é" take 120 bytes but count as 60 characters, so the name is accepted; adding "x" makes
  // 61 and it is refused. This fails if the limit is ever measured in bytes.
  std::string sessenta;
  for (int i = 0; i < 60; i++) sessenta += "é";
  EXPECT_EQ(app.RenomearPC("  Caixa 1  "), "");
  EXPECT_EQ(app.NomeDoPC(), "Caixa 1");
  EXPECT_EQ(app.RenomearPC(sessenta), "");
  EXPECT_EQ(app.RenomearPC(sessenta + "x"), "o nome precisa ter de 1 a 60 caracteres");
  EXPECT_EQ(app.RenomearPC("   "), "o nome precisa ter de 1 a 60 caracteres");
  // The two refused names must leave the last accepted one in place, in memory and in the file.
  EXPECT_EQ(app.NomeDoPC(), sessenta);
  EXPECT_EQ(amb.ler("tecnico")["nome"], sessenta);
}

TEST(App, MetodosLigadosPelaPagina) {
  Ambiente amb;
  auto a = NovoApp("tecnico", "");
  ASSERT_TRUE(a);
  auto& app = **a;
  // The rows run in order on one App, so NomeDoPC expects the name set by the row above it. The
  // refused rows cover a wrong number of arguments, wrong types, wrong letter case, a method not
  // offered to the page, an object in place of the list, and invalid JSON.
  struct Caso {
    const char* metodo;
    const char* args;
    const char* resposta;  // nulo: recusado, e nada roda
  } casos[] = {
      {"Modo", "[]", R"("tecnico")"},
      {"RenomearPC", R"(["  PC da Bancada  "])", R"("")"},
      {"NomeDoPC", "[]", R"("PC da Bancada")"},
      {"RenomearPC", R"([" "])", R"("o nome precisa ter de 1 a 60 caracteres")"},
      {"Entrar", R"([" ", "a@b.c", "x"])", R"("informe o endereço do servidor")"},
      {"Conectar", R"(["no", "disp"])", R"("sem conexão com o servidor")"},
      {"Sair", "[]", "null"},
      {"RenomearPC", "[]", nullptr},
      {"RenomearPC", R"(["a", "b"])", nullptr},
      {"RenomearPC", "[7]", nullptr},
      {"Bloquear", R"(["d", "sim"])", nullptr},
      {"Bloquear", R"([true, true])", nullptr},
      {"renomearPC", R"(["x"])", nullptr},
      {"startup", "[]", nullptr},
      {"RenomearPC", R"({"nome": "x"})", nullptr},
      {"RenomearPC", "lixo", nullptr},
  };
  for (const auto& c : casos) {
    // Two kinds of error are kept apart: a message for the user is a successful call whose answer
    // is a JSON string, while a malformed call makes the result itself fail.
    auto r = ChamarMetodo(app, c.metodo, c.args);
    if (c.resposta) {
      ASSERT_TRUE(r) << c.metodo << " " << c.args << ": " << r.error().Texto();
      EXPECT_EQ(*r, c.resposta) << c.metodo << " " << c.args;
    } else {
      EXPECT_FALSE(r) << c.metodo << " " << c.args;
    }
  }
  // Nenhuma chamada recusada renomeou.
  EXPECT_EQ(app.NomeDoPC(), "PC da Bancada");
  // Estado e Atualizacao são os JSON do retrato e do estado da atualização.
  auto e = nlohmann::json::parse(*ChamarMetodo(app, "Estado", "[]"));
  EXPECT_EQ(e["meu_nome"], "PC da Bancada");
  EXPECT_TRUE(e["precisa_credencial"].is_boolean());
  auto u = nlohmann::json::parse(*ChamarMetodo(app, "Atualizacao", "[]"));
  EXPECT_TRUE(u.contains("fase"));
}

// Tarefas do agente ainda notificam depois que a janela fechou: soltar a janela espera a notificação
// em curso, e nenhuma começa depois (antes, uma chamava a função já vazia e o processo caía).
TEST(App, NotificacaoAtrasadaNaoAlcancaAJanelaSolta) {
  Ambiente amb;
  // The race depends on timing, so one round could pass by luck.
  for (int rodada = 0; rodada < 5; rodada++) {
    auto a = NovoApp("cliente", "");
    ASSERT_TRUE(a);
    App& app = **a;
    std::atomic<bool> solta = false;
    std::atomic<int> emitidos = 0, tardios = 0;
    app.LigarJanela(
        [&](const std::string&, const std::string&) {
          emitidos++;
          if (solta) tardios++;
        },
        [] {});
    app.startup({});
    std::atomic<bool> parar = false;
    std::atomic<int> chamadas = 0;
    // Notifies without pause from another thread, so that SoltarJanela is likely to meet a
    // notification in progress. chamadas grows only after notificar returns.
    std::jthread notificador([&] {
      for (; !parar; chamadas++) app.agente->notificar();
    });
    while (emitidos < 10) std::this_thread::yield();
    app.SoltarJanela();
    // Set only after SoltarJanela has returned: the notification it waited for is legitimate and
    // must not count as late.
    solta = true;
    // Mais algumas notificações depois de solta: nenhuma pode chegar à função da janela.
    for (int ate = chamadas + 100; chamadas < ate;) std::this_thread::yield();
    parar = true;
    // The thread uses app, so it has to end before shutdown and before the App is destroyed at the
    // end of the round.
    notificador.join();
    EXPECT_EQ(tardios, 0) << "rodada " << rodada;
    app.shutdown();
  }
}

// O programa entregue não lê os ganchos dos testes (o endereço da página com o segredo gravado onde
// pedirem, outro navegador, outro controlador virtual, capturas da janela): só o kelvara-teste os tem.
TEST(App, ProgramaEntregueSemGanchosDeTeste) {
  std::ifstream f(KELVARA_ENTREGUE, std::ios::binary);
  std::string bin((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Without a minimum size, a missing or empty file would pass the searches below without proving
  // anything.
  ASSERT_GT(bin.size(), 100000u);
  for (const char* gancho : {"KELVARA_ENDERECO_PAGINA", "KELVARA_NAVEGADOR", "KELVARA_USBIP", "KELVARA_CAPTURA",
                             "KELVARA_TESTE_SERVIDOR", "KELVARA_TESTE_FIXADO"})
    EXPECT_EQ(bin.find(gancho), std::string::npos) << gancho;
  std::ifstream g(KELVARA_EXECUTAVEL, std::ios::binary);
  std::string teste((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
  // The counterpart of the searches above: the same method does find a hook in the executable that
  // has it.
  EXPECT_NE(teste.find("KELVARA_ENDERECO_PAGINA"), std::string::npos);
}
