// Opções do servidor vindas de um arquivo (o do pacote em /etc/kelvara) e a chave de cadastro lida de
// um arquivo só do dono, nunca da linha de comando.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "servidor/servidor.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

struct Pasta {
  fs::path p;
  Pasta() {
    std::string m = (fs::temp_directory_path() / "kelvara-opcoes-XXXXXX").string();
    p = mkdtemp(m.data());
  }
  ~Pasta() { fs::remove_all(p); }
  std::string Gravar(const std::string& nome, const std::string& texto, mode_t modo = 0600) {
    auto c = (p / nome).string();
    std::ofstream(c) << texto;
    chmod(c.c_str(), modo);
    return c;
  }
};

base::Resultado<servidor::Opcoes> Ler(std::vector<std::string> args) {
  bool ajuda = false;
  return servidor::LerOpcoes(args, ajuda);
}

}  // namespace

TEST(Opcoes, ArquivoDeOpcoesComALinhaDeComandoPorCima) {
  Pasta d;
  auto chave = d.Gravar("chave", "  segredo-do-arquivo \n segunda linha ignorada\n");
  auto conf = d.Gravar("servidor.conf",
                       "# comentário\n\nendereco = 127.0.0.1\nporta=9443  # fim de linha\ndados = /var/lib/x\n"
                       "atualizacoes = /var/lib/x/atualizacoes\nhandshakes = 8\nchave-cadastro-arquivo = " + chave + "\n",
                       0644);
  auto o = Ler({"--porta", "0", "--config", conf});
  ASSERT_TRUE(o) << o.error().Texto();
  EXPECT_EQ(o->endereco, "127.0.0.1");
  EXPECT_EQ(o->porta, 0);  // a linha de comando vale, mesmo antes do --config
  EXPECT_EQ(o->dados, "/var/lib/x");
  EXPECT_EQ(o->atualizacoes, "/var/lib/x/atualizacoes");
  EXPECT_EQ(o->handshakes, 8);
  EXPECT_EQ(o->chaveCadastro, "segredo-do-arquivo");
}

TEST(Opcoes, ChaveDeCadastroSoDeArquivoProtegido) {
  Pasta d;
  setenv("KELVARA_CHAVE_CADASTRO", "do-ambiente", 1);
  auto boa = d.Gravar("boa", "k1\n");
  auto o = Ler({"--chave-cadastro-arquivo", boa});
  unsetenv("KELVARA_CHAVE_CADASTRO");
  ASSERT_TRUE(o) << o.error().Texto();
  EXPECT_EQ(o->chaveCadastro, "k1");  // o arquivo pedido vale mais que a variável

  struct Caso {
    std::vector<std::string> args;
    const char* erro;
  } casos[] = {
      {{"--chave-cadastro-arquivo", d.Gravar("aberta", "k\n", 0644)}, "pode ser lida por outros usuários"},
      {{"--chave-cadastro-arquivo", d.Gravar("vazia", "\n  \n")}, "está vazia"},
      {{"--chave-cadastro-arquivo", (d.p / "nao-existe").string()}, "não foi possível ler a chave de cadastro"},
      {{"--config", d.Gravar("segredo.conf", "chave-cadastro = k\n", 0644)}, "segredo.conf:1: a chave de cadastro não vai aqui"},
      {{"--config", d.Gravar("torta.conf", "porta = 1\nsó um nome\n", 0644)}, "torta.conf:2: esperado nome = valor"},
      {{"--config", d.Gravar("estranha.conf", "cor = azul\n", 0644)}, "opção desconhecida: --cor"},
      {{"--config", d.Gravar("tls.conf", "sem-tls = sim\n", 0644)}, "opção não aceita no arquivo: sem-tls"},
      {{"--config", (d.p / "nao-existe.conf").string()}, "não foi possível ler"},
      {{"--config"}, "falta o valor de --config"},
  };
  for (auto& c : casos) {
    auto r = Ler(c.args);
    ASSERT_FALSE(r) << c.args.back();
    EXPECT_NE(r.error().Texto().find(c.erro), std::string::npos) << r.error().Texto();
  }
}

// O endereço das métricas é conferido ao subir: um valor que não é PORTA nem ENDERECO:PORTA não sobe.
TEST(Opcoes, MetricasInvalidasNaoSobem) {
  Pasta pasta;
  for (const char* v : {"abc", "127.0.0.1:", "1.2.3:80", "127.0.0.1:70000"}) {
    auto o = Ler({"--endereco", "127.0.0.1", "--porta", "0", "--sem-tls", "--dados", (pasta.p / "d").string(), "--metricas", v});
    ASSERT_TRUE(o) << v;
    EXPECT_EQ(o->metricas, v);
    auto s = servidor::Servidor::Iniciar(*o);
    ASSERT_FALSE(s) << v;
    EXPECT_NE(s.error().Texto().find("--metricas inválido"), std::string::npos) << s.error().Texto();
  }
}

// --banco só aceita o PostgreSQL: o arquivo SQLite é o da pasta de dados.
TEST(Opcoes, BancoSoPostgres) {
  auto ok = Ler({"--banco", "postgresql://kelvara@127.0.0.1:5432/kelvara"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->banco, "postgresql://kelvara@127.0.0.1:5432/kelvara");
  auto r = Ler({"--banco", "/var/lib/kelvara/outro.db"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Texto().find("--banco precisa de uma URL postgresql://"), std::string::npos);
}

// O cluster pede o banco comum, TLS, um segredo protegido e longo, e onde os outros nós alcançam este.
TEST(Opcoes, Cluster) {
  Pasta d;
  const std::string pg = "postgresql://kelvara@127.0.0.1:5432/kelvara";
  auto segredo = d.Gravar("cluster", "segredo-comum-dos-nos\n");
  auto ok = Ler({"--banco", pg, "--endereco", "127.0.0.1", "--cluster-chave-arquivo", segredo, "--proxy-de", "10.0.0.5, ::1"});
  ASSERT_TRUE(ok) << ok.error().Texto();
  EXPECT_EQ(ok->chaveCluster, "segredo-comum-dos-nos");
  EXPECT_EQ(ok->proxyDe, (std::vector<std::string>{"10.0.0.5", "::1"}));

  struct Caso {
    std::vector<std::string> args;
    std::string erro;
  } casos[] = {
      {{"--cluster-chave-arquivo", segredo}, "um cluster precisa de --banco postgresql://"},
      {{"--banco", pg, "--sem-tls", "--cluster-chave-arquivo", segredo}, "não roda com --sem-tls"},
      {{"--banco", pg, "--cluster-chave-arquivo", segredo}, "diga com --anunciar"},
      {{"--banco", pg, "--cluster-chave-arquivo", d.Gravar("curto", "abc\n")}, "16 caracteres ou mais"},
      {{"--banco", pg, "--cluster-chave-arquivo", d.Gravar("aberto", "segredo-comum-dos-nos\n", 0644)},
       "o segredo do cluster em " + d.p.string() + "/aberto pode ser lido por outros usuários"},
      {{"--anunciar", "no1:8443"}, "--anunciar só vale com --cluster-chave-arquivo"},
      {{"--proxy-de", "10.0.0.5;rm"}, "--proxy-de: endereço inválido"},
  };
  for (auto& c : casos) {
    auto r = Ler(c.args);
    ASSERT_FALSE(r) << c.erro;
    EXPECT_NE(r.error().Texto().find(c.erro), std::string::npos) << r.error().Texto();
  }
}
