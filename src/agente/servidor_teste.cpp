/*
 * Runs a local HTTP and WebSocket server, with optional TLS, whose behaviour is chosen by the
 * request path: echo, relay between two clients, large payloads, slow reading, silence or an
 * abrupt drop. An accept loop starts one coroutine per connection, which reads a single request
 * and either answers it or upgrades to WebSocket. All coroutines run on one background thread, so
 * the pairing map and the write queues need no lock. What the owner reads from another thread is
 * guarded by a mutex or is atomic.
 */
#include "agente/servidor_teste.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kelvara::agente::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Takes the digits after the first "n=", so "/dados?n=300" gives 300 and a target without it gives
// 0. Text with no digits after "n=" makes stoul throw.
size_t numeroDe(const std::string& alvo) {
  auto p = alvo.find("n=");
  return p == std::string::npos ? 0 : std::stoul(alvo.substr(p + 2));
}

// Um lado de um par: lê do próprio WebSocket e escreve no parceiro.
struct Ponta {
  virtual ~Ponta() = default;
  virtual asio::awaitable<void> repassar(std::shared_ptr<Ponta> outro) = 0;
  virtual asio::awaitable<void> escrever(std::string dados) = 0;
  virtual void derrubar() = 0;
};

// One end of a relayed pair. It must be owned by a shared_ptr, because repassar calls
// shared_from_this.
template <class S>
struct PontaWS : Ponta, std::enable_shared_from_this<PontaWS<S>> {
  explicit PontaWS(websocket::stream<S> w) : ws(std::move(w)) {}
  websocket::stream<S> ws;
  std::deque<std::string> fila;
  bool escrevendo = false;

  asio::awaitable<void> repassar(std::shared_ptr<Ponta> outro) override {
    auto eu = this->shared_from_this();  // o parceiro pode soltar a última referência antes do fim
    beast::flat_buffer b;
    for (;;) {
      boost::system::error_code ec;
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // This returns at once if another write on the partner is in progress, since the message is
      // then just queued. The string is a copy, so b can be consumed right after.
      co_await outro->escrever(beast::buffers_to_string(b.data()));
      b.consume(b.size());
    }
    // Closing the partner's socket makes its pending read fail, so its own loop ends as well and
    // closes this side in turn.
    outro->derrubar();
  }
  asio::awaitable<void> escrever(std::string dados) override {
    // Uma só escrita por vez: as demais esperam na fila, na ordem.
    fila.push_back(std::move(dados));
    // The coroutine already writing will pick up the queued message. Starting a second async_write
    // on the same stream before the first completes is not allowed by Beast.
    if (escrevendo) co_return;
    escrevendo = true;
    while (!fila.empty()) {
      // Moved out of the queue because the buffer must stay alive and in place until async_write
      // completes, while new messages may be queued meanwhile.
      std::string d = std::move(fila.front());
      fila.pop_front();
      ws.binary(true);
      boost::system::error_code ec;
      co_await ws.async_write(asio::buffer(d), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    escrevendo = false;
  }
  void derrubar() override {
    boost::system::error_code ec;
    // Closes the TCP socket directly, with no WebSocket closing handshake.
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

}  // namespace

struct ServidorTeste::Impl {
  OpcoesServidor o;
  // ctx antes de ioc: as corrotinas pendentes (com streams TLS) morrem junto com o ioc.
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor aceitador{ioc};
  std::atomic<int> conexoes{0};
  mutable std::mutex muFechamento;
  std::string fechamento;
  std::vector<std::string> recebidas;
  std::map<std::string, std::shared_ptr<Ponta>> esperando;
  std::thread tarefa;

  template <class S>
  asio::awaitable<void> websocketDe(websocket::stream<S> ws, std::string alvo) {
    // Accepts messages up to 64 MiB (67108864 bytes), and the next line makes each outgoing
    // message leave as a single frame.
    ws.read_message_max(64 << 20);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(65536);
    if (alvo.starts_with("/par/")) {
      auto ponta = std::make_shared<PontaWS<S>>(std::move(ws));
      auto it = esperando.find(alvo);
      if (it == esperando.end()) {
        esperando[alvo] = ponta;
        co_return;  // o segundo a chegar começa o repasse dos dois
      }
      auto outro = it->second;
      // Removing the entry frees the path, so a third client on it waits as the first of a new
      // pair.
      esperando.erase(it);
      asio::co_spawn(ioc, outro->repassar(ponta), asio::detached);
      co_await ponta->repassar(outro);
      co_return;
    }
    if (alvo == "/mudo") {
      // Aceita o WebSocket e não lê nem responde nada.
      asio::steady_timer t(ioc, std::chrono::hours(1));
      boost::system::error_code ignorado;
      // The wait keeps ws alive in this frame, and so the connection open. Stopping the io_context
      // ends it early, without waiting for the hour.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignorado));
      co_return;
    }
    if (alvo == "/surdo") {
      // Responde ao primeiro e lê até uma mensagem com "surdo"; depois não lê mais nada.
      beast::flat_buffer b;
      for (int n = 0;; n++) {
        boost::system::error_code ec;
        co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::string m = beast::buffers_to_string(b.data());
        b.consume(b.size());
        {
          std::lock_guard l(muFechamento);
          recebidas.push_back(m);
        }
        // With "a", "b" and "surdo" sent in that order, all three are recorded but just "a" is
        // echoed, and reading stops after the third.
        if (n == 0) {
          co_await ws.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        if (m.find("surdo") != std::string::npos) break;
      }
      asio::steady_timer t(ioc, std::chrono::hours(1));
      boost::system::error_code ignorado;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignorado));
      co_return;
    }
    if (alvo == "/derruba") {
      // Espera o primeiro byte do cliente e derruba a conexão com RST: a escrita dele falha.
      auto& sock = beast::get_lowest_layer(ws).socket();
      char um;
      boost::system::error_code e;
      co_await sock.async_read_some(asio::buffer(&um, 1), asio::redirect_error(asio::use_awaitable, e));
      // Linger on with a zero timeout is what makes close reset the connection instead of ending
      // it in the normal way.
      sock.set_option(asio::socket_base::linger(true, 0), e);
      sock.close(e);
      co_return;
    }
    beast::flat_buffer b;
    // The large message goes out before anything is read; afterwards the connection carries on as
    // an ordinary echo.
    if (alvo.starts_with("/grande")) {
      std::string grande(numeroDe(alvo), 'g');
      ws.binary(true);
      boost::system::error_code ec;
      co_await ws.async_write(asio::buffer(grande), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    for (;;) {
      boost::system::error_code ec;
      if (alvo == "/lento") {
        // Lê devagar: o que o cliente escreve fica a caminho por um tempo.
        asio::steady_timer t(ioc, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        // Recorded before the echo is sent, so a client that has received its echo will find the
        // message in Recebidas.
        std::lock_guard l(muFechamento);
        recebidas.push_back(beast::buffers_to_string(b.data()));
      }
      // Set only by a completed close from the peer, as the code, a space and the reason, such as
      // "1000 fim". A connection that just drops gives another error and leaves the earlier value.
      if (ec == websocket::error::closed) {
        std::lock_guard l(muFechamento);
        fechamento = std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str());
      }
      if (ec) co_return;
      ws.binary(ws.got_binary());
      boost::system::error_code ec2;
      co_await ws.async_write(b.data(), asio::redirect_error(asio::use_awaitable, ec2));
      if (ec2) co_return;
      // Only after the write, which sends straight from this buffer.
      b.consume(b.size());
    }
  }

  template <class S>
  asio::awaitable<void> atender(S s) {
    beast::flat_buffer b;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await http::async_read(s, b, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string alvo(req.target());
    if (websocket::is_upgrade(req)) {
      websocket::stream<S> ws(std::move(s));
      boost::system::error_code ec2;
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec2));
      if (ec2) co_return;
      co_await websocketDe(std::move(ws), alvo);
      co_return;
    }
    if (alvo == "/mudo") {
      asio::steady_timer t(ioc, std::chrono::hours(1));
      boost::system::error_code ignorado;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignorado));
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    // "/eco" answers with the content type, a bar and the body: "text/plain" with "oi" gives
    // "text/plain|oi".
    if (alvo.starts_with("/dados")) res.body() = std::string(numeroDe(alvo), 'd');
    else if (alvo == "/eco") res.body() = std::string(req[http::field::content_type]) + "|" + req.body();
    else res.result(http::status::not_found);
    res.prepare_payload();
    boost::system::error_code ignorado;
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ignorado));
  }

