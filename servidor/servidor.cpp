// A parte de rede do servidor (toda a Beast fica nesta unidade): TLS, HTTP, o canal de controle e os túneis.
#include "servidor/servidor.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "cripto/cripto.h"
#include "protocolo/json.h"
#include "servidor/api.h"
#include "servidor/banco.h"
#include "servidor/central.h"
#include "servidor/donos.h"
#include "servidor/segredos.h"
#include "servidor/socket_tls.h"
#include "servidor/textos_http.h"
#include "servidor/tuneis.h"

namespace kelvara::servidor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Falha;
using base::Resultado;
using namespace std::chrono_literals;

namespace {

constexpr size_t limiteControle = 1 << 20;    // uma mensagem de controle
constexpr size_t limiteTunel = 8 << 20;       // uma mensagem de túnel
constexpr size_t limiteCorpoApi = 16 << 10;   // pedidos de login
constexpr size_t limiteDiagnostico = 1 << 20; // o programa corta o relatório em 900 KiB
constexpr size_t capacidadeControle = 256;    // mensagens na fila de saída de um membro
// Num cluster: o pedido que um nó passa ao dono de uma conta leva o segredo comum e o endereço do PC.
constexpr const char* cabecalhoNo = "Kelvara-No";
constexpr const char* cabecalhoOrigem = "Kelvara-Origem";
constexpr size_t bufferEncaminhar = 8192;  // por sentido de uma conexão passada a outro nó
// Para conectar a outro nó, para o TLS e para o WebSocket com ele: um dono parado (com o arrendamento
// ainda vigente) não pode gastar o tempo em que o PC espera a resposta do olá.
constexpr auto prazoLigacaoNo = 2s;

std::string textoEndpoint(const tcp::endpoint& e) {
  auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

// SHA-256 do DER do certificado do outro lado, em hexadecimal (vazio sem certificado).
std::string resumoDoPar(SSL* ssl) {
  X509* x = SSL_get1_peer_certificate(ssl);
  if (!x) return "";
  int n = i2d_X509(x, nullptr);
  std::vector<uint8_t> der(n > 0 ? static_cast<size_t>(n) : 0);
  auto* p = der.data();
  if (n > 0) i2d_X509(x, &p);
  X509_free(x);
  std::string r;
  for (uint8_t b : cripto::Sha256(der)) r += fmt::format("{:02x}", b);
  return r;
}

websocket::stream_base::timeout tempoWS() {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = 5s;  // vale para o fechamento
  t.idle_timeout = 60s;      // com pings na metade: derruba quem sumiu sem fechar
  t.keep_alive_pings = true;
  return t;
}

// A fila de saída de um membro do controle.
class SaidaWS final : public Saida {
 public:
  SaidaWS(asio::any_io_executor ex, std::shared_ptr<Vivo> vivo) : canal(ex, capacidadeControle), vivo_(std::move(vivo)) {}
  bool Enviar(std::string json) override {
    if (canal.try_send(boost::system::error_code{}, Pacote{std::move(json)})) return true;
    vivo_->Abortar();  // quem não lê não segura a central
    return false;
  }
  void Encerrar(uint16_t status, std::string motivo) override {
    Pacote p;
    p.fechar = true;
    p.status = status;
    p.motivo = std::move(motivo);
    if (!canal.try_send(boost::system::error_code{}, std::move(p))) vivo_->Abortar();
  }
  Canal canal;

 private:
  std::shared_ptr<Vivo> vivo_;
};

std::string portador(const http::request<http::string_body>& req) {
  std::string a(req[http::field::authorization]);
  if (a.size() < 7 || minusculas(a.substr(0, 7)) != "bearer ") return "";
  return aparar(a.substr(7));
}

}  // namespace

// ------------------------------------------------------------------ o servidor

struct Servidor::Impl {
  Opcoes o;
  std::string fixado;
  std::string url;
  uint16_t porta = 0;

  // Conexões vivas (declaradas antes do io_context: os quadros das corrotinas as tocam ao morrer).
  std::mutex muConexoes;
  std::condition_variable cvConexoes;
  std::map<uint64_t, std::shared_ptr<Vivo>> conexoes;
  uint64_t proximaConexao = 0;
  bool parando = false;

  // Apertos de mão TLS admitidos e ainda em andamento. Só o laço de aceitar (na strandAceitar) soma;
  // quem termina subtrai e o acorda (também declarados antes do io_context).
  int limiteHandshakes = 1;
  std::atomic<int> hsEmCurso{0};
  std::atomic<int> hsMaximo{0};
  std::atomic<uint64_t> hsIniciados{0};
  std::atomic<uint64_t> hsDesistentes{0};
  std::atomic<bool> semStrand{false};  // depois de parar: os quadros morrem com o io_context, sem a strand
  std::atomic<uint64_t> bytesRetransmitidos{0};

  std::unique_ptr<Banco> banco;
  // A posse das contas tem uma conexão própria com o banco: a renovação não espera pelo resto.
  std::unique_ptr<Banco> bancoPosse;
  std::unique_ptr<Donos> donos;
  Limitador porEndereco{30, std::chrono::minutes(15)};
  Limitador porEmail{10, std::chrono::minutes(15)};
  std::string senhaFicticia;  // iguala o tempo de resposta para e-mails que não existem
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context ioc;
  // A central (e tudo dela que fala com o banco) numa tarefa própria, fora das strands das conexões.
  asio::io_context ioCentral;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> trabalhoCentral;
  std::thread tarefaCentral;
  std::unique_ptr<Central> central;
  std::unique_ptr<Api> api;
  std::unique_ptr<Tuneis> tuneis;

  // Cluster: cada conta tem um dono (Donos) que guarda o estado dos PCs e das sessões dela; os outros nós
  // terminam o TLS e passam a conexão ao dono por TLS entre nós.
  bool cluster = false;
  std::string idNo;       // este nó nos arrendamentos
  std::string anunciado;  // onde os outros nós alcançam este
  ssl::context ctxNo{ssl::context::tls_client};
  // A última sessão TLS com outro nó: as ligações seguintes a retomam, sem refazer a assinatura do certificado.
  std::mutex muRetomada;
  std::shared_ptr<SSL_SESSION> retomada;
  asio::strand<asio::io_context::executor_type> strandAceitar{asio::make_strand(ioc)};
  tcp::acceptor aceitador{strandAceitar};
  asio::steady_timer vagaLivre{strandAceitar, asio::steady_timer::time_point::max()};
  tcp::acceptor aceitadorMetricas{strandAceitar};
  uint16_t portaMetricas = 0;
  // Scrypt e banco dos pedidos HTTP, fora das tarefas de E/S; sem tarefas, na de quem conduz.
  std::optional<asio::thread_pool> pesado;
  std::vector<std::thread> tarefas;
  bool semTarefas = false;  // sem escuta nem tarefas: quem chama conduz o io_context (fuzzing)
  bool parado = false;

