// De ponta a ponta, com processos de verdade: o kelvara-servidor com TLS, uma versão 0.2.6 publicada
// com o kelvara-assinar e o programa 0.2.5 que a acha, baixa, confere, troca, reabre nela e, no
// início seguinte, apaga o executável anterior.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agente/agente.h"
#include "base/pasta_temporaria.h"
#include "servidor/banco.h"

extern char** environ;

using namespace kelvara;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

template <class F>
bool esperarQue(F f, milliseconds limite = 60000ms) {
  auto fim = steady_clock::now() + limite;
  while (steady_clock::now() < fim) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Um processo filho; a saída de erro vai para um pipe (o servidor anuncia porta e certificado nela)
// ou para um arquivo.
struct Processo {
  pid_t pid = -1;
  int saida = -1;
  std::string lido;

  bool Iniciar(std::vector<std::string> args, const std::vector<std::string>& ambiente, const std::string& arquivo = "") {
    int p[2] = {-1, -1};
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    if (arquivo.empty()) {
      if (pipe2(p, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&acoes, p[1], 2);
      posix_spawn_file_actions_adddup2(&acoes, p[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&acoes, 2, arquivo.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = ambiente;
    for (char** e = environ; *e; e++) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int r = posix_spawn(&pid, argv[0], &acoes, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&acoes);
    if (p[1] >= 0) close(p[1]);
    saida = p[0];
    return r == 0;
  }

  std::vector<std::string> Esperar(const std::regex& re, milliseconds limite = 30000ms) {
    auto prazo = steady_clock::now() + limite;
    for (;;) {
      std::smatch m;
      if (std::regex_search(lido, m, re)) return std::vector<std::string>(m.begin(), m.end());
      int resta = static_cast<int>(duration_cast<milliseconds>(prazo - steady_clock::now()).count());
      if (resta <= 0) return {};
      pollfd pf{saida, POLLIN, 0};
      if (poll(&pf, 1, resta) <= 0) return {};
      char b[4096];
      ssize_t n = read(saida, b, sizeof b);
      if (n <= 0) return {};
      lido.append(b, static_cast<size_t>(n));
    }
  }

  // Status do waitpid; -1 se não terminou no prazo.
  int Fim(milliseconds limite = 60000ms) {
    int st = -1;
    esperarQue([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limite);
    if (st != -1) pid = -1;
    return st;
  }

  ~Processo() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (saida >= 0) close(saida);
  }
};

// Processo que roda o executável `exe` (o programa reaberto não é filho direto do teste).
pid_t processoDe(const fs::path& exe) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string nome = e.path().filename().string();
    if (nome.empty() || !std::isdigit(static_cast<unsigned char>(nome[0]))) continue;
    std::error_code ec;
    auto alvo = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && alvo == exe) return static_cast<pid_t>(std::stol(nome));
  }
  return -1;
}

}  // namespace

TEST(PontaAPonta, AtualizaTrocaReabreNaVersaoNovaEApagaAAnterior) {
  // O programa reaberto é neto do teste: com o teste como "subreaper" ele volta como filho ao
  // perder o pai, e o teste pode esperar por ele.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  base::PastaTemporaria t("kelvara-e2e-atualizacao");
  fs::path pub = t.p / "atualizacoes", cfg = t.p / "config", dir = t.p / "programa";
  fs::create_directories(pub);
  fs::create_directories(dir);
  fs::path exe = dir / "kelvara";
  fs::copy_file(KELVARA_PROGRAMA_0_2_5, exe);

  Processo relay;
  ASSERT_TRUE(relay.Iniciar({KELVARA_SERVIDOR_EXE, "--endereco", "127.0.0.1", "--porta", "0", "--dados",
                             (t.p / "dados").string(), "--atualizacoes", pub.string()},
                            {}));
  auto ouvindo = relay.Esperar(std::regex(R"(ouvindo em 127\.0\.0\.1:(\d+))"));
  auto cert = relay.Esperar(std::regex(R"(certificado SHA-256: ([0-9a-f]{64})\n)"));
  ASSERT_FALSE(ouvindo.empty() || cert.empty()) << relay.lido;

  // Quem publica: só o kelvara-assinar e a pasta do servidor.
  Processo assinar;
  ASSERT_TRUE(assinar.Iniciar({KELVARA_ASSINAR, "publicar", "--privada",
                               std::string(KELVARA_PASTA_TESTE) + "/assinatura-teste.pem", "--versao", "0.2.6",
                               "--programa", KELVARA_PROGRAMA_0_2_6, "--pasta", pub.string()},
                              {}, (t.p / "assinar.txt").string()));
  ASSERT_EQ(assinar.Fim(), 0) << ler(t.p / "assinar.txt");

  std::vector<std::string> ambiente{"XDG_CONFIG_HOME=" + cfg.string(), "KELVARA_NAVEGADOR=nenhum",
                                    "KELVARA_TESTE_SERVIDOR=wss://127.0.0.1:" + ouvindo[1] + "/ws",
                                    "KELVARA_TESTE_FIXADO=" + cert[1]};
  fs::path registro = cfg / "Kelvara" / "programa-tecnico.log";
  Processo velho;
  ASSERT_TRUE(velho.Iniciar({exe.string(), "--janela=navegador"}, ambiente, (t.p / "saida.txt").string()));
  // O 0.2.5 acha a 0.2.6, troca, inicia a nova e fecha normalmente.
  int st = velho.Fim();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << ler(registro) << ler(t.p / "saida.txt");

  // A nova abre com a própria versão no registro, depois de esperar o fim da anterior.
  ASSERT_TRUE(esperarQue([&] { return ler(registro).find("== aberto: Kelvara 0.2.6 (tecnico)") != std::string::npos; }))
      << ler(registro) << ler(t.p / "saida.txt");
  EXPECT_EQ(ler(exe), ler(KELVARA_PROGRAMA_0_2_6));
  // No início dela, o executável anterior é apagado.
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(exe.string() + ".antigo"); })) << ler(registro);
  EXPECT_FALSE(fs::exists(exe.string() + ".novo"));
  pid_t novo = -1;
  ASSERT_TRUE(esperarQue([&] { return (novo = processoDe(exe)) > 0; }));
  // A anterior fechou normalmente: nada a relatar; e a 0.2.6 não se atualiza para ela mesma.
  ASSERT_TRUE(esperarQue([&] { return ler(registro).find("iniciado no modo tecnico") != std::string::npos; }));

  kill(novo, SIGTERM);
  int stNovo = -1;
  ASSERT_TRUE(esperarQue([&] { return waitpid(novo, &stNovo, WNOHANG) == novo; }));
  EXPECT_TRUE(WIFEXITED(stNovo) && WEXITSTATUS(stNovo) == 0) << stNovo;
  std::string final = ler(registro);
  EXPECT_TRUE(final.ends_with("== fechado normalmente\n")) << final;
  EXPECT_EQ(final.find("atualizacao"), std::string::npos) << final;
  EXPECT_EQ(final.find("diagnostico"), std::string::npos) << final;
}

