// Registro da execução e relatório da execução anterior, com processos de verdade que terminam de
// cada jeito (sinal fatal, abort, exceção escapando de uma tarefa, morto, fim normal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/falhas.h"
#include "base/pasta_temporaria.h"

extern char** environ;

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// Roda o apoio com a pasta de configuração dada; devolve o status do waitpid.
int rodar(const fs::path& config, const std::string& modo, const std::string& fim, const fs::path& relatorio) {
  std::vector<std::string> args{KELVARA_FALHAS_APOIO, modo, fim, relatorio.string()};
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + config.string(),
                               // O ASan não deve trocar o relatório do programa pelo dele.
                               "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"};
  for (char** e = environ; *e; e++)
    if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=") && !std::string_view(*e).starts_with("ASAN_OPTIONS="))
      env.push_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = posix_spawn(&pid, argv[0], &acoes, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acoes);
  if (r != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

}  // namespace

TEST(Falhas, RelatorioDaExecucaoAnteriorConformeOFim) {
  const std::string quebrou = "o programa quebrou; erro:\n\n";
  const std::string semFim =
      "o programa fechou sem passar pelo encerramento normal (sem erro gravado: travou, foi finalizado ou o Windows "
      "desligou com ele aberto)\n";
  struct Caso {
    const char* fim;
    int sinal;                // sinal que terminou o processo (0: saiu normalmente)
    std::string comeco;       // começo do relatório na próxima execução ("" = nenhum relatório)
    std::string erro;         // trecho do erro gravado
  } casos[] = {
      {"normal", 0, "", ""},
      {"segv", SIGSEGV, quebrou, "erro fatal: SIGSEGV (sinal 11)"},
      {"abort", SIGABRT, quebrou, "erro fatal: SIGABRT (sinal 6)"},
      {"excecao", SIGABRT, quebrou, "erro fatal: std::terminate: excecao nao tratada: estado impossivel na tarefa"},
      {"morto", SIGKILL, semFim, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.fim);
    base::PastaTemporaria cfg("kelvara-falhas");
    fs::path rel = cfg.p / "relatorio";
    // Primeira execução de todas: nada a relatar.
    int st = rodar(cfg.p, "tecnico", c.fim, rel);
    if (c.sinal) {
      ASSERT_TRUE(WIFSIGNALED(st)) << st;
      EXPECT_EQ(WTERMSIG(st), c.sinal);
    } else {
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    EXPECT_EQ(ler(rel), "");
    fs::path pasta = cfg.p / "Kelvara";
    EXPECT_EQ(fs::status(pasta).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string registro = ler(pasta / "programa-tecnico.log");
    EXPECT_NE(registro.find(" == aberto: Kelvara 0.2.5 (tecnico)\n"), std::string::npos) << registro;

    // A próxima execução lê os dois arquivos antes de truncá-los.
    ASSERT_EQ(rodar(cfg.p, "tecnico", "normal", rel), 0);
    std::string r = ler(rel);
    if (c.comeco.empty()) {
      EXPECT_EQ(r, "");
    } else {
      EXPECT_TRUE(r.starts_with(c.comeco)) << r;
      EXPECT_NE(r.find(c.erro), std::string::npos) << r;
      if (c.sinal != SIGKILL) {
        EXPECT_NE(r.find("pilha da tarefa que falhou:\n"), std::string::npos) << r;
      }
      EXPECT_NE(r.find("\n\nultimas linhas do registro da execucao anterior:\n\n"), std::string::npos) << r;
      EXPECT_TRUE(r.ends_with(" trabalhando\n")) << r;
    }
    // Depois da execução normal, o arquivo de falha está vazio e a seguinte não relata nada.
    EXPECT_EQ(ler(pasta / "falha-tecnico.txt"), "");
    ASSERT_EQ(rodar(cfg.p, "tecnico", "normal", rel), 0);
    EXPECT_EQ(ler(rel), "");
  }
}

TEST(Falhas, ModosNaoDividemArquivos) {
  base::PastaTemporaria cfg("kelvara-falhas");
  fs::path rel = cfg.p / "relatorio";
  rodar(cfg.p, "cliente", "segv", rel);
  ASSERT_EQ(rodar(cfg.p, "tecnico", "normal", rel), 0);
  EXPECT_EQ(ler(rel), "");
  ASSERT_EQ(rodar(cfg.p, "cliente", "normal", rel), 0);
  EXPECT_TRUE(ler(rel).starts_with("o programa quebrou; erro:\n\nerro fatal: SIGSEGV"));
}

TEST(Falhas, UltimosComecaNumaLinhaInteira) {
  EXPECT_EQ(app::ultimos("abc", 10), "abc");
  EXPECT_EQ(app::ultimos("", 10), "");
  EXPECT_EQ(app::ultimos("linha1\nlinha2\nlinha3\n", 10), "linha3\n");
  EXPECT_EQ(app::ultimos("1234567890abc", 5), "90abc");  // sem quebra dentro do corte: fica como está
  // Registro anterior de 100.000 bytes: no máximo os últimos 65.536, começando depois de uma quebra.
  std::string grande;
  for (int i = 0; grande.size() < 100000; i++) grande += "linha " + std::to_string(i) + " do registro\n";
  grande.resize(100000);
  grande.back() = '\n';
  std::string c = app::ultimos(grande, 65536);
  EXPECT_LE(c.size(), 65536u);
  EXPECT_GT(c.size(), 65536u - 40);
  EXPECT_EQ(grande[grande.size() - c.size() - 1], '\n');
  EXPECT_TRUE(grande.ends_with(c));
}

TEST(Falhas, MontarRelatorio) {
  EXPECT_EQ(app::montarRelatorio("", std::nullopt), "");  // primeira execução
  EXPECT_EQ(app::montarRelatorio(" \n\t\n", std::string("x\n== fechado normalmente\n")), "");
  EXPECT_EQ(app::montarRelatorio("\n", std::nullopt), "");
  EXPECT_EQ(app::montarRelatorio("  erro X \n", std::string("a\n== fechado normalmente\n")),
            "o programa quebrou; erro:\n\nerro X\n\nultimas linhas do registro da execucao anterior:\n\n"
            "a\n== fechado normalmente\n");
  EXPECT_EQ(app::montarRelatorio("", std::string("a\nb\n")),
            "o programa fechou sem passar pelo encerramento normal (sem erro gravado: travou, foi finalizado ou o "
            "Windows desligou com ele aberto)\n\nultimas linhas do registro da execucao anterior:\n\na\nb\n");
}

TEST(Falhas, EsperaOProcessoAnteriorTerminar) {
  // Um processo que termina sozinho: a espera volta depois do fim dele.
  pid_t pid;
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "sleep 0.3";
  char* argv[] = {sh, c, cmd, nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  std::vector<std::string> args{"--cliente", "--apos-atualizar", std::to_string(pid)};
  app::esperarVersaoAnterior(args);
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), pid);  // já tinha terminado
  // Processo que não existe, id que não é número, argumento no fim: segue na hora.
  std::vector<std::string> outros{"--apos-atualizar", "999999999", "--apos-atualizar", "abc", "--apos-atualizar"};
  app::esperarVersaoAnterior(outros);
}
