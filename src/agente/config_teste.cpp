#include "agente/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/pasta_temporaria.h"
#include "plataforma/sistema.h"

using namespace kelvara::agente;
namespace fs = std::filesystem;

namespace {

struct PastaTemp : kelvara::base::PastaTemporaria {
  std::string arquivo() const { return (p / "Kelvara" / "cliente.json").string(); }
};

std::string ler(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void gravar(const std::string& caminho, const std::string& texto) {
  fs::create_directories(fs::path(caminho).parent_path());
  std::ofstream(caminho, std::ios::binary) << texto;
}

#ifndef _WIN32
mode_t modo(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
#endif

}  // namespace

TEST(Config, PrimeiroInicioCriaArquivoCompleto) {
  PastaTemp t;
  auto c = CarregarConfig(t.arquivo());
  ASSERT_TRUE(c) << c.error().Texto();
  EXPECT_EQ((*c)->ID.size(), 32u);
  EXPECT_EQ((*c)->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*c)->Nome, kelvara::plataforma::NomeDoComputador());

  auto j = nlohmann::ordered_json::parse(ler(t.arquivo()));
  std::vector<std::string> chaves;
  for (auto& [k, v] : j.items()) chaves.push_back(k);
  EXPECT_EQ(chaves, (std::vector<std::string>{"id", "nome", "servidor", "credencial", "papel", "modo", "bloqueios"}));
  EXPECT_EQ(j["credencial"], "");
  EXPECT_TRUE(j["bloqueios"].is_object() && j["bloqueios"].empty());
  EXPECT_EQ(ler(t.arquivo()).substr(0, 9), "{\n  \"id\":");
  EXPECT_FALSE(fs::exists(t.arquivo() + ".tmp"));
#ifndef _WIN32
  EXPECT_EQ(modo(t.p / "Kelvara"), 0700u);
  EXPECT_EQ(modo(t.arquivo()), 0600u);
#endif

  // Segundo início mantém o id.
  auto c2 = CarregarConfig(t.arquivo());
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->ID, (*c)->ID);
}

TEST(Config, ConteudosDoArquivo) {
  struct Caso {
    const char* nome;
    std::string conteudo;
    bool carrega;
  };
  const Caso casos[] = {
      {"marca BOM", "\xEF\xBB\xBF{\"id\":\"abc\",\"nome\":\"PC\"}", true},
      {"só a marca BOM", "\xEF\xBB\xBF", false},
      {"vazio", "", false},
      {"json inválido", "{\"id\":", false},
      {"tipo errado", "{\"id\":1}", false},
      {"bloqueio não booleano", "{\"id\":\"abc\",\"bloqueios\":{\"x\":1}}", false},
      {"bloqueios null e chave desconhecida", "{\"id\":\"abc\",\"nome\":\"PC\",\"bloqueios\":null,\"velha\":1}", true},
  };
  for (const auto& c : casos) {
    PastaTemp t;
    gravar(t.arquivo(), c.conteudo);
    auto r = CarregarConfig(t.arquivo());
    EXPECT_EQ(r.has_value(), c.carrega) << c.nome;
    if (!r) continue;
    EXPECT_EQ((*r)->ID, "abc") << c.nome;
    EXPECT_EQ((*r)->Nome, "PC") << c.nome;
    std::string gravado = ler(t.arquivo());
    EXPECT_NE(gravado.find("\"bloqueios\": {}"), std::string::npos) << c.nome;
    EXPECT_EQ(gravado.find("velha"), std::string::npos) << c.nome;
    EXPECT_NE(gravado[0], '\xEF') << c.nome;
  }
}

TEST(Config, CredencialNuncaFicaEmClaro) {
  PastaTemp t;
  gravar(t.arquivo(), R"({"id":"abc","credencial":"ABCD-EFGH"})");
  auto c = CarregarConfig(t.arquivo());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Credencial, "ABCD-EFGH");
  EXPECT_EQ((*c)->Atual().credencial, "ABCD-EFGH");
  std::string gravado = ler(t.arquivo());
  EXPECT_EQ(gravado.find("ABCD-EFGH"), std::string::npos);

  auto c2 = CarregarConfig(t.arquivo());
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->Credencial, "ABCD-EFGH");

#ifndef _WIN32
  // Copiado para outro usuário/PC: sem credencial, e a carga funciona. (A DPAPI prende a
  // credencial ao usuário do Windows, não à pasta: outra pasta do mesmo usuário a lê.)
  PastaTemp outro;
  gravar(outro.arquivo(), gravado);
  auto c3 = CarregarConfig(outro.arquivo());
  ASSERT_TRUE(c3) << c3.error().Texto();
  EXPECT_EQ((*c3)->Credencial, "");
  EXPECT_EQ((*c3)->ID, "abc");
#else
  EXPECT_EQ(gravado.find("\"credencial\": \"dpapi:v1:"), gravado.find("\"credencial\""));
#endif
}