// O programa termina com um sinal fatal; no início seguinte acha o arquivo de falha e o servidor
// recebe o relatório com o título certo.
TEST(PontaAPonta, QuedaRelatadaAoServidorNoInicioSeguinte) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  base::PastaTemporaria t("kelvara-e2e-falha");
  fs::path cfg = t.p / "config", dir = t.p / "programa";
  fs::create_directories(dir);
  fs::path exe = dir / "kelvara";
  fs::copy_file(KELVARA_PROGRAMA_0_2_6, exe);

  Processo relay;
  ASSERT_TRUE(relay.Iniciar({KELVARA_SERVIDOR_EXE, "--endereco", "127.0.0.1", "--porta", "0", "--dados",
                             (t.p / "dados").string()},
                            {"KELVARA_CHAVE_CADASTRO=chave-de-teste"}));
  auto ouvindo = relay.Esperar(std::regex(R"(ouvindo em 127\.0\.0\.1:(\d+))"));
  auto cert = relay.Esperar(std::regex(R"(certificado SHA-256: ([0-9a-f]{64})\n)"));
  ASSERT_FALSE(ouvindo.empty() || cert.empty()) << relay.lido;
  std::string url = "wss://127.0.0.1:" + ouvindo[1] + "/ws";

  // O técnico já entrou numa conta (a configuração que o programa vai ler).
  std::string id;
  {
    auto c = agente::CarregarConfig((cfg / "Kelvara" / "tecnico.json").string());
    ASSERT_TRUE(c);
    (*c)->Papel = "tecnico";
    agente::OpcoesAgente o;
    o.fixado = cert[1];
    agente::Agente ag(*c, std::make_unique<agente::SemSessoesUSB>(), o);
    auto s = ag.Entrar(url, "tec@exemplo.com", "senha-forte-123", "chave-de-teste");
    ASSERT_TRUE(s) << s.error().Texto();
    id = (*c)->ID;
  }

  std::vector<std::string> ambiente{"XDG_CONFIG_HOME=" + cfg.string(), "KELVARA_NAVEGADOR=nenhum",
                                    "KELVARA_TESTE_SERVIDOR=" + url, "KELVARA_TESTE_FIXADO=" + cert[1]};
  // Na execução que cai, o relator do programa e não o do ASan (o build de testes é instrumentado).
  std::vector<std::string> ambienteQueda = ambiente;
  ambienteQueda.insert(ambienteQueda.begin(), "ASAN_OPTIONS=handle_segv=0:detect_leaks=0");
  // Sob TSan também: o tratador dele pegaria o sinal antes do nosso.
  ambienteQueda.insert(ambienteQueda.begin(), "TSAN_OPTIONS=handle_segv=0");
  fs::path registro = cfg / "Kelvara" / "programa-tecnico.log";
  {
    Processo p;
    ASSERT_TRUE(p.Iniciar({exe.string(), "--janela=navegador"}, ambienteQueda, (t.p / "saida.txt").string()));
    ASSERT_TRUE(esperarQue([&] { return ler(registro).find("iniciado no modo tecnico") != std::string::npos; }))
        << ler(t.p / "saida.txt");
    kill(p.pid, SIGSEGV);
    int st = p.Fim();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV) << st;
  }
  std::string falha = ler(cfg / "Kelvara" / "falha-tecnico.txt");
  EXPECT_TRUE(falha.starts_with("erro fatal: SIGSEGV (sinal 11)\n")) << falha;

  Processo p;
  ASSERT_TRUE(p.Iniciar({exe.string(), "--janela=navegador"}, ambiente, (t.p / "saida.txt").string()));
  // A primeira tentativa sai 10 s depois do início.
  ASSERT_TRUE(esperarQue(
      [&] {
        return ler(registro).find("diagnostico enviado (programa fechou inesperadamente na ultima vez): 204") !=
               std::string::npos;
      },
      60000ms))
      << ler(registro);
  // O arquivo de falha desta execução começou vazio.
  EXPECT_EQ(ler(cfg / "Kelvara" / "falha-tecnico.txt"), "");
  kill(p.pid, SIGTERM);
  int st = p.Fim();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  kill(relay.pid, SIGTERM);
  relay.Fim();
  auto banco = servidor::Banco::Abrir((t.p / "dados" / "kelvara.db").string());
  ASSERT_TRUE(banco);
  auto conta = (*banco)->ContaPorEmail("tec@exemplo.com");
  ASSERT_TRUE(conta && *conta);
  auto d = (*banco)->Diagnosticos((*conta)->id);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].no, id);
  const std::string& corpo = (*d)[0].corpo;
  EXPECT_TRUE(corpo.starts_with("Kelvara 0.2.6 · tecnico · PC ")) << corpo;
  EXPECT_NE(corpo.find("\nprograma fechou inesperadamente na ultima vez · "), std::string::npos) << corpo;
  EXPECT_NE(corpo.find("\n\no programa quebrou; erro:\n\nerro fatal: SIGSEGV (sinal 11)\n"), std::string::npos) << corpo;
  EXPECT_NE(corpo.find("ultimas linhas do registro da execucao anterior:"), std::string::npos);
}
