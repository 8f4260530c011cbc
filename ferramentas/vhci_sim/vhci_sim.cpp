// kelvara-vhci-sim: o controlador virtual do técnico simulado, com a linha de comando do
// usbip-win2. "attach" deixa um controlador rodando em segundo plano (no mesmo grupo de processos
// da ferramenta) que, como o driver, conecta no ouvinte do programa e pede a importação; cada
// cliente USB/IP que conectar na porta do aparelho (anotada na pasta de estado) vira uma conexão
// com o ouvinte (a primeira é a da importação; as seguintes são canais novos). "detach -p N"
// encerra o controlador da porta N.
//
//   kelvara-vhci-sim -t PORTA attach -r 127.0.0.1 -b 1-1 [--once] [--serial S]
//   kelvara-vhci-sim detach -p N
//   kelvara-vhci-sim port
// Pasta de estado: KELVARA_VHCI_SIM_DIR (padrão /tmp/kelvara-vhci-sim-<uid>), com um arquivo
// "porta-N" por aparelho plugado: "vhci=N aparelho=P pid=X alvo=T", e o socket Unix "porta-N.sock",
// que entrega a quem conectar (por SCM_RIGHTS) uma conexão com o ouvinte já importada, como o usbip
// do Linux entrega o socket ao vhci_hcd: o cliente USB/IP fala direto com o ouvinte, sem repasse.
// Falhas sob pedido (KELVARA_VHCI_SIM_FALHA ou o arquivo "falhas" da pasta, separadas por vírgula): sem_vhci, sem_serial,
// lento=S (segundos entre a importação e a resposta), recusar_importacao.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "usbip/formato.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

std::string pastaEstado() {
  if (const char* d = std::getenv("KELVARA_VHCI_SIM_DIR"); d && *d) return d;
  return "/tmp/kelvara-vhci-sim-" + std::to_string(getuid());
}

// As falhas vêm de KELVARA_VHCI_SIM_FALHA ou, sem ela, do arquivo "falhas" da pasta de estado (um
// teste troca a falha sem mexer no ambiente do próprio processo, que tem tarefas rodando).
bool temFalha(const std::string& nome, std::string* valor = nullptr) {
  std::string f;
  if (const char* e = std::getenv("KELVARA_VHCI_SIM_FALHA")) f = e;
  else std::getline(std::ifstream(pastaEstado() + "/falhas"), f);
  if (f.empty()) return false;
  std::stringstream ss(f);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto igual = item.find('=');
    if (item.substr(0, igual) != nome) continue;
    if (valor && igual != std::string::npos) *valor = item.substr(igual + 1);
    return true;
  }
  return false;
}

// Pede a importação do busid numa conexão nova com o ouvinte; devolve a resposta inteira.
base::Resultado<std::vector<uint8_t>> importar(base::Conexao& c, const std::string& busid) {
  std::vector<uint8_t> pedido(40, 0);
  usbip::poe16(&pedido[0], 0x0111);
  usbip::poe16(&pedido[2], usbip::OpReqImport);
  std::memcpy(&pedido[8], busid.data(), std::min<size_t>(busid.size(), 31));
  if (auto w = c.Write(pedido); !w) return base::Falha(w.error());
  std::vector<uint8_t> cab(8);
  if (auto r = base::LerTudo(c, cab); !r) return base::Falha(r.error());
  uint32_t status = static_cast<uint32_t>(cab[4]) << 24 | cab[5] << 16 | cab[6] << 8 | cab[7];
  if (usbip::le16(&cab[2]) != usbip::OpRepImport || status != 0) return base::Falha("importacao recusada");
  std::vector<uint8_t> disp(312);
  if (auto r = base::LerTudo(c, disp); !r) return base::Falha(r.error());
  cab.insert(cab.end(), disp.begin(), disp.end());
  return cab;
}

// Conecta no ouvinte do programa guardando o descritor, que pode ir para o driver.
struct ConexaoDriver {
  base::ConexaoPtr c;
  int fd = -1;
};

base::Resultado<ConexaoDriver> discar(uint16_t porta) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Falha(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return base::Falha("conectar: " + e);
  }
  return ConexaoDriver{base::ConexaoDeSocket(fd), fd};
}

// Manda o descritor pelo socket Unix.
bool entregar(int sockUnix, int fd) {
  char byte = 'k';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))]{};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(sockUnix, &m, MSG_NOSIGNAL) == 1;
}