#ifndef _WIN32
// Permissões e arquivo de chave só existem no Linux (no Windows a credencial vai pelo DPAPI).
TEST(Config, PastasNovasComModoDonoEExistentesIntocadas) {
  PastaTemp t;
  // Pasta já existente e aberta: fica como estava; as que faltam abaixo dela nascem 0700.
  fs::create_directories(t.p / "aberta");
  ::chmod((t.p / "aberta").c_str(), 0755);
  std::string arquivo = (t.p / "aberta" / "a" / "b" / "tecnico.json").string();
  ASSERT_TRUE(CarregarConfig(arquivo));
  EXPECT_EQ(modo(t.p / "aberta"), 0755u);
  EXPECT_EQ(modo(t.p / "aberta" / "a"), 0700u);
  EXPECT_EQ(modo(t.p / "aberta" / "a" / "b"), 0700u);
  // Com credencial (chave criada ao lado), a pasta continua como estava.
  ::chmod((t.p / "aberta" / "a" / "b").c_str(), 0750);
  auto c = CarregarConfig(arquivo);
  ASSERT_TRUE(c);
  {
    std::lock_guard l((*c)->mu);
    (*c)->Credencial = "ABCD-EFGH";
  }
  ASSERT_TRUE((*c)->Salvar());
  EXPECT_EQ(modo(t.p / "aberta" / "a" / "b"), 0750u);
}

TEST(Config, ChaveIlegivelNaoETrocadaNemDesconectaOOutroModo) {
  PastaTemp t;
  std::string tecnico = (t.p / "Kelvara" / "tecnico.json").string();
  gravar(tecnico, R"({"id":"abc","credencial":"token-do-tecnico"})");
  ASSERT_TRUE(CarregarConfig(tecnico));
  fs::path chave = t.p / "Kelvara" / "chave-credencial";
  std::string original = ler(chave.string());
  ASSERT_EQ(original.size(), 32u);

  // Falhas de leitura da chave: uma pasta no lugar do arquivo (EISDIR) e um arquivo curto.
  for (int caso = 0; caso < 2; caso++) {
    SCOPED_TRACE(caso);
    fs::rename(chave, t.p / "guardada");
    if (caso == 0) fs::create_directories(chave);
    else gravar(chave.string(), original.substr(0, 31));
    // O outro modo carrega e tenta gravar um código: a credencial fica ausente, nada é destruído.
    gravar(t.arquivo(), R"({"id":"def","credencial":"ABCD-EFGH"})");
    auto cli = CarregarConfig(t.arquivo());
    EXPECT_FALSE(cli && !(*cli)->Credencial.empty());
    auto tec = CarregarConfig(tecnico);
    if (tec) {
      EXPECT_EQ((*tec)->Credencial, "");
    }
    if (caso == 0) {
      EXPECT_TRUE(fs::is_directory(chave));
    } else {
      EXPECT_EQ(ler(chave.string()), original.substr(0, 31));
    }
    fs::remove_all(chave);
    fs::rename(t.p / "guardada", chave);
  }
  EXPECT_EQ(ler(chave.string()), original);
}
#endif

TEST(Config, BloqueiosEmOrdemERenomearComFalhaDeGravacao) {
  PastaTemp t;
  auto r = CarregarConfig(t.arquivo());
  ASSERT_TRUE(r);
  auto& c = **r;
  EXPECT_EQ(c.bloqueio("b"), std::make_pair(false, false));
  ASSERT_TRUE(c.definirBloqueio("b", false));
  ASSERT_TRUE(c.definirBloqueio("a", true));
  EXPECT_EQ(c.bloqueio("a"), std::make_pair(true, true));
  EXPECT_EQ(c.bloqueio("b"), std::make_pair(false, true));
  std::string gravado = ler(t.arquivo());
  EXPECT_LT(gravado.find("\"a\": true"), gravado.find("\"b\": false"));

  // O arquivo vira uma pasta não vazia: o rename falha, o nome novo fica na memória e o .tmp fica.
  fs::remove(t.arquivo());
  fs::create_directories(fs::path(t.arquivo()) / "x");
  auto s = c.Renomear("Novo nome");
  EXPECT_FALSE(s);
  EXPECT_EQ(c.Atual().nome, "Novo nome");
  EXPECT_TRUE(fs::exists(t.arquivo() + ".tmp"));
}

#ifdef _WIN32
TEST(Config, PastaDoUsuarioNosDadosDeAplicativos) {
  // A pasta de dados de aplicativos móvel do perfil (a mesma que %AppData% aponta).
  const char* appdata = std::getenv("AppData");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(PastaDoUsuario(), (fs::path(appdata) / "Kelvara").string());
}
#else
TEST(Config, PastaDoUsuarioSegueXDG) {
  const char* antes = std::getenv("XDG_CONFIG_HOME");
  std::string guardado = antes ? antes : "";
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-teste", 1);
  EXPECT_EQ(PastaDoUsuario(), "/tmp/xdg-teste/Kelvara");
  if (antes) setenv("XDG_CONFIG_HOME", guardado.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}
#endif
