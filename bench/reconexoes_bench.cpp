// Tempestade de reconexões num kelvara-servidor de verdade (processo próprio, TLS, 127.0.0.1).
// Os PCs falam como o programa: TLS 1.3 com o certificado fixado, WebSocket em /ws, o olá e a resposta,
// 10 s para abrir e 10 s para a resposta, recuo de 1, 2, 4, 5 s sem sorteio. O cliente é assíncrono
// (muitas conexões por tarefa), para medir o servidor e não o bench.
//
// 1. Referências: entradas uma por vez no servidor parado (a mediana de uma entrada sozinha), e a CPU do
//    servidor por aperto de mão TLS sem mais nada (até 2000, com a mesma janela): o piso de uma entrada.
// 2. Entrada: os N PCs entram pela primeira vez com o código de atendimento, no máximo `janela` ao mesmo
//    tempo: entradas por segundo sustentadas.
// 3. Memória: RSS do servidor com os N parados menos o de antes, dividido por N.
// 4. Reinício: o servidor é reiniciado na mesma porta e todos voltam juntos com o token assim que ele
//    escuta, com o recuo de quem estava conectado havia mais de um minuto (1, 2, 4, 5 s): tempo até todos
//    serem aceitos.
// Com --nos N (e -- --banco postgresql://…), N nós de um cluster com o mesmo certificado; os PCs se
// dividem entre eles, a CPU e a memória são a soma de todos (e a CPU de cada um aparece à parte), o
// reinício é o de todos, e cada nó diz pelo /metricas quantas contas tem. Com --comparar, a mesma
// medida roda antes com um nó só, na mesma execução, e as duas saem lado a lado.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "servidor_processo.h"

#include "agente/clientehttp.h"
#include "base/aleatorio.h"
#include "cripto/cripto.h"
#include "protocolo/protocolo.h"

extern char** environ;

using namespace kelvara;
using namespace std::chrono;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto limiteAbertura = 10s;  // o programa: 10 s para abrir o WebSocket
constexpr auto limiteResposta = 10s;  // e 10 s para a resposta ao olá
constexpr int pcsPorConta = 250;

struct Opcoes {
  int conexoes = 2000;
  int tarefas = 2;
  int janela = 256;
  int limite = 150;  // segundos por fase; depois disso a fase é dada como não terminada
  int nos = 1;       // nós do cluster (mais de um pede um --banco PostgreSQL nas opções do servidor)
  bool comparar = false;  // mede antes com um nó só
  std::string exe = KELVARA_SERVIDOR_EXE;
  std::vector<std::string> extra;  // repassadas ao servidor (depois de --)
};

const char* textoAjuda =
    "uso: bench_reconexoes [--conexoes N] [--tarefas T] [--janela W] [--limite S] [--servidor CAMINHO] [-- opções do "
    "servidor]\n"
    "  --conexoes N   PCs (padrão 2000; também KELVARA_BENCH_CONEXOES)\n"
    "  --tarefas T    tarefas do cliente de carga (padrão 2)\n"
    "  --janela W     entradas em andamento ao mesmo tempo na primeira entrada (padrão 256)\n"
    "  --limite S     segundos por fase antes de desistir (padrão 150)\n"
    "  --servidor C   o kelvara-servidor a medir (padrão: o deste build)\n"
    "  --nos N        nós de um cluster, de 1 a 5 (mais de um pede -- --banco postgresql://…)\n"
    "  --comparar     mede antes com um nó só, na mesma execução, e mostra os dois lado a lado\n";

int numero(const std::string& s, const char* nome) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v <= 0) {
    std::fprintf(stderr, "bench_reconexoes: valor inválido para %s: %s\n", nome, s.c_str());
    std::exit(2);
  }
  return v;
}

// ---------------------------------------------------------------- o servidor, num processo próprio

class Processo {
 public:
  explicit Processo(const Opcoes& o) : o_(o), metricas_(kelvara::bench::PortaLivre()) {
    std::string modelo = (fs::temp_directory_path() / "kelvara-reconexoes-XXXXXX").string();
    pasta_ = mkdtemp(modelo.data());
  }
  ~Processo() {
    Parar();
    fs::remove_all(pasta_);
  }