  // Registra a conexão enquanto o objeto existir.
  struct Registro {
    Impl* impl;
    uint64_t id;
    std::shared_ptr<Vivo> vivo;
    ~Registro() {
      std::lock_guard l(impl->muConexoes);
      impl->conexoes.erase(id);
      if (impl->conexoes.empty()) impl->cvConexoes.notify_all();
    }
  };

  // ---------------------------------------------------------------- trabalho pesado

  // Roda f no grupo pesado e volta para a strand da conexão. Sem lambda-corrotina com capturas
  // (o g++ 12 erra a vida delas): f é do quadro de quem chama.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> emPesado(F& f) {
    if (!pesado) co_return f();
    auto volta = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(pesado->get_executor(), asio::use_awaitable));
    auto r = f();
    co_await asio::post(asio::bind_executor(volta, asio::use_awaitable));
    co_return r;
  }

  // O executor da central (sem tarefas, o mesmo io_context que quem chama conduz).
  asio::any_io_executor exCentral() { return semTarefas ? ioc.get_executor() : ioCentral.get_executor(); }

  // Roda f na tarefa da central e volta para a strand da conexão (como emPesado).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> naCentral(F& f) {
    if (semTarefas) co_return f();
    auto volta = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(ioCentral.get_executor(), asio::use_awaitable));
    auto r = f();
    co_await asio::post(asio::bind_executor(volta, asio::use_awaitable));
    co_return r;
  }

  // ---------------------------------------------------------------- HTTP
  // As corrotinas recebem registros por referência a variáveis com nome: o g++ 12 copia errado um
  // temporário entre chaves passado por valor a uma corrotina.

  template <class S>
  asio::awaitable<bool> escrever(S& s, const http::request<http::string_body>& req, RespostaApi& r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::server, "kelvara-servidor");
    if (!r.tipo.empty()) res.set(http::field::content_type, r.tipo);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(r.corpo);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && req.keep_alive();
  }

  // Arquivo da pasta de atualizações, sem nunca sair dela.
  template <class S>
  asio::awaitable<bool> arquivo(S& s, const http::request<http::string_body>& req, std::string_view resto) {
    auto nome = decodificarPercentual(resto);
    RespostaApi nada{404, "nada publicado\n", "text/plain; charset=utf-8"};
    if (o.atualizacoes.empty() || !nome || !nomeArquivoValido(*nome)) co_return co_await escrever(s, req, nada);
    int dir = ::open(o.atualizacoes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = dir < 0 ? -1 : ::openat(dir, nome->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (dir >= 0) ::close(dir);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) co_return co_await escrever(s, req, nada);
    // Um arquivo grande por uma linha lenta: mais prazo que um pedido comum.
    beast::get_lowest_layer(s).expires_after(15min);
    beast::file f;
    f.native_handle(fd);
    http::response<http::file_body> res{http::status::ok, req.version()};
    boost::system::error_code ec;
    res.body().reset(std::move(f), ec);
    if (ec) co_return co_await escrever(s, req, nada);
    res.set(http::field::server, "kelvara-servidor");
    res.set(http::field::content_type, *nome == "manifesto" ? "application/json" : "application/octet-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && req.keep_alive();
  }

  template <class S>
  asio::awaitable<bool> responder(S& s, http::request<http::string_body>& req, const std::string& endereco) {
    std::string_view alvo = req.target();
    std::string_view caminho = alvo.substr(0, alvo.find('?'));
    bool post = req.method() == http::verb::post;
    if (caminho.starts_with("/atualizacao/")) {
      if (req.method() != http::verb::get)
      {
        RespostaApi r{405, "use GET\n", "text/plain; charset=utf-8"};
        co_return co_await escrever(s, req, r);
      }
      co_return co_await arquivo(s, req, caminho.substr(std::string_view("/atualizacao/").size()));
    }
    if (post && (caminho == "/api/entrar" || caminho == "/api/cadastrar")) {
      bool cadastro = caminho == "/api/cadastrar";
      auto trabalho = [&] { return api->Entrar(req.body(), endereco, cadastro); };
      auto r = co_await emPesado(trabalho);
      co_return co_await escrever(s, req, r);
    }
    if (post && caminho == "/api/sair") {
      auto trabalho = [&] { return api->Sair(portador(req)); };
      auto r = co_await emPesado(trabalho);
      co_return co_await escrever(s, req, r);
    }
    if (post && caminho == "/api/diagnostico") {
      auto trabalho = [&] { return api->Diagnostico(portador(req), std::string(req["X-No"]), std::move(req.body()), endereco); };
      auto r = co_await emPesado(trabalho);
      co_return co_await escrever(s, req, r);
    }
    RespostaApi nada{404, "não encontrado\n", "text/plain; charset=utf-8"};
    co_return co_await escrever(s, req, nada);
  }

  // ---------------------------------------------------------------- controle

  template <class S>
  asio::awaitable<void> escritorControle(websocket::stream<S>& ws, std::shared_ptr<SaidaWS> saida,
                                         std::shared_ptr<Vivo> vivo) {
    for (;;) {
      boost::system::error_code ec;
      Pacote p = co_await saida->canal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (p.fechar) {
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(p.status), p.motivo),
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      ws.text(true);
      co_await ws.async_write(asio::buffer(p.dados), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Sem escritor a conexão não serve mais: o leitor acorda com erro.
    saida->canal.close();
    vivo->Abortar();
  }

  template <class S>
  asio::awaitable<void> controle(websocket::stream<S>& ws, std::shared_ptr<Vivo> vivo, bool deNo) {
    ws.read_message_max(limiteControle);
    // Parada quase sempre: o OpenSSL solta os buffers de registro (~34 KiB) quando estão vazios.
    if constexpr (!std::is_same_v<S, beast::tcp_stream>)
      SSL_set_mode(ws.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
    beast::flat_buffer b;
    boost::system::error_code ec;
    // O olá tem 10 s para chegar.
    beast::get_lowest_layer(ws).expires_after(10s);
    co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(ws).expires_never();
    if (ec) co_return;
    ws.set_option(tempoWS());
    std::string textoOla = beast::buffers_to_string(b.data());
    auto ola = protocolo::DecodificarMensagem(textoOla);
    b.consume(b.size());
    b.shrink_to_fit();

    auto saida = std::make_shared<SaidaWS>(ws.get_executor(), vivo);
    Entrada e;
    if (!ola || ola->Tipo != "ola" || !ola->Ola) {
      e.recusa.Tipo = "erro";
      e.recusa.Codigo = "ola_invalido";
      e.recusa.Texto = "a primeira mensagem tem de ser o olá";
    } else {
      // A conta de outro nó vai para ele. Um dono que não atende (morto, com o arrendamento ainda de pé)
      // é tentado de novo até a conta vencer e ficar com quem a pedir: o olá ainda é respondido a tempo.
      auto limite = std::chrono::steady_clock::now() + esperaDono;
      asio::steady_timer pausa(ws.get_executor());
      for (;;) {
        auto entrar = [&] { return central->Entrar(*ola->Ola, saida, vivo->endereco, deNo); };
        e = co_await naCentral(entrar);
        if (!e.repassar) break;
        if (co_await repassarControle(ws, textoOla, *e.repassar, vivo)) co_return;
        if (std::chrono::steady_clock::now() > limite) {
          e.repassar.reset();
          e.recusa.Tipo = "erro";
          e.recusa.Codigo = "interno";
          e.recusa.Texto = "servidor do cluster indisponível; tente de novo";
          break;
        }
        pausa.expires_after(passoPosse);
        co_await pausa.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    if (!e.membro) {
      ws.text(true);
      std::string json = protocolo::Codificar(e.recusa) + "\n";
      co_await ws.async_write(asio::buffer(json), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }

    // O escritor roda ao lado; este quadro (dono do ws) só termina depois dele.
    bool escrevendo = true;
    asio::steady_timer fimEscritor(ws.get_executor(), asio::steady_timer::time_point::max());
    asio::co_spawn(
        ws.get_executor(),
        [&]() -> asio::awaitable<void> {
          co_await escritorControle(ws, saida, vivo);
          escrevendo = false;
          fimEscritor.cancel();
        },
        asio::detached);

    bool invalida = false;
    for (;;) {
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string texto = beast::buffers_to_string(b.data());
      b.consume(b.size());
      b.shrink_to_fit();  // uma lista de aparelhos não fica guardada enquanto a conexão espera
      auto msg = protocolo::DecodificarMensagem(texto);
      if (!msg) {
        invalida = true;
        break;
      }
      // A próxima mensagem só é lida depois desta tratada: quem manda demais espera a central.
      auto tratar = [&] {
        central->Tratar(e.membro, *msg);
        return true;
      };
      co_await naCentral(tratar);
    }
    auto sair = [&] {
      central->Sair(e.membro);
      return true;
    };
    co_await naCentral(sair);
    // O 1007 só vai ao escritor sem leitura pendente: o async_close dele com uma leitura pendente que
    // também recusa um quadro prende as duas operações na Beast, e a conexão nunca mais terminava.
    // O próprio async_close lê até a resposta do PC.
    if (invalida) saida->Encerrar(1007, "mensagem invalida");
    else saida->canal.close();
    if (escrevendo) co_await fimEscritor.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // ---------------------------------------------------------------- túnel

  template <class S>
  asio::awaitable<void> tunel(websocket::stream<S>& ws, std::shared_ptr<Vivo> vivo, std::string sessao, int64_t canal,
                              int lado) {
    ws.read_message_max(limiteTunel);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(65536);
    ws.set_option(tempoWS());
    auto ponta = tuneis->Entrar(sessao, canal, lado, vivo);
    boost::system::error_code ec;
    if (!ponta) {
      co_await ws.async_close(websocket::close_code::policy_error, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // O cliente só fica sabendo de um canal novo por este aviso.
    if (lado == 0) asio::post(exCentral(), [c = central.get(), sessao, canal] { c->AvisarTunel(sessao, canal); });

    bool escrevendo = true;
    asio::steady_timer fimEscritor(ws.get_executor(), asio::steady_timer::time_point::max());
    asio::co_spawn(
        ws.get_executor(),
        [&]() -> asio::awaitable<void> {
          boost::system::error_code e2;
          for (;;) {
            Pacote p = co_await ponta->entrada->async_receive(asio::redirect_error(asio::use_awaitable, e2));
            if (e2) break;
            bool fechar = p.fechar;
            if (!fechar) {
              ws.binary(p.binaria);
              co_await ws.async_write(asio::buffer(p.dados), asio::redirect_error(asio::use_awaitable, e2));
              if (e2) break;
            }
            if (!fechar && ponta->parceiroSaiu) {
              // O parceiro saiu: o que ainda está no canal sai, até a marca de fechar.
              for (;;) {
                std::optional<Pacote> q;
                ponta->entrada->try_receive([&](boost::system::error_code ec, Pacote x) {
                  if (!ec) q = std::move(x);
                });
                if (!q || q->fechar) break;
                ws.binary(q->binaria);
                co_await ws.async_write(asio::buffer(q->dados), asio::redirect_error(asio::use_awaitable, e2));
                if (e2) break;
              }
              fechar = !e2;
            }
            if (fechar) {
              co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, e2));
              break;
            }
          }
          vivo->Abortar();
          escrevendo = false;
          fimEscritor.cancel();
        },
        asio::detached);

    beast::flat_buffer b;
    for (;;) {
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Pacote p;
      p.binaria = ws.got_binary();
      p.dados = beast::buffers_to_string(b.data());
      b.consume(b.size());
      bytesRetransmitidos.fetch_add(p.dados.size(), std::memory_order_relaxed);
      // Sem parceiro, a mensagem fica retida no canal; canal cheio segura a leitura.
      co_await ponta->saida->async_send(boost::system::error_code{}, std::move(p),
                                        asio::redirect_error(asio::use_awaitable, ec));
      // Parceiro que saiu: o que esta ponta manda não tem mais destino, mas ela segue lida até o
      // fechamento normal terminar.
      if (ec && ponta->parceiroSaiu) continue;
      if (ec) break;
    }
    tuneis->Sair(sessao, canal, lado, ponta);
    ponta->entrada->close();
    vivo->Abortar();
    if (escrevendo) co_await fimEscritor.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // ---------------------------------------------------------------- cluster

  // Um erro aqui volta na leitura logo depois.
  static auto esperarLeitura(SocketTLS& s) { return s.async_esperar_leitura(asio::as_tuple(asio::use_awaitable)); }
  static auto esperarLeitura(beast::tcp_stream& s) {
    return s.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  }

  // Copia o que chega de `de` para `para` até um dos lados acabar. O buffer só existe enquanto algo passa:
  // a conexão parada (quase todas, num cluster) não segura nenhum.
  template <class A, class B>
  static asio::awaitable<void> copiar(A& de, B& para) {
    boost::system::error_code ec, ew;
    for (;;) {
      co_await esperarLeitura(de);
      std::vector<char> buf(bufferEncaminhar);
      size_t n = co_await de.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (n) co_await asio::async_write(para, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ew));
      if (ec || ew) co_return;
    }
  }

  static void derrubarSocket(tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.cancel(ec);
  }

  // Uma ligação TLS com outro nó, que tem de mostrar o certificado deste (todos os nós têm o mesmo).
  asio::awaitable<std::optional<SocketTLS>> discarNo(const std::string& endereco) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto dois = endereco.rfind(':');
    if (endereco.empty() || dois == std::string::npos) co_return std::nullopt;
    std::string host = endereco.substr(0, dois);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::resolver res(ex);
    auto eps = co_await res.async_resolve(host, endereco.substr(dois + 1), asio::redirect_error(asio::use_awaitable, ec));
    beast::tcp_stream t(ex);
    t.expires_after(prazoLigacaoNo);
    if (!ec) co_await t.async_connect(eps, asio::redirect_error(asio::use_awaitable, ec));
    t.expires_never();
    if (ec) {
      base::Logf("no do cluster em {} inalcancavel: {}", endereco, ec.message());
      co_return std::nullopt;
    }
    t.socket().set_option(tcp::no_delay(true), ec);
    std::optional<SocketTLS> up;  // direto no socket: a ligação parada não segura buffer
    up.emplace(t.release_socket(), ctxNo);
    {
      std::lock_guard l(muRetomada);
      if (retomada) SSL_set_session(up->native_handle(), retomada.get());
    }
    up->expires_after(prazoLigacaoNo);
    co_await up->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    up->expires_never();
    if (ec) {
      base::Logf("no do cluster em {} inalcancavel: {}", endereco, ec.message());
      co_return std::nullopt;
    }
    if (resumoDoPar(up->native_handle()) != fixado) {
      base::Logf("o no anunciado em {} mostrou outro certificado", endereco);
      co_return std::nullopt;
    }
    co_return up;
  }

  // Enquanto existir, a conexão conta como passada ao dono `d` e cai se ele deixar de ser o dono.
  struct Passada {
    Donos& donos;
    uint64_t id;
    Passada(Donos& d, const Destino& destino, bool tunel, std::shared_ptr<Vivo> vivo)
        : donos(d), id(d.Passar(destino, tunel, [v = std::move(vivo)] { v->Abortar(); })) {}
    ~Passada() { donos.Largar(id); }
  };

  // Passa uma conexão de controle ao dono da conta: o olá já lido vai primeiro, depois as mensagens dos dois
  // lados como vierem. Quando um lado acaba, o outro é derrubado (o PC volta e acha o dono de agora).
  // Falso quando o dono não atendeu (nada foi mandado ao PC).
  template <class S>
  asio::awaitable<bool> repassarControle(websocket::stream<S>& ws, const std::string& ola, const Destino& d,
                                         std::shared_ptr<Vivo> vivo) {
    auto ligacao = co_await discarNo(d.endereco);
    if (!ligacao) co_return false;
    websocket::stream<SocketTLS> up(std::move(*ligacao));
    up.read_message_max(limiteControle);
    up.set_option(websocket::stream_base::decorator([this, orig = vivo->endereco](websocket::request_type& req) {
      req.set(cabecalhoNo, o.chaveCluster);
      req.set(cabecalhoOrigem, orig);
    }));
    boost::system::error_code ec;
    beast::get_lowest_layer(up).expires_after(prazoLigacaoNo);
    co_await up.async_handshake(d.endereco, "/ws", asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      up.text(true);
      co_await up.async_write(asio::buffer(ola), asio::redirect_error(asio::use_awaitable, ec));
    }
    beast::get_lowest_layer(up).expires_never();
    if (ec) co_return false;
    up.set_option(tempoWS());
    Passada passada(*donos, d, false, vivo);
    auto ex = ws.get_executor();
    bool descendo = true;
    asio::steady_timer fim(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          beast::flat_buffer b;
          boost::system::error_code e2;
          for (;;) {
            co_await up.async_read(b, asio::redirect_error(asio::use_awaitable, e2));
            if (e2) break;
            ws.text(up.got_text());
            co_await ws.async_write(b.data(), asio::redirect_error(asio::use_awaitable, e2));
            b.consume(b.size());
            if (e2) break;
          }
          vivo->Abortar();
          descendo = false;
          fim.cancel();
        },
        asio::detached);
    beast::flat_buffer b;
    for (;;) {
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      up.text(ws.got_text());
      co_await up.async_write(b.data(), asio::redirect_error(asio::use_awaitable, ec));
      b.consume(b.size());
      b.shrink_to_fit();
      if (ec) break;
    }
    derrubarSocket(beast::get_lowest_layer(up).socket());
    if (descendo) co_await fim.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
  }

  // Passa a conexão inteira ao dono: o pedido já lido (com o segredo dos nós e o endereço do PC) e depois
  // os bytes dos dois lados como vierem, sem mexer nas mensagens nem na ordem.
  template <class S>
  asio::awaitable<void> encaminhar(S& s, beast::flat_buffer& b, http::request_parser<http::string_body>& parser,
                                   const std::shared_ptr<Vivo>& vivo, const Destino& d) {
    // O prazo da leitura do pedido não vale para a conexão passada, que vive o quanto o PC quiser.
    beast::get_lowest_layer(s).expires_never();
    auto& cab = parser.get();
    auto ex = beast::get_lowest_layer(s).get_executor();
    boost::system::error_code ec;
    auto up = co_await discarNo(d.endereco);
    if (!up) {
      http::request<http::string_body> req = parser.release();
      req.keep_alive(false);
      RespostaApi r{503, "servidor do cluster indisponível; tente de novo\n",
                    "text/plain; charset=utf-8"};
      co_await escrever(s, req, r);
      co_return;
    }
    Passada passada(*donos, d, true, vivo);
    cab.set(cabecalhoNo, o.chaveCluster);
    cab.set(cabecalhoOrigem, vivo->endereco);
    std::string pedido = fmt::format("{} {} HTTP/{}.{}\r\n", std::string_view(cab.method_string()),
                                     std::string_view(cab.target()), cab.version() / 10, cab.version() % 10);
    for (const auto& f : cab) pedido += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
    pedido += "\r\n";
    pedido += beast::buffers_to_string(b.data());
    b.consume(b.size());
    co_await asio::async_write(*up, asio::buffer(pedido), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    pedido = {};

    bool copiando = true;
    asio::steady_timer fim(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await copiar(*up, s);
          derrubarSocket(beast::get_lowest_layer(s).socket());
          copiando = false;
          fim.cancel();
        },
        asio::detached);
    co_await copiar(s, *up);
    derrubarSocket(up->socket());
    if (copiando) co_await fim.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // O balanceador manda "PROXY TCP4 <origem> <destino> <porta> <porta>\r\n" antes de tudo (versão 1).
  static asio::awaitable<bool> lerProxy(tcp::socket& sock, std::string& endereco) {
    asio::steady_timer prazo(sock.get_executor(), 10s);
    prazo.async_wait([&sock](boost::system::error_code ec) {
      boost::system::error_code e;
      if (!ec) sock.cancel(e);
    });
    char buf[108];  // o maior cabeçalho da versão 1
    size_t fim = std::string_view::npos;
    ssize_t n = 0;
    boost::system::error_code ec;
    asio::steady_timer pausa(sock.get_executor());
    for (int i = 0; i < 50 && fim == std::string_view::npos; i++) {
      if (i > 0) {
        pausa.expires_after(20ms);
        co_await pausa.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      n = ::recv(sock.native_handle(), buf, sizeof buf, MSG_PEEK);
      if (n <= 0) break;
      fim = std::string_view(buf, static_cast<size_t>(n)).find("\r\n");
      if (fim == std::string_view::npos && n == sizeof buf) break;
    }
    prazo.cancel();
    if (fim == std::string_view::npos || ::recv(sock.native_handle(), buf, fim + 2, 0) != static_cast<ssize_t>(fim + 2))
      co_return false;
    std::vector<std::string> partes;
    std::stringstream ss(std::string(buf, fim));
    for (std::string p; ss >> p;) partes.push_back(p);
    if (partes.size() < 2 || partes[0] != "PROXY") co_return false;
    if (partes[1] == "UNKNOWN") co_return true;  // verificação do próprio balanceador
    if ((partes[1] != "TCP4" && partes[1] != "TCP6") || partes.size() != 6) co_return false;
    asio::ip::make_address(partes[2], ec);
    if (ec || !pareceIP(partes[2])) co_return false;
    endereco = partes[2];
    co_return true;
  }

  bool doBalanceador(const std::string& endereco) const {
    return std::find(o.proxyDe.begin(), o.proxyDe.end(), endereco) != o.proxyDe.end();
  }

  // ---------------------------------------------------------------- conexão

  template <class S>
  asio::awaitable<void> atender(S s, std::shared_ptr<Vivo> vivo) {
    Alvo alvoHttp(vivo, s);
    beast::flat_buffer b;
    for (int n = 0; n < 100; n++) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(8 << 10);
      // O Content-Length já é conferido com este limite na leitura do cabeçalho; o limite de cada
      // caminho vem depois.
      parser.body_limit(limiteDiagnostico);
      boost::system::error_code ec;
      beast::get_lowest_layer(s).expires_after(n == 0 ? 15s : 30s);
      co_await http::async_read_header(s, b, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& cab = parser.get();
      bool deNo = false;
      if (cluster) {
        // Pedido passado por outro nó: vale o endereço do PC que ele traz, se o segredo confere.
        deNo = cab.find(cabecalhoNo) != cab.end();
        if (deNo) {
          auto seg = cab[cabecalhoNo];
          auto orig = cab[cabecalhoOrigem];
          if (!IguaisTempoConstante(std::string_view(seg.data(), seg.size()), o.chaveCluster) ||
              !pareceIP(std::string_view(orig.data(), orig.size()))) {
            base::Logf("pedido com o cabecalho de no do cluster recusado de {}", vivo->endereco);
            http::request<http::string_body> req = parser.release();
            req.keep_alive(false);
            RespostaApi r{403, "recusado\n", "text/plain; charset=utf-8"};
            co_await escrever(s, req, r);
            co_return;
          }
          vivo->endereco = std::string(orig.data(), orig.size());
          cab.erase(cabecalhoNo);
          cab.erase(cabecalhoOrigem);
        }
      }
      std::string_view alvo = cab.target();
      std::string_view caminho = alvo.substr(0, alvo.find('?'));

      if (websocket::is_upgrade(cab)) {
        int lado = -1;
        int64_t canal = 0;
        std::string sessao;
        http::status recusa = http::status::ok;
        if (caminho == "/tunel") {
          bool valida = false;
          auto q = lerConsulta(alvo.size() > caminho.size() ? alvo.substr(caminho.size() + 1) : "", valida);
          sessao = q["sessao"];
          lado = q["lado"] == "tecnico" ? 0 : q["lado"] == "dono" ? 1 : -1;
          const std::string& c = q["canal"];
          bool canalOk = !c.empty() && c.size() <= 9 && c.find_first_not_of("0123456789") == std::string::npos;
          if (!valida || lado < 0 || !canalOk || sessao.empty() || sessao.size() > 64) recusa = http::status::bad_request;
          if (canalOk) canal = std::stoll(c);
          if (recusa == http::status::ok) {
            // O túnel vai para o dono da conta da sessão (as duas pontas se encontram lá).
            auto rota = [&] { return central->RotaDoTunel(sessao, deNo); };
            RotaTunel r = co_await naCentral(rota);
            if (!r.existe) {
              recusa = http::status::not_found;
            } else if (r.repassar) {
              co_await encaminhar(s, b, parser, vivo, *r.repassar);
              co_return;
            }
          }
        } else if (caminho != "/ws") {
          recusa = http::status::not_found;
        }
        if (recusa != http::status::ok) {
          http::request<http::string_body> req = parser.release();
          req.keep_alive(false);
          RespostaApi r{static_cast<unsigned>(recusa), "recusado\n", "text/plain; charset=utf-8"};
          co_await escrever(s, req, r);
          co_return;
        }
        websocket::stream<S> ws(std::move(s));
        Alvo alvoWS(vivo, ws);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "kelvara-servidor"); }));
        {
          auto pedido = parser.release();
          co_await ws.async_accept(pedido, asio::redirect_error(asio::use_awaitable, ec));
        }
        beast::get_lowest_layer(ws).expires_never();
        if (ec) co_return;
        b.shrink_to_fit();  // o buffer do HTTP não serve mais enquanto o WebSocket vive
        if (lado < 0) co_await controle(ws, vivo, deNo);
        else co_await tunel(ws, vivo, std::move(sessao), canal, lado);
        co_return;
      }

      if (caminho != "/api/diagnostico") {
        parser.body_limit(limiteCorpoApi);
        if (parser.content_length() && *parser.content_length() > limiteCorpoApi) ec = http::error::body_limit;
      }
      if (!ec) co_await http::async_read(s, b, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        http::request<http::string_body> req = parser.release();
        req.keep_alive(false);
        RespostaApi r{413, "grande demais\n", "text/plain; charset=utf-8"};
        co_await escrever(s, req, r);
        co_return;
      }
      if (ec) co_return;
      beast::get_lowest_layer(s).expires_after(60s);
      auto req = parser.release();
      if (!co_await responder(s, req, vivo->endereco)) break;
    }
    // Fim educado: o TLS manda o close_notify; sem TLS basta fechar o envio.
    beast::get_lowest_layer(s).expires_after(2s);
    boost::system::error_code ec;
    if constexpr (requires { s.async_shutdown(asio::use_awaitable); }) {
      co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      s.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // ---------------------------------------------------------------- métricas e saúde

  std::string metricas() {
    auto c = central->Contagem();
    auto lat = banco->Latencia();
    size_t abertas = 0;
    {
      std::lock_guard l(muConexoes);
      abertas = conexoes.size();
    }
    std::string r;
    auto m = [&](const char* nome, const char* tipo, const char* ajuda, auto valor) {
      r += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", nome, ajuda, tipo, valor);
    };
    auto d = donos->Contagem();
    m("kelvara_contas_proprias", "gauge", "Contas de que este nó é o dono (guarda o estado dos PCs e das sessões).",
      d.contas.size());
    r += "# HELP kelvara_conta_propria Cada conta de que este nó é o dono, com a época da posse.\n"
         "# TYPE kelvara_conta_propria gauge\n";
    for (auto [conta, epoca] : d.contas) r += fmt::format("kelvara_conta_propria{{conta=\"{}\",epoca=\"{}\"}} 1\n", conta, epoca);
    m("kelvara_pcs_online", "gauge", "PCs servidos por este nó (das contas de que ele é o dono).", c.online);
    m("kelvara_pcs_repassados", "gauge", "Conexões de controle de PCs passadas por este nó ao dono da conta.",
      d.pcsPassados);
    m("kelvara_tuneis_repassados", "gauge", "Pontas de túnel passadas por este nó ao dono da conta.", d.tuneisPassados);
    m("kelvara_entradas_total", "counter", "Olás aceitos.", c.entradas);
    m("kelvara_entradas_recusadas_total", "counter", "Olás recusados.", c.recusas);
    m("kelvara_conexoes", "gauge", "Conexões TCP abertas.", abertas);
    m("kelvara_handshakes_em_curso", "gauge", "Apertos de mão TLS em andamento.", hsEmCurso.load());
    m("kelvara_handshakes_limite", "gauge", "Apertos de mão TLS admitidos ao mesmo tempo; os outros esperam na fila do kernel.",
      limiteHandshakes);
    m("kelvara_handshakes_total", "counter", "Apertos de mão TLS começados.", hsIniciados.load());
    m("kelvara_handshakes_desistentes_total", "counter", "Conexões que desistiram na fila antes do aperto de mão.",
      hsDesistentes.load());
    m("kelvara_sessoes", "gauge", "Sessões USB em andamento.", c.sessoes);
    m("kelvara_tuneis", "gauge", "Pontas de túnel conectadas.", tuneis->Pontas());
    m("kelvara_bytes_retransmitidos_total", "counter", "Bytes recebidos de uma ponta de túnel e passados à outra.",
      bytesRetransmitidos.load());
    r += fmt::format(
        "# HELP kelvara_banco_segundos Tempo dos comandos do banco.\n# TYPE kelvara_banco_segundos summary\n"
        "kelvara_banco_segundos_sum {}\nkelvara_banco_segundos_count {}\n",
        lat.segundos, lat.comandos);
    return r;
  }

  // Fora do TLS, num endereço só da máquina por padrão: /metricas para o Prometheus e /saude para o
  // balanceador (200 enquanto o servidor atende e o banco responde).
  asio::awaitable<void> atenderMetricas(tcp::socket sock) {
    beast::tcp_stream s(std::move(sock));
    beast::flat_buffer b;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(8 << 10);
      parser.body_limit(0);
      boost::system::error_code ec;
      s.expires_after(15s);
      co_await http::async_read(s, b, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      std::string_view alvo = req.target();
      std::string_view caminho = alvo.substr(0, alvo.find('?'));
      RespostaApi r{404, "não encontrado\n", "text/plain; charset=utf-8"};
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        r = {405, "só GET\n", "text/plain; charset=utf-8"};
      } else if (caminho == "/metricas") {
        r = {200, metricas(), "text/plain; version=0.0.4; charset=utf-8"};
      } else if (caminho == "/saude") {
        // Da memória: a tarefa das posses fala com o banco a cada passo, e a resposta nunca espera por ele.
        bool ok = donos->Saudavel();
        {
          std::lock_guard l(muConexoes);
          ok = ok && !parando;
        }
        r = {ok ? 200u : 503u, ok ? "ok\n" : "indisponivel\n", "text/plain; charset=utf-8"};
      }
      if (!co_await escrever(s, req, r)) co_return;
    }
  }

  asio::awaitable<void> aceitarMetricas() {
    for (;;) {
      tcp::socket sock(asio::make_strand(ioc));
      boost::system::error_code ec;
      co_await aceitadorMetricas.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (!aceitadorMetricas.is_open()) co_return;
      if (ec) continue;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, atenderMetricas(std::move(sock)), asio::detached);
    }
  }

  base::Status escutarMetricas() {
    std::string host = "127.0.0.1", p = o.metricas;
    if (auto dois = p.rfind(':'); dois != std::string::npos) {
      host = p.substr(0, dois);
      p = p.substr(dois + 1);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    unsigned n = 0;
    auto [fim, erro] = std::from_chars(p.data(), p.data() + p.size(), n);
    boost::system::error_code ec;
    auto end = asio::ip::make_address(host, ec);
    if (ec || erro != std::errc{} || fim != p.data() + p.size() || n > 65535)
      return Falha("--metricas inválido (use PORTA ou ENDERECO:PORTA): " + o.metricas);
    tcp::endpoint ep(end, static_cast<uint16_t>(n));
    aceitadorMetricas.open(ep.protocol(), ec);
    if (!ec) aceitadorMetricas.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) aceitadorMetricas.bind(ep, ec);
    if (!ec) aceitadorMetricas.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Falha("escutar as métricas em " + textoEndpoint(ep) + ": " + ec.message());
    portaMetricas = aceitadorMetricas.local_endpoint().port();
    base::Logf("metricas em http://{}/metricas", textoEndpoint(aceitadorMetricas.local_endpoint()));
    return {};
  }

  // Uma vaga de aperto de mão, devolvida ao fim dele (ou quando o quadro morre sem terminá-lo).
  struct Vaga {
    Impl* impl;
    explicit Vaga(Impl* i) : impl(i) {}
    Vaga(const Vaga&) = delete;
    Vaga& operator=(const Vaga&) = delete;
    ~Vaga() {
      impl->hsEmCurso.fetch_sub(1);
      if (!impl->semStrand.load()) asio::post(impl->strandAceitar, [i = impl] { i->vagaLivre.cancel(); });
    }
  };

  // O cliente já fechou enquanto esperava na fila (desistiu pelo prazo dele): um aperto de mão ali seria
  // trabalho jogado fora, e numa enxurrada de reconexões são justamente os mais antigos da fila.
  static bool desistiu(tcp::socket& sock) {
    pollfd p{sock.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  asio::awaitable<void> conexao(tcp::socket sock, std::shared_ptr<Vivo> vivo, uint64_t id) {
    Registro reg{this, id, vivo};
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    std::optional<Vaga> vaga;
    if (!o.semTLS) vaga.emplace(this);
    if (doBalanceador(vivo->endereco) && !co_await lerProxy(sock, vivo->endereco)) co_return;
    if (o.semTLS) {
      co_await atender(beast::tcp_stream(std::move(sock)), vivo);
      co_return;
    }
    SocketTLS s(std::move(sock), ctx);
    {
      Alvo alvo(vivo, s);
      // O prazo conta da admissão: o tempo na fila do kernel não entra.
      beast::get_lowest_layer(s).expires_after(10s);
      co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    }
    vaga.reset();
    if (ec) co_return;
    co_await atender(std::move(s), vivo);
  }

  asio::awaitable<void> aceitar() {
    asio::steady_timer pausa(strandAceitar);
    for (;;) {
      tcp::socket sock(asio::make_strand(ioc));
      boost::system::error_code ec;
      // Sem vaga de aperto de mão, a conexão fica na fila do kernel: admitir todas de uma vez faz
      // todos os apertos andarem juntos e nenhum terminar no prazo.
      while (!o.semTLS && hsEmCurso.load() >= limiteHandshakes && aceitador.is_open()) {
        vagaLivre.expires_at(asio::steady_timer::time_point::max());
        co_await vagaLivre.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!aceitador.is_open()) co_return;
      co_await aceitador.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (!aceitador.is_open()) co_return;
      if (ec) {
        // Sem descritores livres (ou falha passageira): espera um pouco em vez de girar em falso.
        base::Logf("aceitar conexao: {}", ec.message());
        pausa.expires_after(100ms);
        co_await pausa.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto vivo = std::make_shared<Vivo>();
      vivo->ex = sock.get_executor();
      boost::system::error_code e2;
      auto remoto = sock.remote_endpoint(e2);
      vivo->endereco = e2 ? "?" : remoto.address().to_string();
      if (!o.semTLS && desistiu(sock)) {
        hsDesistentes.fetch_add(1);
        sock.close(e2);
        continue;
      }
      admitir(sock, std::move(vivo));
    }
  }

  // Registra a conexão aceita e começa a atendê-la; acima do limite (ou parando) ela é fechada.
  void admitir(tcp::socket& sock, std::shared_ptr<Vivo> vivo) {
    boost::system::error_code ec;
    uint64_t id = 0;
    {
      std::lock_guard l(muConexoes);
      if (parando || conexoes.size() >= static_cast<size_t>(o.limiteConexoes)) {
        sock.close(ec);
        return;
      }
      id = ++proximaConexao;
      conexoes[id] = vivo;
    }
    if (!o.semTLS) {
      int n = hsEmCurso.fetch_add(1) + 1;
      if (n > hsMaximo.load()) hsMaximo.store(n);
      hsIniciados.fetch_add(1);
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, conexao(std::move(sock), vivo, id), asio::detached);
  }

  // ---------------------------------------------------------------- início e fim

  base::Status prepararTLS() {
    std::string certPem, chavePem;
    if (!o.cert.empty()) {
      auto c = lerArquivo(o.cert);
      if (!c) return Falha(c.error());
      auto k = lerArquivo(o.chave);
      if (!k) return Falha(k.error());
      certPem = std::move(*c);
      chavePem = std::move(*k);
    } else {
      std::string cc = o.dados + "/servidor.crt", ck = o.dados + "/servidor.chave";
      bool temC = std::filesystem::exists(cc), temK = std::filesystem::exists(ck);
      if (temC != temK) return Falha("só um de " + cc + " e " + ck + " existe; apague o outro ou restaure o par");
      if (!temC) {
        cripto::OpcoesCertificado oc;
        oc.nome = "kelvara-servidor";
        oc.nomes = {"localhost", "127.0.0.1"};
        if (o.endereco != "0.0.0.0" && o.endereco != "::" && o.endereco != "127.0.0.1") oc.nomes.push_back(o.endereco);
        auto g = cripto::GerarCertificado(oc);
        if (!g) return Falha(g.error());
        // A chave primeiro e só para o dono; sem ela o certificado não serve.
        if (auto s = gravarArquivo(ck, g->chavePem, 0600); !s) return s;
        if (auto s = gravarArquivo(cc, g->pem, 0644); !s) return s;
        base::Logf("certificado novo gerado em {}", cc);
      }
      auto c = lerArquivo(cc);
      if (!c) return Falha(c.error());
      auto k = lerArquivo(ck);
      if (!k) return Falha(k.error());
      certPem = std::move(*c);
      chavePem = std::move(*k);
    }
    auto resumo = cripto::ResumoDoCertificadoPem(certPem);
    if (!resumo) return Falha(resumo.error());
    fixado = *resumo;
    try {
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
      // O cliente fixado só fala TLS 1.3.
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
      // Um bilhete de sessão por aperto de mão (o padrão são dois): o PC guarda só o último, e cada
      // bilhete custa ao servidor uma cifragem e uma escrita.
      SSL_CTX_set_num_tickets(ctx.native_handle(), 1);
      // A cadeia é a que foi dada: montá-la de novo a cada aperto de mão só gasta CPU.
      SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_NO_AUTO_CHAIN);
      // Cabeçalho e corpo de cada registro numa leitura só (o SocketTLS sempre chama o SSL_read antes de
      // esperar o socket, então o que ficou lido à frente não fica esquecido).
      SSL_CTX_set_read_ahead(ctx.native_handle(), 1);
      ctx.use_certificate_chain(asio::buffer(certPem));
      ctx.use_private_key(asio::buffer(chavePem), ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      return Falha("certificado ou chave inválidos: " + std::string(e.what()));
    }
    return {};
  }

  base::Status iniciar() {
    boost::system::error_code ec;
    auto endereco = asio::ip::make_address(o.endereco, ec);
    if (ec) return Falha("endereço inválido: " + o.endereco);
    if (o.semTLS && !endereco.is_loopback()) return Falha("--sem-tls só é aceito num endereço local (127.0.0.1 ou ::1)");
    std::error_code fec;
    std::filesystem::create_directories(o.dados, fec);
    if (fec) return Falha("pasta de dados " + o.dados + ": " + fec.message());
    ::chmod(o.dados.c_str(), 0700);
    auto b = Banco::Abrir(o.banco.empty() ? o.dados + "/kelvara.db" : o.banco);
    if (!b) return Falha(b.error());
    banco = std::move(*b);
    // As falhas ficam no banco: valem para todos os servidores que o compartilham.
    porEndereco.UsarBanco(banco.get());
    porEmail.UsarBanco(banco.get());
    auto ficticia = ResumirSenha("senha que nunca confere");
    if (!ficticia) return Falha(ficticia.error());
    senhaFicticia = *ficticia;
    if (!o.semTLS) {
      if (auto s = prepararTLS(); !s) return s;
    }
    // O OpenSSL escreve direto no socket (SocketTLS): um PC que fechou não pode derrubar o processo.
    if (struct sigaction atual{}; sigaction(SIGPIPE, nullptr, &atual) == 0 && atual.sa_handler == SIG_DFL)
      signal(SIGPIPE, SIG_IGN);
    cluster = !o.chaveCluster.empty();
    auto id = NovaSessao();
    if (!id) return Falha(id.error());
    idNo = id->substr(0, 16);
    if (cluster) {
      ctxNo.set_verify_mode(ssl::verify_none);  // o resumo do certificado decide, como nos PCs
      SSL_CTX_set_min_proto_version(ctxNo.native_handle(), TLS1_3_VERSION);
      // Os bilhetes de sessão do outro nó chegam depois do aperto de mão: guardados aqui, servem às próximas ligações.
      SSL_CTX_set_session_cache_mode(ctxNo.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      // O app_data do contexto é da asio (o retorno de verificação): este vai num índice próprio.
      static const int indice = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
      SSL_CTX_set_ex_data(ctxNo.native_handle(), indice, this);
      SSL_CTX_sess_set_new_cb(ctxNo.native_handle(), [](SSL* ssl, SSL_SESSION* sessao) -> int {
        auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), indice));
        std::lock_guard l(self->muRetomada);
        self->retomada.reset(sessao, SSL_SESSION_free);
        return 1;  // a sessão agora é nossa
      });
    }
    if (semTarefas) return comecarCentral();

    tcp::endpoint ep(endereco, o.porta);
    aceitador.open(ep.protocol(), ec);
    if (!ec) aceitador.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) aceitador.bind(ep, ec);
    if (!ec) aceitador.listen(o.filaConexoes, ec);
    if (ec) return Falha("escutar em " + textoEndpoint(ep) + ": " + ec.message());
    auto local = aceitador.local_endpoint();
    porta = local.port();
    url = std::string(o.semTLS ? "ws://" : "wss://") + textoEndpoint(local) + "/ws";
    anunciado = o.anunciar.empty() ? textoEndpoint(local) : o.anunciar;
    if (auto s = comecarCentral(); !s) return s;

    int nucleos = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    limiteHandshakes = o.handshakes > 0 ? o.handshakes : handshakesPorNucleo * nucleos;
    if (!o.metricas.empty()) {
      if (auto s = escutarMetricas(); !s) return s;
      asio::co_spawn(strandAceitar, aceitarMetricas(), asio::detached);
    }
    asio::co_spawn(strandAceitar, aceitar(), asio::detached);
    int n = o.tarefas > 0 ? o.tarefas : nucleos;
    for (int i = 0; i < n; i++) tarefas.emplace_back([this] { ioc.run(); });

    base::Logf("kelvara-servidor ouvindo em {} ({})", textoEndpoint(local), url);
    if (o.semTLS) base::Log("aviso: sem TLS; use só para testes locais");
    else base::Logf("certificado SHA-256: {}", fixado);
    if (cluster) base::Logf("no {} do cluster, anunciado em {}", idNo, anunciado);
    base::Log(o.chaveCadastro.empty() ? "cadastro de contas fechado (sem chave de cadastro)"
                                      : "cadastro de contas aberto com chave");
    if (!o.atualizacoes.empty()) base::Logf("atualizacoes publicadas de {}", o.atualizacoes);
    return {};
  }

  // A posse das contas e a central, com a tarefa de cada uma. Num cluster, a posse tem a sua própria
  // conexão com o banco; sozinho, este é o único nó e nenhuma conta tem outro dono.
  base::Status comecarCentral() {
    Banco* bp = banco.get();
    if (cluster) {
      auto b = Banco::Abrir(o.banco, "kelvara-servidor " + idNo);
      if (!b) return Falha(b.error());
      bancoPosse = std::move(*b);
      bp = bancoPosse.get();
    } else if (auto s = banco->SoltarTodas(); !s) {
      return s;
    }
    donos = std::make_unique<Donos>(*bp, idNo, anunciado);
    central = std::make_unique<Central>(semTarefas ? ioc : ioCentral, *banco, *donos, porEndereco);
    api = std::make_unique<Api>(*banco, *central, porEndereco, porEmail, o.chaveCadastro, senhaFicticia);
    tuneis = std::make_unique<Tuneis>(ioc.get_executor(), *central);
    central->AoEncerrarSessao([t = tuneis.get()](const std::string& s) { t->EncerrarSessao(s); });
    donos->AoPerder([this](int64_t conta, int64_t epoca) {
      asio::post(exCentral(), [this, conta, epoca] { central->Perder(conta, epoca); });
    });
    if (semTarefas) {
      donos->SemTarefa();
      return {};
    }
    trabalhoCentral.emplace(ioCentral.get_executor());
    tarefaCentral = std::thread([this] { ioCentral.run(); });
    donos->Iniciar();
    return {};
  }

  void parar() {
    {
      std::lock_guard l(muConexoes);
      if (parado) return;
      parado = true;
      parando = true;
    }
    if (!tarefas.empty()) {
      asio::post(strandAceitar, [this] {
        boost::system::error_code ec;
        aceitador.close(ec);
        aceitadorMetricas.close(ec);
        vagaLivre.cancel();
      });
      // Primeiro o fechamento educado dos WebSockets; quem não sair a tempo é derrubado.
      central->EncerrarTodos();
      tuneis->EncerrarTodos();
      std::unique_lock l(muConexoes);
      if (!cvConexoes.wait_for(l, 1s, [this] { return conexoes.empty(); })) {
        for (auto& [id, v] : conexoes) v->Abortar();
        cvConexoes.wait_for(l, 5s, [this] { return conexoes.empty(); });
      }
    }
    semStrand = true;
    ioc.stop();
    for (auto& t : tarefas) t.join();
    tarefas.clear();
    if (tarefaCentral.joinable()) {
      trabalhoCentral.reset();
      ioCentral.stop();
      tarefaCentral.join();
    }
    // Parada educada: outro nó assume as contas deste já, sem esperar os arrendamentos vencerem.
    if (donos) donos->Parar();
    if (pesado) {
      pesado->stop();
      pesado->join();
    }
  }
};

Servidor::Servidor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Servidor::~Servidor() { Parar(); }

Resultado<std::unique_ptr<Servidor>> Servidor::Iniciar(const Opcoes& o) {
  auto impl = std::make_unique<Impl>();
  impl->o = o;
  impl->pesado.emplace(2);
  if (auto s = impl->iniciar(); !s) {
    impl->parar();
    return Falha(s.error());
  }
  return std::unique_ptr<Servidor>(new Servidor(std::move(impl)));
}

Resultado<std::unique_ptr<Servidor>> Servidor::IniciarSemTarefas(const Opcoes& o) {
  auto impl = std::make_unique<Impl>();
  impl->o = o;
  impl->semTarefas = true;
  if (auto s = impl->iniciar(); !s) {
    impl->parar();
    return Falha(s.error());
  }
  return std::unique_ptr<Servidor>(new Servidor(std::move(impl)));
}

void Servidor::Atender(int fd, const std::string& endereco) {
  auto& i = *impl_;
  tcp::socket sock(asio::make_strand(i.ioc));
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto vivo = std::make_shared<Vivo>();
  vivo->ex = sock.get_executor();
  vivo->endereco = endereco;
  i.admitir(sock, std::move(vivo));
}

size_t Servidor::Rodar(std::chrono::nanoseconds espera) {
  auto& ioc = impl_->ioc;
  // Sem nada a fazer o io_context para; a próxima conexão o encontra pronto de novo.
  if (ioc.stopped()) ioc.restart();
  size_t n = ioc.poll();
  if (n == 0 && espera > std::chrono::nanoseconds::zero()) {
    if (ioc.stopped()) ioc.restart();
    n = ioc.run_one_for(espera);
  }
  return n;
}

size_t Servidor::Conexoes() const {
  std::lock_guard l(impl_->muConexoes);
  return impl_->conexoes.size();
}

void Servidor::Parar() { impl_->parar(); }
uint16_t Servidor::Porta() const { return impl_->porta; }
uint16_t Servidor::PortaMetricas() const { return impl_->portaMetricas; }
std::string Servidor::Fixado() const { return impl_->fixado; }
std::string Servidor::URL() const { return impl_->url; }
std::vector<int64_t> Servidor::Contas() const {
  std::vector<int64_t> r;
  if (impl_->donos)
    for (auto [conta, epoca] : impl_->donos->Contagem().contas) r.push_back(conta);
  return r;
}
ContagemHandshakes Servidor::Handshakes() const {
  return {impl_->hsEmCurso.load(), impl_->hsMaximo.load(), impl_->hsIniciados.load(), impl_->hsDesistentes.load()};
}

}  // namespace kelvara::servidor
