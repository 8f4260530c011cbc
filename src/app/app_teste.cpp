#include "app/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/pasta_temporaria.h"

using namespace kelvara;
using namespace kelvara::app;
namespace fs = std::filesystem;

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
  };
  for (const auto& c : casos) EXPECT_EQ(normalizarServidor(c.entrada), c.saida) << c.entrada;
}

namespace {

struct Ambiente {
  base::PastaTemporaria tmp;
  fs::path pasta = tmp.p;
  Ambiente() { setenv("XDG_CONFIG_HOME", pasta.c_str(), 1); }
  ~Ambiente() { unsetenv("XDG_CONFIG_HOME"); }
  fs::path arquivo(const char* modo) const { return pasta / "Kelvara" / (std::string(modo) + ".json"); }
  nlohmann::json ler(const char* modo) const {
    std::ifstream f(arquivo(modo));
    return nlohmann::json::parse(f);
  }
  void gravar(const char* modo, const std::string& texto) const {
    fs::create_directories(arquivo(modo).parent_path());
    std::ofstream(arquivo(modo)) << texto;
  }
};

// Roda o executável com a pasta de configuração do ambiente; devolve {status, saída de erro}.
std::pair<int, std::string> rodar(const Ambiente& amb, const std::string& args) {
  std::string cmd = "XDG_CONFIG_HOME='" + amb.pasta.string() + "' " KELVARA_EXECUTAVEL " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string saida;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) saida.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, saida};
}

}  // namespace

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
  // Linha de registro com data e hora.
  EXPECT_TRUE(saida.size() > 20 && saida[4] == '/' && saida[7] == '/' && saida[10] == ' ') << saida;

  rodar(amb, "--cliente");
  EXPECT_EQ(amb.ler("cliente")["id"], id);
}

TEST(App, ConfiguracaoIlegivelEncerraComStatus1) {
  Ambiente amb;
  amb.gravar("tecnico", "{ quebrado");
  auto [st, saida] = rodar(amb, "");
  EXPECT_EQ(st, 1);
  EXPECT_NE(saida.find("json inválido"), std::string::npos) << saida;
}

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

  std::string sessenta;
  for (int i = 0; i < 60; i++) sessenta += "é";
  EXPECT_EQ(app.RenomearPC("  Caixa 1  "), "");
  EXPECT_EQ(app.NomeDoPC(), "Caixa 1");
  EXPECT_EQ(app.RenomearPC(sessenta), "");
  EXPECT_EQ(app.RenomearPC(sessenta + "x"), "o nome precisa ter de 1 a 60 caracteres");
  EXPECT_EQ(app.RenomearPC("   "), "o nome precisa ter de 1 a 60 caracteres");
  EXPECT_EQ(app.NomeDoPC(), sessenta);
  EXPECT_EQ(amb.ler("tecnico")["nome"], sessenta);
}