  void Iniciar(const std::string& porta) {
    auto extra = o_.extra;
    extra.insert(extra.end(), {"--metricas", "127.0.0.1:" + std::to_string(metricas_)});
    auto s = kelvara::bench::IniciarServidor(o_.exe, porta, pasta_ + "/dados", extra);
    if (s.pid < 0) {
      std::fprintf(stderr, "não foi possível iniciar %s\n", o_.exe.c_str());
      std::exit(1);
    }
    pid_ = s.pid;
    // O registro do servidor (uma linha por entrada) segue sendo escoado.
    escoar_ = std::move(s.escoar);
    if (s.porta.empty()) {
      std::fprintf(stderr, "servidor não subiu:\n%s\n", s.lido.c_str());
      std::exit(1);
    }
    this->porta = s.porta;
    fixado = s.fixado;
  }

  void Parar() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    escoar_.join();
  }

  // Memória residente em KiB.
  double RSS() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string linha;
    while (std::getline(f, linha))
      if (linha.starts_with("VmRSS:")) return std::stod(linha.substr(6));
    return 0;
  }
  // Tempo de CPU (usuário + sistema) em segundos.
  double CPU() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto fim = s.rfind(')');
    if (fim == std::string::npos) return 0;
    std::istringstream in(s.substr(fim + 2));
    std::string campo;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> campo; i++)
      if (i == 14 || i == 15) ticks += std::stod(campo);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Um valor do /metricas (o primeiro da métrica); -1 sem resposta.
  double Metrica(const std::string& nome) const {
    std::string r = kelvara::bench::HttpGet(metricas_, "/metricas");
    auto i = r.find("\n" + nome + " ");
    return i == std::string::npos ? -1 : std::stod(r.substr(i + nome.size() + 2));
  }

  std::string porta, fixado;

 private:
  const Opcoes& o_;
  uint16_t metricas_;
  pid_t pid_ = -1;
  std::thread escoar_;
  std::string pasta_;
};

// ---------------------------------------------------------------- os PCs

struct Pc {
  std::string id, papel, credencial;
  int aceitos = 0;     // entradas aceitas até agora (uma por fase)
  int tentativas = 0;  // na fase atual
};

using Relogio = steady_clock;

struct Placar {
  std::atomic<int> aceitos[2]{};
  std::atomic<int> tentativas[2]{};
  std::atomic<int> falhasAbertura[2]{};  // recusa, reset ou prazo antes do WebSocket aberto
  std::atomic<int> semResposta[2]{};
  std::atomic<int> recusados[2]{};       // "erro" em vez do aceite
  std::atomic<int64_t> primeiraTentativa2{INT64_MAX};  // ns desde a época do relógio
  std::atomic<int64_t> ultimoAceite[2]{};
  std::atomic<bool> fim{false};
};

int64_t agoraNs() { return duration_cast<nanoseconds>(Relogio::now().time_since_epoch()).count(); }

void maximo(std::atomic<int64_t>& a, int64_t v) {
  for (int64_t x = a.load(); v > x && !a.compare_exchange_weak(x, v);) {
  }
}
void minimo(std::atomic<int64_t>& a, int64_t v) {
  for (int64_t x = a.load(); v < x && !a.compare_exchange_weak(x, v);) {
  }
}

std::string resumoCertificado(SSL* s) {
  X509* c = SSL_get0_peer_certificate(s);
  if (!c) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  X509_digest(c, EVP_sha256(), md, &n);
  static const char* h = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < n; i++) {
    r += h[md[i] >> 4];
    r += h[md[i] & 15];
  }
  return r;
}

using TLS = beast::ssl_stream<beast::tcp_stream>;
using WS = websocket::stream<TLS>;

// Conecta e faz o aperto de mão TLS como o programa (10 s para abrir, sem Nagle); o prazo fica armado.
asio::awaitable<boost::system::error_code> abrirTLS(TLS& t, const std::string& porta) {
  auto& baixo = beast::get_lowest_layer(t);
  baixo.expires_after(limiteAbertura);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(std::stoi(porta)));
  auto [ec] = co_await baixo.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    boost::system::error_code x;
    baixo.socket().set_option(tcp::no_delay(true), x);
    std::tie(ec) = co_await t.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  }
  co_return ec;
}

// Uma tarefa do cliente de carga: um io_context com os seus PCs.
class Tarefa {
 public:
  Tarefa(Placar& placar, ssl::context& ctx, const std::string& fixado, int janela)
      : placar_(placar), ctx_(ctx), fixado_(fixado), janela_(janela) {}