  asio::awaitable<void> aceitar() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await aceitador.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Counted before the TLS handshake, so a connection whose handshake fails is included.
      conexoes++;
      sock.set_option(tcp::no_delay(true), ec);
      if (o.tls) {
        asio::co_spawn(
            ioc,
            [this, sock = std::move(sock)]() mutable -> asio::awaitable<void> {
              beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), ctx);
              boost::system::error_code e;
              co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, e));
              if (!e) co_await atender(std::move(s));
            },
            asio::detached);
      } else {
        asio::co_spawn(ioc, atender(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }
};

// The certificate setup and the listening socket are ready before the thread starts, so the port
// is known and clients can connect as soon as the constructor returns. Binding to port 0 lets the
// system pick a free one.
ServidorTeste::ServidorTeste(OpcoesServidor o) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.o = std::move(o);
  if (i.o.tls) {
    i.ctx.use_certificate_chain(asio::buffer(i.o.certPem));
    i.ctx.use_private_key(asio::buffer(i.o.chavePem), ssl::context::pem);
    if (i.o.soTLS12) SSL_CTX_set_max_proto_version(i.ctx.native_handle(), TLS1_2_VERSION);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  i.aceitador.open(ep.protocol());
  i.aceitador.set_option(asio::socket_base::reuse_address(true));
  i.aceitador.bind(ep);
  i.aceitador.listen();
  asio::co_spawn(i.ioc, i.aceitar(), asio::detached);
  // The reference stays valid because Impl lives on the heap and the destructor joins the thread
  // before releasing it.
  i.tarefa = std::thread([&i] { i.ioc.run(); });
}

// stop makes run return even with timers and reads pending. The join must come before Impl is
// destroyed, as destroying a joinable std::thread ends the program.
ServidorTeste::~ServidorTeste() {
  impl_->ioc.stop();
  impl_->tarefa.join();
}

uint16_t ServidorTeste::Porta() const { return impl_->aceitador.local_endpoint().port(); }
int ServidorTeste::Conexoes() const { return impl_->conexoes.load(); }
// Returns a copy made under the lock, because the server thread may replace the text at any
// moment.
std::string ServidorTeste::UltimoFechamento() const {
  std::lock_guard l(impl_->muFechamento);
  return impl_->fechamento;
}
std::vector<std::string> ServidorTeste::Recebidas() const {
  std::lock_guard l(impl_->muFechamento);
  return impl_->recebidas;
}
std::string ServidorTeste::Url(const std::string& esquema, const std::string& caminho) const {
  return esquema + "://127.0.0.1:" + std::to_string(Porta()) + caminho;
}

}  // namespace kelvara::agente::teste
