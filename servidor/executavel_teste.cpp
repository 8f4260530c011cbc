// kelvara-servidor como processo de verdade: anuncia endereço e certificado, guarda tudo na pasta de
// dados entre execuções, atende o cliente fixado e sai com 0 no SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agente/clientehttp.h"
#include "base/aleatorio.h"
#include "protocolo/protocolo.h"

extern char** environ;

using namespace kelvara;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// O servidor filho com a saída de erro (o registro) num pipe.
struct Processo {
  pid_t pid = -1;
  int saida = -1;
  std::string lido;

  bool Iniciar(std::vector<std::string> args, const std::vector<std::string>& ambiente) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, p[1], 2);
    posix_spawn_file_actions_adddup2(&acoes, p[1], 1);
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
    close(p[1]);
    saida = p[0];
    return r == 0;
  }

  // Lê até o texto lido casar com re; devolve os grupos (vazio no prazo ou no fim da saída).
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

  // Espera o fim (no máximo 20 s) e devolve o status do waitpid.
  int Fim() {
    for (int i = 0; i < 200; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return st;
      }
      usleep(100000);
    }
    return -1;
  }

  ~Processo() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (saida >= 0) close(saida);
  }
};

struct Anuncio {
  std::string porta, fixado;
};

Anuncio Subir(Processo& p, const std::string& dados) {
  bool ok = p.Iniciar({KELVARA_SERVIDOR_EXE, "--endereco", "127.0.0.1", "--porta", "0", "--dados", dados},
                      {"KELVARA_CHAVE_CADASTRO=chave-do-ambiente"});
  EXPECT_TRUE(ok);
  auto ouvindo = p.Esperar(std::regex(R"(ouvindo em 127\.0\.0\.1:(\d+))"));
  auto cert = p.Esperar(std::regex(R"(certificado SHA-256: ([0-9a-f]{64})\n)"));
  EXPECT_FALSE(ouvindo.empty() || cert.empty()) << p.lido;
  if (ouvindo.empty() || cert.empty()) return {};
  return {ouvindo[1], cert[1]};
}

std::string Pasta() {
  std::string modelo = (fs::temp_directory_path() / "kelvara-servidor-exe-XXXXXX").string();
  return mkdtemp(modelo.data());
}

}  // namespace

TEST(Executavel, AnunciaOCertificadoGuardaOsDadosESaiComSIGTERM) {
  std::string pasta = Pasta();
  std::string dados = pasta + "/dados";
  std::string token;
  std::string fixado;
  {
    Processo p;
    auto a = Subir(p, dados);
    ASSERT_FALSE(a.porta.empty());
    fixado = a.fixado;
    // A chave gerada só o dono lê.
    struct stat st {};
    ASSERT_EQ(stat((dados + "/servidor.chave").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    agente::Cliente cli(15s, a.fixado);
    std::string base = "https://127.0.0.1:" + a.porta;
    auto r = cli.Post(base + "/api/cadastrar",
                      protocolo::Codificar(protocolo::PedidoLogin{"exe@exemplo.com", "senha-boa-123", "chave-do-ambiente"}),
                      "application/json");
    ASSERT_TRUE(r) << r.error().Texto();
    auto resp = protocolo::DecodificarRespostaLogin(r->corpo);
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->Erro, "") << r->corpo;
    token = resp->Token;
    EXPECT_EQ(p.lido.find(token), std::string::npos) << "o token apareceu no registro";
    EXPECT_EQ(p.lido.find("chave-do-ambiente"), std::string::npos) << "a chave de cadastro apareceu no registro";

    // Outro certificado fixado: recusado.
    agente::Cliente falso(15s, std::string(64, '0'));
    EXPECT_FALSE(falso.Post(base + "/api/entrar", "{}", "application/json"));

    kill(p.pid, SIGTERM);
    int st2 = p.Fim();
    EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2 << "\n" << p.lido;
    EXPECT_FALSE(p.Esperar(std::regex("sinal SIGTERM recebido, encerrando")).empty()) << p.lido;
  }
  {
    // De novo na mesma pasta: mesmo certificado, a conta e o login continuam valendo.
    Processo p;
    auto a = Subir(p, dados);
    ASSERT_FALSE(a.porta.empty());
    EXPECT_EQ(a.fixado, fixado);
    agente::Cliente cli(15s, a.fixado);
    auto ws = cli.DiscarWS("wss://127.0.0.1:" + a.porta + "/ws", 10s);
    ASSERT_TRUE(ws) << ws.error().Texto();
    agente::ConexaoControle c(std::move(*ws));
    protocolo::Mensagem ola;
    ola.Tipo = "ola";
    ola.Ola = protocolo::Ola{*base::HexAleatorio(16), "PC", "tecnico", "app", token, protocolo::VersaoProtocolo};
    ASSERT_TRUE(c.Enviar(ola));
    c.WS().DefinirPrazoLeitura(base::Relogio::now() + 10s);
    auto m = c.Receber();
    ASSERT_TRUE(m) << m.error().Texto();
    EXPECT_NE(m->Tipo, "erro") << m->Texto;
    ASSERT_TRUE(m->Conta);
    EXPECT_EQ(m->Conta->Email, "exe@exemplo.com");

    // SIGINT com uma conexão de controle aberta: fecha e sai com 0.
    kill(p.pid, SIGINT);
    int st = p.Fim();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << p.lido;
  }
  fs::remove_all(pasta);
}

TEST(Executavel, AjudaEOpcoesRecusadas) {
  struct Caso {
    std::vector<std::string> args;
    int status;
    const char* texto;
  } casos[] = {
      {{"--help"}, 0, "--chave-cadastro"},
      {{"--porta", "70000"}, 2, "porta inválida"},
      {{"--nada"}, 2, "opção desconhecida"},
      {{"--handshakes", "0"}, 2, "--handshakes precisa de um número de 1 a 1000000"},
      {{"--fila", "muitos"}, 2, "--fila precisa de um número"},
      {{"--cert", "/x.pem"}, 2, "--cert e --chave"},
      {{"--sem-tls", "--endereco", "0.0.0.0"}, 1, "--sem-tls só é aceito num endereço local"},
  };
  for (auto& c : casos) {
    std::vector<std::string> args{KELVARA_SERVIDOR_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Processo p;
    ASSERT_TRUE(p.Iniciar(args, {}));
    int st = p.Fim();
    p.Esperar(std::regex("x^"), 1000ms);  // nunca casa: junta a saída até o fim
    EXPECT_TRUE(WIFEXITED(st)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(st), c.status) << c.args[0] << "\n" << p.lido;
    EXPECT_NE(p.lido.find(c.texto), std::string::npos) << p.lido;
  }
}
