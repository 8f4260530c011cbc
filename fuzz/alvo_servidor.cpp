// O servidor de retransmissão recebendo bytes crus de um cliente: pedidos HTTP (login, sair,
// diagnóstico, arquivos de atualização), aberturas de WebSocket (/ws e /tunel com sua consulta) e
// o que vier depois delas. Um servidor sem TLS, sem escuta e sem tarefas, preparado uma vez antes
// da bifurcação; cada entrada é uma conexão por um par de sockets, atendida na tarefa do alvo.
//
// O banco já tem uma conta (fuzz@kelvara.teste, senha "senha-do-fuzz", código KLVR-FUZZ) com o login
// "token-do-fuzz": as sementes chegam ao controle de um técnico. A senha dela usa um scrypt barato (o
// custo vai no texto guardado); o cadastro e as contas que não existem pagam o custo padrão.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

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
  // Outras conexões ao banco, para voltar ao estado da preparação antes de cada entrada: o banco é
  // um arquivo e sobrevive às entradas e aos filhos; sem isso uma conta criada, um nó ou um login a
  // mais mudam o caminho da mesma entrada na vez seguinte.
  std::unique_ptr<servidor::Banco> fixo;
  sqlite3* limpeza = nullptr;
  int64_t conta = 0;
  Ambiente() {
    // Em memória quando dá: cada login grava no banco.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // Uma pasta por processo. A do servidor de bifurcação do AFL fica para trás (ele termina morto):
    // a de um processo que já não existe é apagada aqui.
    const std::string prefixo = "kelvara-fuzz-servidor-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
      std::string n = e.path().filename().string();
      if (!n.starts_with(prefixo)) continue;
      int pid = std::atoi(n.c_str() + prefixo.size());
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    pasta = (base / (prefixo + std::to_string(::getpid()))).string();
    fs::remove_all(pasta, ec);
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
    if (sqlite3_open((pasta + "/dados/kelvara.db").c_str(), &limpeza) != SQLITE_OK ||
        sqlite3_exec(limpeza, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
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
    static const std::string sql = fmt::format(
        "BEGIN; DELETE FROM logins WHERE hash <> '{0}'; DELETE FROM clientes; DELETE FROM nos; "
        "DELETE FROM diagnosticos; DELETE FROM sessao_canais; DELETE FROM sessoes; DELETE FROM falhas; "
        "DELETE FROM contas WHERE id <> {1}; COMMIT;",
        login, conta);
    if (sqlite3_exec(limpeza, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    if (auto l = fixo->ContaDoLogin(login); l && !*l) (void)fixo->GuardarLogin(login, conta);
    if (auto c = fixo->ContaPorId(conta); c && *c && (**c).codigo != kCodigo) {
      static const std::string troca = fmt::format("UPDATE contas SET codigo = '{}', codigo_hash = '{}' WHERE id = {}",
                                                   kCodigo, servidor::Resumo(kCodigo), conta);
      if (sqlite3_exec(limpeza, troca.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
  }
  ~Ambiente() {
    srv.reset();
    fixo.reset();
    sqlite3_close(limpeza);
    // Os filhos do AFL também saem por aqui: só quem criou a pasta a apaga.
    if (::getpid() != dono) return;
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
};

Ambiente* amb = nullptr;

// Relógio do alvo: cada entrada começa no instante em que a preparação terminou, e o tempo anda a
// partir dali como o de verdade. Os prazos que o atendimento cria (e a ordem deles na fila de
// temporizadores do io_context, junto dos que o servidor arma sozinho) ficam iguais de uma entrada
// para outra, em vez de depender de quanto tempo passou desde o início.
struct Relogios {
  bool ativo = false;
  timespec base[2]{}, inicio[2]{};  // por relógio: CLOCK_REALTIME e CLOCK_MONOTONIC
} relogios;

int (*clockReal)(clockid_t, timespec*) = nullptr;

int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
timespec doNs(int64_t v) { return {static_cast<time_t>(v / 1'000'000'000), static_cast<long>(v % 1'000'000'000)}; }

int indiceRelogio(clockid_t id) {
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) return 0;
  if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW || id == CLOCK_BOOTTIME)
    return 1;
  return -1;
}

void relogioNoInicio(bool preparar) {
  if (!clockReal) clockReal = reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
  for (int i = 0; i < 2; i++) {
    timespec t{};
    clockReal(i == 0 ? CLOCK_REALTIME : CLOCK_MONOTONIC, &t);
    if (preparar) relogios.base[i] = t;
    relogios.inicio[i] = t;
  }
  relogios.ativo = true;
}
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
  // Cada conversa vem de um endereço novo, sempre do mesmo tamanho: os limites de tentativas por
  // endereço começam vazios, e repetir uma entrada passa pelo mesmo caminho (com um endereço repetido,
  // a primeira vez criaria a contagem e as outras a achariam).
  static uint32_t conversas = 0;
  uint32_t k = ++conversas;
  amb->srv->Atender(sv[0], fmt::format("10.{:03}.{:03}.{:03}", k >> 16 & 255, k >> 8 & 255, k & 255));
  size_t feito = 0;
  size_t limite = fimAbertura(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
  if (limite == 0) limite = tamanho;
  bool fechou = false;
  // O servidor já fechou o envio (o cliente leu o fim): dali em diante a conexão só pode estar
  // terminando; contam-se as voltas paradas para achar uma que nunca termina.
  bool fimDoServidor = false;
  int paradasDepoisDoFim = 0;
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
    ssize_t n;
    while ((n = ::recv(sv[1], buf, sizeof buf, 0)) > 0) {
      andou = true;
      if (mostrar) std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
    }
    if (n == 0) fimDoServidor = true;
    if (amb->srv->Rodar() > 0) andou = true;
    if (andou) continue;
    // Parado: a abertura já foi respondida (ou recusada); vai o resto.
    if (limite < tamanho) {
      limite = tamanho;
      continue;
    }
    if (amb->srv->Conexoes() == 0) break;
    // Nada pronto e a conexão viva: só um prazo do servidor pode andar.
    if (amb->srv->Rodar(100ms) > 0 || !fimDoServidor) continue;
    // Socket fechado pelo servidor e 2 s sem nada a rodar: a conexão ficou presa (nenhum prazo a
    // solta, e o fuzzer só veria uma trava de 30 s). Vira falha, com a causa na saída de erro.
    if (++paradasDepoisDoFim > 20) {
      std::fprintf(stderr, "conexão presa: o servidor fechou o socket e não largou a conexão\n");
      std::abort();
    }
  }
  ::close(sv[1]);
  while (amb->srv->Rodar() > 0) {
  }
}

}  // namespace

// No lugar do da libc (o executável vem antes na busca de símbolos): o steady_clock e o system_clock
// da libstdc++ passam por aqui.
extern "C" int clock_gettime(clockid_t id, timespec* t) {
  if (!clockReal) clockReal = reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
  int r = clockReal(id, t);
  int i = indiceRelogio(id);
  if (r != 0 || i < 0 || !relogios.ativo) return r;
  *t = doNs(ns(*t) - ns(relogios.inicio[i]) + ns(relogios.base[i]));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char***) {
  static Ambiente a;
  amb = &a;
  // Conexões antes da bifurcação: o que só acontece na primeira vez de cada caminho (inicializações
  // estáticas, a reserva das travas de strand do asio, escolhidas pelo endereço de cada uma) fica
  // fora da medida, em vez de aparecer na primeira entrada de cada filho.
  auto http = [](std::string linha, std::string cab, std::string corpo) {
    return linha + "\r\nHost: x\r\n" + cab + "Content-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo;
  };
  auto quadroWS = [](std::string t) {
    std::string q = {char(0x81), char(0x80 | 126), char(t.size() >> 8), char(t.size() & 255), 1, 2, 3, 4};
    for (size_t i = 0; i < t.size(); i++) q += char(t[i] ^ (i % 4 + 1));
    return q;
  };
  const std::string abrirWS =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  auto ola = [&](const char* id, const char* papel, const char* cred) {
    return abrirWS + quadroWS(fmt::format(R"({{"tipo":"ola","ola":{{"id":"{}","nome":"PC","papel":"{}","modo":"app",)"
                                          R"("credencial":"{}","versao":5}}}})",
                                          id, papel, cred) +
                              std::string(128, ' ')) +
           quadroWS(R"({"tipo":"dispositivos","dispositivos":[{"id":"a"}]})" + std::string(128, ' '));
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string caminhos[] = {
      http("GET /atualizacao/manifesto HTTP/1.1", "", ""),
      http("POST /api/entrar HTTP/1.1", json, R"({"email":"fuzz@kelvara.teste","senha":"senha-do-fuzz"})"),
      http("POST /api/entrar HTTP/1.1", json, R"({"email":"fuzz@kelvara.teste","senha":"errada"})"),
      http("POST /api/entrar HTTP/1.1", json, R"({"email":"outro@kelvara.teste","senha":"errada"})"),
      http("POST /api/cadastrar HTTP/1.1", json, R"({"email":"novo@kelvara.teste","senha":"segredo123","chave_cadastro":"chave-fuzz"})"),
      http("POST /api/diagnostico HTTP/1.1", "Authorization: Bearer abc\r\nX-No: n1\r\n", "x"),
      http("POST /api/diagnostico HTTP/1.1", "Authorization: Bearer token-do-fuzz\r\nX-No: n1\r\n", "x"),
      http("POST /api/sair HTTP/1.1", "Authorization: Bearer abc\r\n", ""),
      ola("tec1", "tecnico", "token-do-fuzz"),
      ola("cli1", "cliente", "KLVR-FUZZ"),
      ola("cli1", "cliente", "errado"),
      abrirWS + quadroWS("nada" + std::string(128, ' ')),
  };
  // Só repetindo arquivos (argumentos, como no CTest) não há cobertura a medir: cada caminho uma vez basta.
  const int voltas = *argc > 1 ? 12 : 1500;
  for (int i = 0; i < voltas; i++) {
    // Os caminhos com scrypt no custo padrão só uma vez.
    const std::string& e = i < 12 ? caminhos[i] : caminhos[i % 12 == 4 || i % 12 == 3 ? 0 : i % 12];
    amb->repor();
    conversar(reinterpret_cast<const uint8_t*>(e.data()), e.size());
  }
  relogioNoInicio(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  relogioNoInicio(false);
  conversar(dados, tamanho);
  return 0;
}