  void Adicionar(Pc* p) { pcs_.push_back(p); }
  void Porta(std::string p) { porta_ = std::move(p); }
  void Iniciar() {
    asio::post(ioc_, [this] { lancar(); });
    t_ = std::thread([this] {
      auto guarda = asio::make_work_guard(ioc_);
      ioc_.run_for(std::chrono::hours(1));
    });
  }
  void Parar() {
    ioc_.stop();
    t_.join();
  }
  // Solta de uma vez os PCs que esperam o servidor novo.
  void Liberar() {
    asio::post(ioc_, [this] {
      liberado_ = true;
      portao_.cancel();
    });
  }

 private:
  // Primeira entrada: no máximo `janela_` em andamento.
  void lancar() {
    while (andamento_ < janela_ && proximo_ < pcs_.size()) {
      andamento_++;
      asio::co_spawn(ioc_, viver(*pcs_[proximo_++]), asio::detached);
    }
  }

  // Uma tentativa de entrada, como `sessao` do programa; devolve a conexão aceita ou nada.
  asio::awaitable<std::unique_ptr<WS>> entrar(Pc& p, int fase) {
    placar_.tentativas[fase].fetch_add(1);
    auto ws = std::make_unique<WS>(co_await asio::this_coro::executor, ctx_);
    auto& baixo = beast::get_lowest_layer(*ws);
    boost::system::error_code ec = co_await abrirTLS(ws->next_layer(), porta_);
    if (!ec && resumoCertificado(ws->next_layer().native_handle()) != fixado_) {
      std::fprintf(stderr, "certificado não confere\n");
      std::exit(1);
    }
    if (!ec) {
      ws->set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
      co_await ws->async_handshake("127.0.0.1:" + porta_, "/ws", asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      placar_.falhasAbertura[fase].fetch_add(1);
      co_return nullptr;
    }
    baixo.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 2s;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws->set_option(t);
    ws->read_message_max(8 << 20);
    protocolo::Mensagem ola;
    ola.Tipo = "ola";
    ola.Ola = protocolo::Ola{p.id, "PC " + p.id.substr(0, 6), p.papel, "app", p.credencial, protocolo::VersaoProtocolo};
    std::string json = protocolo::Codificar(ola) + "\n";
    ws->text(true);
    co_await ws->async_write(asio::buffer(json), asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer b;
    if (!ec) {
      baixo.expires_after(limiteResposta);
      co_await ws->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      baixo.expires_never();
    }
    auto r = ec ? base::Resultado<protocolo::Mensagem>(base::Falha("sem resposta"))
                : protocolo::DecodificarMensagem(beast::buffers_to_string(b.data()));
    if (!r) {
      placar_.semResposta[fase].fetch_add(1);
      co_return nullptr;
    }
    if (r->Tipo == "erro") {
      placar_.recusados[fase].fetch_add(1);
      co_return nullptr;
    }
    if (!r->Token.empty()) p.credencial = r->Token;
    co_return ws;
  }

  // A vida de um PC: entra (com recuo), fica parado lendo até cair; volta 1 s depois da queda.
  asio::awaitable<void> viver(Pc& p) {
    asio::steady_timer espera(co_await asio::this_coro::executor);
    for (int fase = 0; fase < 2 && !placar_.fim; fase++) {
      auto atraso = 1s;
      // Todos voltam juntos quando o servidor novo escuta (o programa voltaria 1 s depois da queda e
      // seguiria o recuo; esperar o servidor isola o tempo dele do tempo do reinício).
      if (fase == 1 && !liberado_) co_await portao_.async_wait(asio::as_tuple(asio::use_awaitable));
      std::unique_ptr<WS> ws;
      for (;;) {
        if (placar_.fim) co_return;
        if (fase == 1) minimo(placar_.primeiraTentativa2, agoraNs());
        ws = co_await entrar(p, fase);
        if (ws || placar_.fim) break;
        espera.expires_after(atraso);
        co_await espera.async_wait(asio::as_tuple(asio::use_awaitable));
        atraso = std::min(atraso * 2, 5s);
      }
      if (!ws) co_return;
      p.aceitos++;
      maximo(placar_.ultimoAceite[fase], agoraNs());
      placar_.aceitos[fase].fetch_add(1);
      if (fase == 0) {
        andamento_--;
        lancar();
      }
      // Parado: só lê (o técnico recebe os "estado"; os pings do servidor são respondidos aqui).
      beast::flat_buffer b;
      for (;;) {
        auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        b.consume(n);
      }
    }
  }

  Placar& placar_;
  ssl::context& ctx_;
  std::string fixado_, porta_;
  int janela_;
  asio::io_context ioc_{1};
  asio::steady_timer portao_{ioc_, asio::steady_timer::time_point::max()};
  bool liberado_ = false;
  std::thread t_;
  std::vector<Pc*> pcs_;
  size_t proximo_ = 0;
  int andamento_ = 0;
};

struct Conta {
  std::string token, codigo;
};

Conta cadastrar(const Processo& s, const std::string& email) {
  auto c = agente::Cliente(30s, s.fixado);
  auto r = c.Post("https://127.0.0.1:" + s.porta + "/api/cadastrar",
                  protocolo::Codificar(protocolo::PedidoLogin{email, "senha-do-bench", "bench-chave-123"}),
                  "application/json");
  auto l = r ? protocolo::DecodificarRespostaLogin(r->corpo) : base::Resultado<protocolo::RespostaLogin>(base::Falha(""));
  if (!l || l->Token.empty() || l->Conta.CodigoCliente.empty()) {
    std::fprintf(stderr, "cadastro falhou\n");
    std::exit(1);
  }
  return {l->Token, l->Conta.CodigoCliente};
}

// Uma entrada sozinha pelo cliente do programa (referência), em milissegundos.
double entradaSozinha(const Processo& s, const Conta& conta) {
  auto t0 = Relogio::now();
  auto ws = agente::Cliente(30s, s.fixado).DiscarWS("wss://127.0.0.1:" + s.porta + "/ws", limiteAbertura);
  if (!ws) return -1;
  agente::ConexaoControle c(std::move(*ws));
  protocolo::Mensagem m;
  m.Tipo = "ola";
  std::string id = *base::HexAleatorio(16);
  m.Ola = protocolo::Ola{id, "PC ref", "cliente", "app", conta.codigo, protocolo::VersaoProtocolo};
  if (!c.Enviar(m)) return -1;
  c.WS().DefinirPrazoLeitura(base::Relogio::now() + limiteResposta);
  auto r = c.Receber();
  if (!r || r->Tipo == "erro") return -1;
  double ms = duration<double, std::milli>(Relogio::now() - t0).count();
  (void)c.WS().Fechar(1000, "encerrado");
  return ms;
}

// Referência de custo: `n` apertos de mão TLS completos e mais nada (conecta, aperta, confere o resumo e
// fecha), `janela` ao mesmo tempo, como o programa abre a conexão. Devolve quantos completaram.
int apertosSozinhos(ssl::context& ctx, const Processo& s, int n, int janela, int tarefas) {
  asio::io_context ioc;
  std::atomic<int> feitos{0}, lancados{0};
  auto um = [&]() -> asio::awaitable<void> {
    while (lancados.fetch_add(1) < n) {
      TLS t(co_await asio::this_coro::executor, ctx);
      auto ec = co_await abrirTLS(t, s.porta);
      if (!ec && resumoCertificado(t.native_handle()) == s.fixado) feitos.fetch_add(1);
      beast::get_lowest_layer(t).close();
    }
  };
  for (int i = 0; i < janela; i++) asio::co_spawn(ioc, um(), asio::detached);
  std::vector<std::thread> ts;
  for (int i = 0; i < tarefas; i++) ts.emplace_back([&] { ioc.run(); });
  for (auto& t : ts) t.join();
  return feitos.load();
}

// Espera até `alvo` aceitos na fase ou o limite; devolve se terminou.
bool esperar(const Placar& pl, int fase, int alvo, int limite, Relogio::time_point desde) {
  auto ultimo = Relogio::now();
  while (pl.aceitos[fase] < alvo) {
    if (Relogio::now() - desde > seconds(limite)) return false;
    std::this_thread::sleep_for(50ms);
    if (Relogio::now() - ultimo > 5s) {
      ultimo = Relogio::now();
      std::printf("  ... %d de %d aceitos (%d tentativas)\n", pl.aceitos[fase].load(), alvo, pl.tentativas[fase].load());
      std::fflush(stdout);
    }
  }
  return true;
}

void falhas(const Placar& pl, int f) {
  std::printf("  tentativas: %d (abertura falhou: %d, sem resposta: %d, recusadas: %d)\n", pl.tentativas[f].load(),
              pl.falhasAbertura[f].load(), pl.semResposta[f].load(), pl.recusados[f].load());
}

// O que uma rodada mediu.
struct Medida {
  int nos = 1, pcs = 0, contas = 0;
  double entradasPorSegundo = 0, msCpuPorEntrada = 0, kibPorPc = 0, reinicio = -1;
  std::vector<double> msCpuPorEntradaNo;  // de cada nó
  std::vector<double> contasNo;           // de que cada nó é o dono depois da entrada
};

int rodada(Opcoes o, Medida& m);

}  // namespace

int main(int argc, char** argv) {
  Opcoes o;
  if (const char* n = std::getenv("KELVARA_BENCH_CONEXOES")) o.conexoes = numero(n, "KELVARA_BENCH_CONEXOES");
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_reconexoes: falta o valor de %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--conexoes") o.conexoes = numero(valor(), "--conexoes");
    else if (a == "--tarefas") o.tarefas = numero(valor(), "--tarefas");
    else if (a == "--janela") o.janela = numero(valor(), "--janela");
    else if (a == "--limite") o.limite = numero(valor(), "--limite");
    else if (a == "--servidor") o.exe = valor();
    else if (a == "--nos") o.nos = numero(valor(), "--nos");
    else if (a == "--comparar") o.comparar = true;
    else if (a == "--") o.extra.assign(argv + i + 1, argv + argc), i = argc;
    else {
      std::fputs(textoAjuda, a == "--help" ? stdout : stderr);
      return a == "--help" ? 0 : 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<Medida> medidas;
  for (int nos : o.comparar && o.nos > 1 ? std::vector<int>{1, o.nos} : std::vector<int>{o.nos}) {
    Opcoes esta = o;
    esta.nos = nos;
    Medida m;
    if (int r = rodada(esta, m); r != 0) return r;
    medidas.push_back(m);
  }
  if (medidas.size() == 2) {
    std::printf("\nlado a lado (mesma execução, mesma máquina):\n%-34s %14s %14s\n", "", "1 nó",
                (std::to_string(medidas[1].nos) + " nós").c_str());
    auto linha = [&](const char* nome, double a, double b, const char* f) {
      std::printf("%-34s ", nome);
      std::printf(f, a);
      std::printf(" ");
      std::printf(f, b);
      std::printf("\n");
    };
    linha("entradas/s", medidas[0].entradasPorSegundo, medidas[1].entradasPorSegundo, "%14.0f");
    linha("CPU por entrada, soma (ms)", medidas[0].msCpuPorEntrada, medidas[1].msCpuPorEntrada, "%14.2f");
    linha("memória por PC, soma (KiB)", medidas[0].kibPorPc, medidas[1].kibPorPc, "%14.1f");
    linha("reinício, todos de volta (s)", medidas[0].reinicio, medidas[1].reinicio, "%14.2f");
    std::printf("%-34s", "CPU por entrada de cada nó (ms)");
    for (double c : medidas[1].msCpuPorEntradaNo) std::printf(" %.2f", c);
    std::printf("\n%-34s", "contas de cada nó");
    for (double c : medidas[1].contasNo) std::printf(" %.0f", c);
    std::printf(" (de %d)\n", medidas[1].contas);
  }
  return 0;
}

namespace {

int rodada(Opcoes o, Medida& m) {
  m.nos = o.nos;
  int contas = std::max(1, o.conexoes / pcsPorConta);
  int total = o.conexoes + contas;  // um técnico por conta, além dos clientes

  // Cada conexão é um descritor, aqui e no servidor (que sobe o dele sozinho).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(total) + 200) {
    std::fprintf(stderr, "bench_reconexoes: o limite de descritores (%llu) não comporta %d conexões; suba o "
                 "limite rígido (ulimit -Hn)\n", static_cast<unsigned long long>(lim.rlim_cur), total);
    return 2;
  }

  // Vários nós: o mesmo certificado (um só valor fixado) e o segredo comum, numa pasta do bench.
  std::string pastaCluster;
  if (o.nos > 1 && o.nos <= 5) {
    if (std::find(o.extra.begin(), o.extra.end(), "--banco") == o.extra.end()) {
      std::fprintf(stderr, "bench_reconexoes: --nos %d pede -- --banco postgresql://…\n", o.nos);
      return 2;
    }
    std::string modelo = (fs::temp_directory_path() / "kelvara-cluster-XXXXXX").string();
    pastaCluster = mkdtemp(modelo.data());
    cripto::OpcoesCertificado oc;
    oc.nome = "kelvara-servidor";
    oc.nomes = {"localhost", "127.0.0.1"};
    auto cert = cripto::GerarCertificado(oc);
    if (!cert) return 1;
    std::ofstream(pastaCluster + "/crt") << cert->pem;
    std::ofstream(pastaCluster + "/chave") << cert->chavePem;
    std::ofstream(pastaCluster + "/segredo") << *base::HexAleatorio(32) << "\n";
    fs::permissions(pastaCluster + "/segredo", fs::perms::owner_read | fs::perms::owner_write);
    for (const char* a : {"--cert", "/crt", "--chave", "/chave", "--cluster-chave-arquivo", "/segredo"})
      o.extra.push_back(a[0] == '/' ? pastaCluster + a : a);
    o.tarefas = ((std::max(o.tarefas, o.nos) + o.nos - 1) / o.nos) * o.nos;  // cada tarefa fala com um nó
  } else if (o.nos != 1) {
    std::fprintf(stderr, "bench_reconexoes: --nos vai de 1 a 5\n");
    return 2;
  }
  std::vector<std::unique_ptr<Processo>> nos;
  for (int n = 0; n < o.nos; n++) {
    nos.push_back(std::make_unique<Processo>(o));
    nos.back()->Iniciar("0");
  }
  Processo& servidor = *nos.front();
  auto cpu = [&] {
    double c = 0;
    for (auto& n : nos) c += n->CPU();
    return c;
  };
  auto rss = [&] {
    double r = 0;
    for (auto& n : nos) r += n->RSS();
    return r;
  };
  auto parar = [&] {
    for (auto it = nos.rbegin(); it != nos.rend(); ++it) (*it)->Parar();
  };
  std::string portas;
  for (size_t n = 1; n < nos.size(); n++) portas += " e :" + nos[n]->porta;
  if (nos.size() > 1) portas += " (" + std::to_string(nos.size()) + " nós)";
  std::printf("servidor %s em 127.0.0.1:%s%s; %d PCs (%d contas, cada uma com um técnico), %d tarefas, %u núcleos "
              "divididos com o servidor\n",
              o.exe.c_str(), servidor.porta.c_str(), portas.c_str(), total, contas, o.tarefas,
              std::thread::hardware_concurrency());
  m.pcs = total;
  m.contas = contas;

  // Cada rodada com as suas contas (no mesmo banco, uma rodada anterior já criou as dela).
  std::vector<Conta> cs;
  for (int c = 0; c < contas; c++)
    cs.push_back(cadastrar(servidor, "n" + std::to_string(o.nos) + "-conta" + std::to_string(c) + "@bench"));

  // 1. Referência.
  std::vector<double> ref;
  for (int i = 0; i < 21; i++) ref.push_back(entradaSozinha(servidor, cs[0]));
  std::sort(ref.begin(), ref.end());
  if (ref.front() < 0) {
    std::fprintf(stderr, "a entrada sozinha falhou\n");
    return 1;
  }
  double refMs = ref[ref.size() / 2];
  std::printf("referência: uma entrada sozinha (mediana de 21 em série) %.1f ms\n", refMs);

  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  ctx.set_verify_mode(ssl::verify_none);  // o resumo fixado decide

  // O piso de uma entrada: a CPU do servidor só no aperto de mão TLS, na mesma máquina e na mesma rodada.
  {
    const int n = std::min(2000, total);
    double c0 = cpu();
    auto ta = Relogio::now();
    int feitos = apertosSozinhos(ctx, servidor, n, std::min(o.janela, n), o.tarefas);
    double sa = duration<double>(Relogio::now() - ta).count();
    double ca = cpu() - c0;
    if (feitos == 0) {
      std::fprintf(stderr, "nenhum aperto de mão completou\n");
      return 1;
    }
    std::printf("referência: só o aperto de mão TLS, %d de %d em %.2f s (CPU do servidor %.2f ms por aperto)\n", feitos, n,
                sa, 1000 * ca / feitos);
  }

  std::vector<Pc> pcs;
  pcs.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; i++) {
    const Conta& c = cs[static_cast<size_t>(i % contas)];
    bool tecnico = i < contas;
    pcs.push_back(Pc{*base::HexAleatorio(16), tecnico ? "tecnico" : "cliente", tecnico ? c.token : c.codigo});
  }

  Placar placar;
  std::vector<std::unique_ptr<Tarefa>> tarefas;
  for (int t = 0; t < o.tarefas; t++) {
    tarefas.push_back(std::make_unique<Tarefa>(placar, ctx, servidor.fixado, std::max(1, o.janela / o.tarefas)));
    tarefas.back()->Porta(nos[static_cast<size_t>(t) % nos.size()]->porta);
  }
  for (int i = 0; i < total; i++) tarefas[static_cast<size_t>(i) % tarefas.size()]->Adicionar(&pcs[static_cast<size_t>(i)]);

  // 2. Entrada.
  double rss0 = rss();
  double cpu0 = cpu();
  std::vector<double> cpuNo0;
  for (auto& n : nos) cpuNo0.push_back(n->CPU());
  auto t0 = Relogio::now();
  for (auto& t : tarefas) t->Iniciar();
  bool ok = esperar(placar, 0, total, o.limite, t0);
  double s1 = duration<double>(Relogio::now() - t0).count();
  if (!ok) {
    std::printf("entrada: NÃO TERMINOU: %d de %d aceitos em %.0f s\n", placar.aceitos[0].load(), total, s1);
    falhas(placar, 0);
    placar.fim = true;
    parar();
    for (auto& t : tarefas) t->Parar();
    return 1;
  }
  double cpu1 = cpu() - cpu0;
  std::printf("entrada: %d PCs em %.2f s, janela %d: %.0f entradas/s (CPU do servidor %.1f s, %.2f ms por entrada)\n",
              total, s1, o.janela, total / s1, cpu1, 1000 * cpu1 / total);
  m.entradasPorSegundo = total / s1;
  m.msCpuPorEntrada = 1000 * cpu1 / total;
  for (size_t n = 0; n < nos.size(); n++) {
    m.msCpuPorEntradaNo.push_back(1000 * (nos[n]->CPU() - cpuNo0[n]) / total);
    m.contasNo.push_back(nos[n]->Metrica("kelvara_contas_proprias"));
  }
  if (nos.size() > 1) {
    std::printf("nós:");
    for (size_t n = 0; n < nos.size(); n++)
      std::printf(" [%zu] CPU %.2f ms por entrada, dono de %.0f de %d contas;", n, m.msCpuPorEntradaNo[n], m.contasNo[n],
                  contas);
    std::printf("\n");
  }
  falhas(placar, 0);

  // 3. Memória com todos parados.
  std::this_thread::sleep_for(2s);
  double rss1 = rss();
  std::printf("memória: RSS do servidor %.1f MiB antes, %.1f MiB com %d parados: %.1f KiB por conexão de controle\n",
              rss0 / 1024, rss1 / 1024, total, (rss1 - rss0) / total);
  m.kibPorPc = (rss1 - rss0) / total;

  // 4. Reinício na mesma porta; todos voltam juntos.
  parar();
  auto tQueda = Relogio::now();
  for (auto& n : nos) n->Iniciar(n->porta);
  double dePe = duration<double>(Relogio::now() - tQueda).count();
  double cpu2 = cpu();
  auto tVolta = Relogio::now();
  for (auto& t : tarefas) t->Liberar();
  ok = esperar(placar, 1, total, o.limite, tVolta);
  auto primeira = Relogio::time_point(nanoseconds(placar.primeiraTentativa2.load()));
  double s2 = duration<double>(Relogio::time_point(nanoseconds(placar.ultimoAceite[1].load())) - primeira).count();
  if (!ok) {
    std::printf("reinício: NÃO TERMINOU: %d de %d aceitos em %.0f s depois da queda\n", placar.aceitos[1].load(), total,
                duration<double>(Relogio::now() - tQueda).count());
  } else {
    double cpu3 = cpu() - cpu2;
    // Referência: o mesmo número de entradas no ritmo sustentado da fase de entrada.
    std::printf("reinício: %d reconexões simultâneas aceitas em %.2f s (da primeira tentativa à última aceita; "
                "servidor novo escutando %.2f s depois da queda), %.1f vezes o tempo da entrada no ritmo sustentado; "
                "CPU do servidor %.1f s\n",
                total, s2, dePe, s2 / s1, cpu3);
    m.reinicio = s2;
  }
  falhas(placar, 1);
  std::fflush(stdout);
  placar.fim = true;
  parar();
  for (auto& t : tarefas) t->Parar();
  if (!pastaCluster.empty()) fs::remove_all(pastaCluster);
  return ok ? 0 : 1;
}

}  // namespace
