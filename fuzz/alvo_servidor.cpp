// O servidor de retransmissão recebendo bytes crus de um cliente: pedidos HTTP (login, sair,
// diagnóstico, arquivos de atualização), aberturas de WebSocket (/ws e /tunel com sua consulta) e
// o que vier depois delas. Um servidor sem TLS no próprio processo, iniciado na primeira entrada.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "servidor/servidor.h"

namespace {

namespace fs = std::filesystem;

struct Ambiente {
  std::string pasta;
  std::unique_ptr<kelvara::servidor::Servidor> srv;
  Ambiente() {
    std::string modelo = (fs::temp_directory_path() / "kelvara-fuzz-servidor-XXXXXX").string();
    if (!mkdtemp(modelo.data())) std::abort();
    pasta = modelo;
    fs::create_directories(pasta + "/dados");
    fs::create_directories(pasta + "/atualizacoes");
    std::ofstream(pasta + "/atualizacoes/manifesto") << "{}";
    std::ofstream(pasta + "/atualizacoes/kelvara-0.2.6.exe") << "MZ";
    kelvara::servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    o.porta = 0;
    o.dados = pasta + "/dados";
    o.chaveCadastro = "chave-fuzz";
    o.atualizacoes = pasta + "/atualizacoes";
    o.semTLS = true;
    o.tarefas = 1;
    auto s = kelvara::servidor::Servidor::Iniciar(o);
    if (!s) std::abort();
    srv = std::move(*s);
  }
  ~Ambiente() {
    srv.reset();
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  static Ambiente amb;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_port = htons(amb.srv->Porta());
  end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&end), sizeof end) != 0) {
    ::close(fd);
    return 0;
  }
  // Manda tudo, fecha a escrita e lê até o servidor fechar (ou 10 s sem nada).
  size_t feito = 0;
  while (feito < tamanho) {
    ssize_t n = ::send(fd, dados + feito, tamanho - feito, MSG_NOSIGNAL);
    if (n <= 0) break;
    feito += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
