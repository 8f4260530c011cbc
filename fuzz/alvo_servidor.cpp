// O servidor de retransmissão recebendo bytes crus de um cliente: pedidos HTTP (login, sair,
// diagnóstico, arquivos de atualização), aberturas de WebSocket (/ws e /tunel com sua consulta) e
// o que vier depois delas. Um servidor sem TLS, sem escuta e sem tarefas, preparado uma vez antes
// da bifurcação; cada entrada é uma conexão por um par de sockets, atendida na tarefa do alvo.
//
// O banco já tem uma conta (fuzz@kelvara.teste, senha "senha-do-fuzz", código KLVR-FUZZ) com o login
// "token-do-fuzz": as sementes chegam ao controle de um técnico. A senha dela usa um scrypt barato (o
// custo vai no texto guardado); o cadastro e as contas que não existem pagam o custo padrão.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "servidor/banco.h"
#include "servidor/segredos.h"
#include "servidor/servidor.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace kelvara;

constexpr const char* kCodigo = "KLVR-FUZZ";

struct Ambiente {
  pid_t dono = ::getpid();
  std::string pasta;
  std::unique_ptr<servidor::Servidor> srv;
  // Uma segunda conexão ao banco, para repor a conta do fuzz antes de cada entrada: o banco é um
  // arquivo e sobrevive aos filhos, e uma entrada pode sair do login ou trocar o código.
  std::unique_ptr<servidor::Banco> fixo;
  int64_t conta = 0;
  Ambiente() {
    // Em memória quando dá: cada login grava no banco.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string modelo = (base / "kelvara-fuzz-servidor-XXXXXX").string();
    if (!mkdtemp(modelo.data())) std::abort();
    pasta = modelo;
    fs::create_directories(pasta + "/dados");
    fs::create_directories(pasta + "/atualizacoes");
    std::ofstream(pasta + "/atualizacoes/manifesto") << "{}";
    std::ofstream(pasta + "/atualizacoes/kelvara-0.2.6.exe") << "MZ";
    auto b = servidor::Banco::Abrir(pasta + "/dados/kelvara.db");
    if (!b) std::abort();
    fixo = std::move(*b);
    auto senha = servidor::ResumirSenha("senha-do-fuzz", servidor::CustoScrypt{10, 8, 1});
    if (!senha) std::abort();
    auto c = fixo->CriarConta("fuzz@kelvara.teste", *senha, kCodigo);
    if (!c || !*c) std::abort();
    conta = (**c).id;
    repor();
    servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    o.porta = 0;
    o.dados = pasta + "/dados";
    o.chaveCadastro = "chave-fuzz";
    o.atualizacoes = pasta + "/atualizacoes";
    o.semTLS = true;
    auto s = servidor::Servidor::IniciarSemTarefas(o);
    if (!s) std::abort();
    srv = std::move(*s);
  }
  void repor() {
    static const std::string login = servidor::Resumo("token-do-fuzz");
    if (auto l = fixo->ContaDoLogin(login); l && !*l) (void)fixo->GuardarLogin(login, conta);
    if (auto c = fixo->ContaPorId(conta); c && *c && (**c).codigo != kCodigo) (void)fixo->TrocarCodigo(conta, kCodigo);
  }
  ~Ambiente() {
    srv.reset();
    fixo.reset();
    // Os filhos do AFL também saem por aqui: só quem criou a pasta a apaga.
    if (::getpid() != dono) return;
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
};

Ambiente* amb = nullptr;
// KELVARA_FUZZ_RESPOSTAS=1: o que o servidor respondeu vai para a saída de erro (ver aonde uma entrada chega).
const bool mostrar = std::getenv("KELVARA_FUZZ_RESPOSTAS") != nullptr;

// Onde acaba o pedido de abertura de WebSocket (o primeiro cabeçalho depois de "websocket"), ou 0. O
// cliente espera a resposta antes de mandar quadros: o que vem colado no pedido o servidor descarta.
size_t fimAbertura(std::string_view e) {
  size_t i = std::string_view::npos;
  for (size_t k = 0; k + 9 <= e.size() && i == std::string_view::npos; k++) {
    bool igual = true;
    for (size_t j = 0; j < 9 && igual; j++) igual = (e[k + j] | 0x20) == "websocket"[j];
    if (igual) i = k;
  }
  if (i == std::string_view::npos) return 0;
  size_t f = e.find("\r\n\r\n", i);
  return f == std::string_view::npos ? 0 : f + 4;
}

// Manda a entrada (a abertura de WebSocket primeiro, sozinha), fecha a escrita e lê tudo, enquanto o
// servidor roda aqui mesmo, até ele largar a conexão.
void conversar(const uint8_t* dados, size_t tamanho) {
  amb->repor();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
  // Cada entrada tem o seu endereço (tirado dela): os limites de tentativas por endereço de uma não
  // bloqueiam as outras, e repetir a mesma entrada dá o mesmo caminho.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < tamanho; i++) h = (h ^ dados[i]) * 16777619u;
  amb->srv->Atender(sv[0], fmt::format("10.{}.{}.{}", h >> 16 & 255, h >> 8 & 255, h & 255));
  size_t feito = 0;
  size_t limite = fimAbertura(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
  if (limite == 0) limite = tamanho;
  bool fechou = false;
  char buf[65536];
  for (;;) {
    bool andou = false;
    if (feito < limite) {
      ssize_t n = ::send(sv[1], dados + feito, limite - feito, MSG_NOSIGNAL);
      if (n > 0) {
        feito += static_cast<size_t>(n);
        andou = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        feito = limite = tamanho;  // o servidor já fechou
      }
    }
    if (feito == tamanho && !fechou) {
      ::shutdown(sv[1], SHUT_WR);
      fechou = andou = true;
    }
    for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, 0)) > 0;) {
      andou = true;
      if (mostrar) std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
    }
    if (amb->srv->Rodar() > 0) andou = true;
    if (andou) continue;
    // Parado: a abertura já foi respondida (ou recusada); vai o resto.
    if (limite < tamanho) {
      limite = tamanho;
      continue;
    }
    if (amb->srv->Conexoes() == 0) break;
    // Nada pronto e a conexão viva: só um prazo do servidor pode andar.
    amb->srv->Rodar(100ms);
  }
  ::close(sv[1]);
  while (amb->srv->Rodar() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Ambiente a;
  amb = &a;
  // Uma conexão qualquer antes: o que só acontece na primeira (inicializações estáticas) fica fora.
  const char pedido[] = "GET /atualizacao/manifesto HTTP/1.1\r\nHost: x\r\n\r\n";
  conversar(reinterpret_cast<const uint8_t*>(pedido), sizeof pedido - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  conversar(dados, tamanho);
  return 0;
}