// Escuta no socket Unix da porta; -1 na falha.
int escutarUnix(const std::string& caminho) {
  sockaddr_un a{};
  if (caminho.size() >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, caminho.c_str(), caminho.size());
  ::unlink(caminho.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Repassa nos dois sentidos até um lado fechar; então fecha os dois.
void juntar(base::ConexaoPtr a, base::ConexaoPtr b) {
  auto copiar = [](base::ConexaoPtr de, base::ConexaoPtr para) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = de->Read(buf);
      if (!n || !para->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    de->Close();
    para->Close();
  };
  std::thread t([&] { copiar(a, b); });
  copiar(b, a);
  t.join();
}

// O controlador em segundo plano: devolve (pelo pipe) a porta do aparelho ou 0 na falha.
[[noreturn]] void controlar(int aviso, uint16_t alvo, const std::string& busid, int vhci) {
  int nulo = open("/dev/null", O_RDWR);
  std::string log = pastaEstado() + "/porta-" + std::to_string(vhci) + ".log";
  int saida = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(nulo, 0);
  // Saídas longe do pipe de quem rodou a ferramenta: senão ele esperaria este processo acabar.
  dup2(saida >= 0 ? saida : nulo, 1);
  dup2(saida >= 0 ? saida : nulo, 2);
  auto falhar = [&](const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    uint16_t zero = 0;
    [[maybe_unused]] auto r = write(aviso, &zero, sizeof zero);
    _exit(1);
  };
  auto primeira = discar(alvo);
  if (!primeira) falhar(primeira.error().Texto());
  auto resposta = importar(*primeira->c, busid);
  if (!resposta) falhar("importar: " + resposta.error().Texto());
  auto ouv = base::OuvinteTCP::Escutar("127.0.0.1", 0);
  if (!ouv) falhar("escutar: " + ouv.error().Texto());
  int sockUnix = escutarUnix(pastaEstado() + "/porta-" + std::to_string(vhci) + ".sock");
  if (sockUnix < 0) falhar(std::string("escutar no socket unix: ") + std::strerror(errno));
  uint16_t porta = (*ouv)->Porta();
  [[maybe_unused]] auto r = write(aviso, &porta, sizeof porta);
  close(aviso);

  std::mutex mu;
  std::optional<ConexaoDriver> guardadaDriver = *primeira;
  base::ConexaoPtr guardada = primeira->c;
  // A conexão que vai para o driver: a da importação, se ninguém a usou, ou uma nova.
  auto paraDriver = [&]() -> std::optional<ConexaoDriver> {
    {
      std::lock_guard l(mu);
      if (guardada && guardadaDriver) {
        guardada = nullptr;
        return std::exchange(guardadaDriver, std::nullopt);
      }
    }
    auto nova = discar(alvo);
    if (!nova || !importar(*nova->c, busid)) return std::nullopt;
    return *nova;
  };
  // Pelo socket Unix: o descritor vai para quem conectou e este processo segue dono dele (o dono da
  // conexão que o programa confere), sem tocar nos bytes.
  std::thread driver([&] {
    std::vector<base::ConexaoPtr> entregues;
    for (;;) {
      int c = ::accept4(sockUnix, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (auto d = paraDriver(); d && entregar(c, d->fd)) entregues.push_back(d->c);
      ::close(c);
    }
  });
  driver.detach();
  std::vector<std::thread> canais;
  for (;;) {
    auto cli = (*ouv)->Aceitar();
    if (!cli) break;
    base::ConexaoPtr c = *cli;
    canais.emplace_back([&, c] {
      base::ConexaoPtr lado;
      {
        std::lock_guard l(mu);
        lado = std::move(guardada);
        guardadaDriver.reset();
      }
      if (!lado) {
        // Um canal a mais: o driver abre outra conexão com o ouvinte e importa de novo.
        auto nova = base::DiscarTCP("127.0.0.1", alvo);
        if (!nova || !importar(**nova, busid)) {
          c->Close();
          return;
        }
        lado = *nova;
      }
      // A importação do cliente é respondida aqui com a que o driver já fez.
      std::vector<uint8_t> pedido(40);
      if (!base::LerTudo(*c, pedido) || usbip::le16(&pedido[2]) != usbip::OpReqImport ||
          !c->Write(*resposta)) {
        c->Close();
        lado->Close();
        return;
      }
      juntar(c, lado);
    });
  }
  for (auto& t : canais) t.join();
  _exit(0);
}

int plugar(const std::vector<std::string>& a) {
  std::string porta, host, busid, serie;
  bool temSerie = false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == "-t" && i + 1 < a.size()) porta = a[++i];
    else if (a[i] == "-r" && i + 1 < a.size()) host = a[++i];
    else if (a[i] == "-b" && i + 1 < a.size()) busid = a[++i];
    else if (a[i] == "--serial" && i + 1 < a.size()) {
      temSerie = true;
      serie = a[++i];
    }
  }
  if (temFalha("sem_vhci")) {
    std::printf("usbip: error: VHCI device not found, is the driver installed?\n");
    return 3;
  }
  if (temSerie && temFalha("sem_serial")) {
    std::printf("usbip: error: unrecognized option '--serial'\n");
    return 1;
  }
  if (porta.empty() || host != "127.0.0.1" || busid.empty()) {
    std::printf("usbip: error: attach: argumentos invalidos\n");
    return 1;
  }
  auto pasta = pastaEstado();
  std::error_code ec;
  fs::create_directories(pasta, ec);
  chmod(pasta.c_str(), 0700);
  // A escolha da porta virtual é exclusiva entre ferramentas rodando ao mesmo tempo.
  int trava = open((pasta + "/trava").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (trava < 0 || flock(trava, LOCK_EX) != 0) {
    std::printf("usbip: error: pasta de estado %s inacessivel\n", pasta.c_str());
    return 1;
  }
  int vhci = 0;
  for (int n = 1; n <= 64 && !vhci; n++)
    if (!fs::exists(pasta + "/porta-" + std::to_string(n))) vhci = n;
  if (!vhci || temFalha("recusar_importacao")) {
    std::printf("usbip: error: import device: recusado\n");
    return 1;
  }
  int p[2];
  if (pipe(p) != 0) return 1;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(p[0]);
    close(trava);
    controlar(p[1], static_cast<uint16_t>(std::atoi(porta.c_str())), busid, vhci);
  }
  close(p[1]);
  uint16_t aparelho = 0;
  ssize_t n = read(p[0], &aparelho, sizeof aparelho);
  close(p[0]);
  if (n != sizeof aparelho || aparelho == 0) {
    std::printf("usbip: error: import device: o servidor recusou %s\n", busid.c_str());
    return 1;
  }
  std::ofstream(pasta + "/porta-" + std::to_string(vhci))
      << "vhci=" << vhci << " aparelho=" << aparelho << " pid=" << pid << " alvo=" << porta << "\n";
  close(trava);
  // Driver lento: a importação já aconteceu, mas a ferramenta demora a dizer a porta.
  std::string lento;
  if (temFalha("lento", &lento)) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(lento.c_str())));
  std::printf("succesfully attached to port %d\n", vhci);
  return 0;
}

