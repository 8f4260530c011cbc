// kelvara-usbip-servir como processo de verdade: o usbip do Debian lista o aparelho
// simulado, e o comando serve uma conexão depois da outra até receber SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "base/tcp.h"
#include "clienteusbip/cliente.h"

extern char** environ;

using namespace kelvara;
using namespace std::chrono;

namespace {

constexpr const char* usbipDebian = "/usr/sbin/usbip";

// Um processo filho com a saída de erro (e, se pedido, a padrão) num pipe.
struct Processo {
  pid_t pid = -1;
  int saida = -1;

  bool Iniciar(std::vector<std::string> args, bool juntarSaida) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, p[1], 2);
    if (juntarSaida) posix_spawn_file_actions_adddup2(&acoes, p[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int r = posix_spawn(&pid, argv[0], &acoes, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    close(p[1]);
    saida = p[0];
    return r == 0;
  }

  // Lê até achar uma linha que case com re, ou o prazo.
  std::string LerAte(const std::regex& re, milliseconds limite) {
    std::string tudo;
    auto prazo = steady_clock::now() + limite;
    for (;;) {
      std::smatch m;
      if (std::regex_search(tudo, m, re)) return m.str();
      int resta = static_cast<int>(duration_cast<milliseconds>(prazo - steady_clock::now()).count());
      if (resta <= 0) return "";
      pollfd pf{saida, POLLIN, 0};
      if (poll(&pf, 1, resta) <= 0) return "";
      char b[512];
      ssize_t n = read(saida, b, sizeof b);
      if (n <= 0) return "";
      tudo.append(b, static_cast<size_t>(n));
    }
  }

  std::string LerTudo() {
    std::string tudo;
    char b[4096];
    ssize_t n;
    while ((n = read(saida, b, sizeof b)) > 0) tudo.append(b, static_cast<size_t>(n));
    return tudo;
  }

  int Esperar() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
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

}  // namespace

// Direto, ou com o aparelho capturado pela ligação com o UsbDk e a biblioteca simulada:
// as mesmas conferências valem pelos dois caminhos.
class Servir : public testing::TestWithParam<bool> {};

TEST_P(Servir, UsbipDoDebianListaOAparelho) {
  if (access(usbipDebian, X_OK) != 0) GTEST_SKIP() << "usbip do Debian não instalado";
  bool pelaUsbDk = GetParam();
  std::vector<std::string> args{KELVARA_USBIP_SERVIR, "--porta", "0"};
  std::string json;
  if (pelaUsbDk) {
    json = testing::TempDir() + "/usbdk-sim-servir.json";
    FILE* f = std::fopen(json.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(R"({"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001"}]})", f);
    std::fclose(f);
    setenv("KELVARA_USBDK", KELVARA_USBDK_SIM_SO, 1);
    setenv("KELVARA_USBDK_SIM", json.c_str(), 1);
    args.insert(args.end(), {"--usbdk", "--dispositivo", "usb\\vid_1209&pid_0001\\klv0001"});
  }
  Processo servidor;
  ASSERT_TRUE(servidor.Iniciar(args, false));
  auto linha = servidor.LerAte(std::regex("em 127\\.0\\.0\\.1:(\\d+)"), 20s);
  ASSERT_FALSE(linha.empty()) << "o servidor não anunciou a porta";
  std::string porta = linha.substr(linha.rfind(':') + 1);

  // Duas listagens seguidas: uma conexão depois da outra.
  for (int i = 0; i < 2; i++) {
    Processo usbip;
    ASSERT_TRUE(usbip.Iniciar({usbipDebian, "--tcp-port", porta, "list", "-r", "127.0.0.1"}, true));
    std::string saida = usbip.LerTudo();
    int st = usbip.Esperar();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << saida;
    EXPECT_NE(saida.find("1-1: Generic : pid.codes Test PID (1209:0001)"), std::string::npos) << saida;
    EXPECT_NE(saida.find("/kelvara/1-1"), std::string::npos) << saida;
    EXPECT_NE(saida.find(":  0 - Vendor Specific Class / unknown subclass / unknown protocol (ff/00/00)"),
              std::string::npos)
        << saida;
    EXPECT_NE(saida.find(":  1 - Vendor Specific Class / unknown subclass / unknown protocol (ff/01/00)"),
              std::string::npos)
        << saida;
  }

  // E uma importação pelo nosso cliente, na mesma execução.
  auto c = base::DiscarTCP("127.0.0.1", static_cast<uint16_t>(std::stoi(porta)));
  ASSERT_TRUE(c);
  clienteusbip::Cliente cli(*c);
  auto d = cli.Importar("1-1");
  ASSERT_TRUE(d) << d.error().Texto();
  ASSERT_TRUE(cli.Submeter({.ep = 2, .in = true, .tamanho = 10}));
  auto r = cli.Receber(base::Relogio::now() + 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dados.size(), 10u);

  // SIGTERM com uma sessão aberta: fecha a conexão e sai com 0.
  kill(servidor.pid, SIGTERM);
  int st = servidor.Esperar();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(servidor.LerAte(std::regex("sinal SIGTERM recebido, encerrando"), 5s).empty());
}

INSTANTIATE_TEST_SUITE_P(, Servir, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "PelaUsbDk" : "Direto"; });