int desplugar(const std::vector<std::string>& a) {
  int vhci = 0;
  for (size_t i = 0; i + 1 < a.size(); i++)
    if (a[i] == "-p") vhci = std::atoi(a[i + 1].c_str());
  auto arquivo = pastaEstado() + "/porta-" + std::to_string(vhci);
  std::ifstream f(arquivo);
  std::string linha;
  std::getline(f, linha);
  auto p = linha.find("pid=");
  if (vhci <= 0 || p == std::string::npos) {
    std::printf("usbip: error: port %d not in use\n", vhci);
    return 1;
  }
  pid_t pid = std::atoi(linha.c_str() + p + 4);
  kill(pid, SIGTERM);
  std::error_code ec;
  fs::remove(arquivo, ec);
  fs::remove(arquivo + ".sock", ec);
  std::printf("port %d is succesfully detached\n", vhci);
  return 0;
}

int listar() {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(pastaEstado(), ec)) {
    auto ext = e.path().extension();
    if (!e.path().filename().string().starts_with("porta-") || ext == ".log" || ext == ".sock") continue;
    std::ifstream f(e.path());
    std::string linha;
    std::getline(f, linha);
    std::printf("%s\n", linha.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == "attach") return plugar(a);
    if (a[i] == "detach") return desplugar(a);
    if (a[i] == "port") return listar();
  }
  std::printf("uso: kelvara-vhci-sim -t PORTA attach -r 127.0.0.1 -b 1-1 [--serial S] | detach -p N | port\n");
  return 2;
}
