/*
 * Implements the agent's outgoing HTTP and WebSocket traffic on Boost.Asio, Beast and OpenSSL.
 * Both kinds of connection share one path: lerUrl splits the address, conectar resolves and
 * connects under a deadline, and apertoTLS checks either the certificate chain or a pinned SHA-256
 * digest. An HTTP request runs on a private io_context in the calling thread, while WebSockets
 * live on a shared two-thread pool, each on its own strand. Blocking callers meet the strand's
 * handlers through a mutex and a condition variable. The wrappers at the end turn WebSocket
 * messages into protocol messages or a byte stream.
 */
#include "agente/clientehttp.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#else
#include <arpa/inet.h>
#endif

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/formato.h"
#include "config_build.h"
#include "cripto/cripto.h"
#include "protocolo/json.h"

namespace kelvara::agente {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Erro;
using base::Falha;
using base::Resultado;
using base::Status;
using namespace std::chrono_literals;

namespace {

// Erro com texto próprio lançado dentro das corrotinas e convertido em Erro na borda.
struct FalhaTexto : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Contexto de E/S compartilhado pelas conexões WebSocket (duas tarefas).
class PoolIO {
 public:
  // The work guard keeps run() from returning while no connection exists; without it both threads
  // would end at once and later connections would never progress.
  PoolIO() : guarda_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; i++) tarefas_.emplace_back([this] { ioc_.run(); });
  }
  // stop() makes run() return even with operations still pending, and the joins must finish before
  // ioc_ is destroyed, since both threads are using it.
  ~PoolIO() {
    guarda_.reset();
    ioc_.stop();
    for (auto& t : tarefas_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  // Declared before the guard and the threads so that it is built first and destroyed last.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guarda_;
  std::vector<std::thread> tarefas_;
};

asio::io_context& contextoIO() {
  // Built on the first WebSocket dial and kept until the process exits; the language makes this
  // initialisation happen once even with concurrent callers.
  static PoolIO pool;
  return pool.ioc();
}

struct Url {
  std::string esquema, host, porta, alvo;
  bool seguro() const { return esquema == "https" || esquema == "wss"; }
  // Builds the Host header value: an IPv6 host goes back into brackets and the scheme's default
  // port is left out. Host "::1" with port "8443" gives "[::1]:8443", while https with port "443"
  // gives the host alone.
  std::string hostCabecalho() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    bool padrao = (seguro() && porta == "443") || (!seguro() && porta == "80");
    return padrao ? h : h + ":" + porta;
  }
};

Resultado<Url> lerUrl(const std::string& s) {
  auto p = s.find("://");
  if (p == std::string::npos || p == 0) return Falha("endereço inválido: " + base::Aspas(s));
  Url u;
  u.esquema = s.substr(0, p);
  std::transform(u.esquema.begin(), u.esquema.end(), u.esquema.begin(), ::tolower);
  std::string resto = s.substr(p + 3);
  auto fimHost = resto.find_first_of("/?#");
  std::string hostPorta = resto.substr(0, fimHost);
  u.alvo = fimHost == std::string::npos ? "/" : resto.substr(fimHost);
  if (auto h = u.alvo.find('#'); h != std::string::npos) u.alvo.erase(h);
  if (u.alvo.empty() || u.alvo[0] != '/') u.alvo = "/" + u.alvo;
  // Brackets mark an IPv6 literal, whose own colons must not be taken for the port separator; the
  // host is kept without them.
  if (hostPorta.starts_with("[")) {
    auto f = hostPorta.find(']');
    if (f == std::string::npos) return Falha("endereço inválido: " + base::Aspas(s));
    u.host = hostPorta.substr(1, f - 1);
    if (f + 1 < hostPorta.size() && hostPorta[f + 1] == ':') u.porta = hostPorta.substr(f + 2);
  } else if (auto c = hostPorta.rfind(':'); c != std::string::npos) {
    u.host = hostPorta.substr(0, c);
    u.porta = hostPorta.substr(c + 1);
  } else {
    u.host = hostPorta;
  }
  if (u.host.empty()) return Falha("endereço sem servidor: " + base::Aspas(s));
  // Um espaço (ou controle) no nome não é um servidor a procurar: é um endereço mal digitado.
  for (unsigned char c : u.host)
    if (c <= ' ' || c == 0x7f) return Falha("endereço inválido: " + base::Aspas(s));
  if (u.porta.empty()) u.porta = u.seguro() ? "443" : "80";
  if (u.porta.find_first_not_of("0123456789") != std::string::npos)
    return Falha("porta inválida em " + base::Aspas(s));
  if (u.esquema != "http" && u.esquema != "https" && u.esquema != "ws" && u.esquema != "wss")
    return Falha("esquema não suportado: " + base::Aspas(u.esquema));
  return u;
}

// Tells address literals from names, because apertoTLS treats them differently. The 16-byte buffer
// is large enough for either family and its contents are discarded.
bool ehIP(const std::string& h) {
  unsigned char b[16];
  return inet_pton(AF_INET, h.c_str(), b) == 1 || inet_pton(AF_INET6, h.c_str(), b) == 1;
}

// Decodes lowercase hex, two digits per byte: "3f" gives 3*16+15 = 63. An odd length or any other
// character, uppercase included, yields an empty vector, which can't match a digest in apertoTLS,
// so a badly written pin refuses every connection instead of turning the check off.
std::vector<uint8_t> bytesDoFixado(const std::string& hex) {
  std::vector<uint8_t> b;
  if (hex.size() % 2 != 0) return {};
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = i; k < i + 2; k++) {
      char c = hex[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return {};
      v = v * 16 + static_cast<unsigned>(d);
    }
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

#ifdef _WIN32
// O OpenSSL estático não tem pasta de certificados no PC do usuário: as raízes são as do Windows.
void raizesDoSistema(SSL_CTX* ctx) {
  HCERTSTORE loja = CertOpenSystemStoreW(0, L"ROOT");
  if (!loja) return;
  X509_STORE* destino = SSL_CTX_get_cert_store(ctx);
  // CertEnumCertificatesInStore frees the context passed in, so the loop releases each one as it
  // advances and none must be freed by hand.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(loja, c)) != nullptr;) {
    // d2i_X509 advances the pointer it is given, so it gets a copy. A certificate that OpenSSL
    // can't decode is skipped.
    const unsigned char* p = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(destino, x);
      // The store took its own reference, so this one has to be released.
      X509_free(x);
    }
  }
  CertCloseStore(loja, 0);
}
#endif

// Sessões TLS dos WebSockets por servidor (host, porta e fixação): o túnel que cai e volta retoma a
// sessão e o aperto de mão não refaz a assinatura do certificado. Guarda a última de cada servidor.
class SessoesTLS {
 public:
  static SessoesTLS& Todas() {
    static SessoesTLS s;
    return s;
  }
  // Onde cada SSL leva a chave do seu servidor (para o aviso de sessão nova).
  static int Indice() {
    // One index for the whole process. No free function is registered, so OpenSSL never owns the
    // stored pointer and the string must outlive the SSL object.
    static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
  }
  ~SessoesTLS() {
    for (auto& [k, s] : m_) SSL_SESSION_free(s);
  }
  // Uma cópia só de quem chamou (a conexão que cair sem o aviso do TLS estraga a dela, não a
  // guardada); nullptr quando não há.
  SSL_SESSION* Pegar(const std::string& chave) {
    std::lock_guard l(mu_);
    auto it = m_.find(chave);
    return it == m_.end() ? nullptr : SSL_SESSION_dup(it->second);
  }
  // Fica com a referência de s.
  void Guardar(const std::string& chave, SSL_SESSION* s) {
    // Sessions may arrive from either pool thread while another connection is being opened, hence
    // the lock around the map.
    std::lock_guard l(mu_);
    auto [it, novo] = m_.try_emplace(chave, s);
    if (!novo) {
      SSL_SESSION_free(it->second);
      it->second = s;
    } else if (m_.size() > kMaximo) {
      // The 17th server pushes the map over kMaximo, and the first entry in key order goes, not
      // the oldest. If the new entry is itself the first, its neighbour goes instead, so a session
      // just stored is never the one dropped.
      auto fora = it == m_.begin() ? std::next(m_.begin()) : m_.begin();
      SSL_SESSION_free(fora->second);
      m_.erase(fora);
    }
  }
  // Incremented in apertoTLS after a handshake that resumed a session; atomic because connections
  // on different strands may finish together.
  std::atomic<int> retomadas{0};

 private:
  static constexpr size_t kMaximo = 16;
  std::mutex mu_;
  // Each value holds one session reference owned by the map, so replacing, evicting and destroying
  // must each free it.
  std::map<std::string, SSL_SESSION*> m_;
};

// Called by OpenSSL when the server issues a session. With TLS 1.3 that usually happens after the
// handshake, while data is being read, so the key string must live as long as the connection.
int aoNovaSessao(SSL* ssl, SSL_SESSION* s) {
  auto* chave = static_cast<const std::string*>(SSL_get_ex_data(ssl, SessoesTLS::Indice()));
  // No key was attached to this connection, so there is no server to file the session under.
  if (!chave) return 0;
  // Uma cópia: a conexão fechada sem o aviso do TLS (o túnel que cai) marca a sessão dela como não
  // retomável, e a guardada seria a mesma.
  if (SSL_SESSION* c = SSL_SESSION_dup(s)) SessoesTLS::Todas().Guardar(*chave, c);
  return 0;  // a original fica só com a conexão
}

// Builds a fresh client context per connection. With retomar, new sessions are handed to
// aoNovaSessao.
std::shared_ptr<ssl::context> contextoTLS(bool fixado, bool retomar = false) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (retomar) {
    // The context dies with its connection, so its internal cache would be useless for resuming;
    // the callback puts sessions in SessoesTLS instead. Client mode must be enabled for that
    // callback to be called at all.
    SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->native_handle(), aoNovaSessao);
  }
  if (fixado) {
    // Com certificado fixado: só TLS 1.3 e nenhuma verificação de cadeia ou nome (o resumo decide).
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    // Accepts whatever certificate the server shows during the handshake. The caller must
    // therefore run the digest comparison in apertoTLS before sending any data.
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
#ifdef _WIN32
    raizesDoSistema(ctx->native_handle());
#else
    ctx->set_default_verify_paths();
#endif
    ctx->set_verify_mode(ssl::verify_peer);
  }
  return ctx;
}

// Desistência de uma conexão em curso (o programa fechando): tocada só no executor da conexão, que
// fecha o socket; o resolvedor não segue o socket e é cancelado à parte.
struct Corte {
  bool cortado = false;
  std::shared_ptr<tcp::resolver> resolvedor;
  void Cortar(beast::tcp_stream& s) {
    // Set before anything is cancelled, so that the coroutine, when it resumes with an error,
    // finds the flag in Conferir and reports cancellation rather than the socket's message.
    cortado = true;
    if (resolvedor) resolvedor->cancel();
    boost::system::error_code ec;
    // The error is ignored because the socket may not be open yet.
    s.socket().close(ec);
  }
  // Called after each resolver wait, since a cut may have happened while the coroutine was
  // suspended.
  void Conferir() const {
    if (cortado) throw FalhaTexto(ErrCancelado);
  }
};

// Resolve e conecta dentro do prazo (o resolvedor não segue o prazo do tcp_stream).
asio::awaitable<void> conectar(beast::tcp_stream& s, const Url& u, base::Instante prazo, Corte& corte) {
  auto ex = co_await asio::this_coro::executor;
  corte.Conferir();
  // Compartilhados com o temporizador, que pode disparar depois desta corrotina seguir adiante.
  auto r = std::make_shared<tcp::resolver>(ex);
  corte.resolvedor = r;
  auto venceu = std::make_shared<bool>(false);
  tcp::resolver::results_type eps;
  if (prazo != base::Instante{}) {
    asio::steady_timer t(ex, prazo);
    // Cancelling the timer reports an error, so only a real expiry marks venceu and cancels the
    // lookup.
    t.async_wait([r, venceu](boost::system::error_code ec) {
      if (!ec) {
        *venceu = true;
        r->cancel();
      }
    });
    boost::system::error_code ec;
    eps = co_await r->async_resolve(u.host, u.porta, asio::redirect_error(asio::use_awaitable, ec));
    corte.Conferir();
    // Checked before ec: the expired lookup fails as "aborted", and without this order the caller
    // would see that text instead of a deadline error.
    if (*venceu) throw boost::system::system_error(beast::error::timeout);
    t.cancel();
    if (ec) throw boost::system::system_error(ec);
    // An absolute time, so the TLS handshake and the HTTP exchange share what is left of the same
    // deadline rather than each getting a new one.
    s.expires_at(prazo);
  } else {
    boost::system::error_code ec;
    eps = co_await r->async_resolve(u.host, u.porta, asio::redirect_error(asio::use_awaitable, ec));
    corte.Conferir();
    if (ec) throw boost::system::system_error(ec);
  }
  // From here a cut only needs to close the socket.
  corte.resolvedor.reset();
  corte.Conferir();
  co_await s.async_connect(eps, asio::use_awaitable);
  // Turns off Nagle's delay, so small messages leave without waiting for more data.
  s.socket().set_option(tcp::no_delay(true));
}

// Aperto de mão TLS e, com fixação, a conferência do resumo do primeiro certificado. Com `sessao`
// (a chave do servidor, viva enquanto a conexão), retoma a última sessão dele e guarda as novas.
asio::awaitable<void> apertoTLS(beast::ssl_stream<beast::tcp_stream>& s, const Url& u,
                                const std::vector<uint8_t>* fixado, const std::string* sessao = nullptr) {
  SSL* ssl = s.native_handle();
  if (sessao) {
    // Must come before the handshake, because the new-session callback may already run during it.
    SSL_set_ex_data(ssl, SessoesTLS::Indice(), const_cast<std::string*>(sessao));
    if (SSL_SESSION* g = SessoesTLS::Todas().Pegar(*sessao)) {
      SSL_set_session(ssl, g);
      // SSL_set_session keeps its own reference, so the copy obtained from Pegar is released here.
      SSL_SESSION_free(g);
    }
  }
  // SNI carries host names only, so a literal address is not sent.
  if (!ehIP(u.host)) SSL_set_tlsext_host_name(ssl, u.host.c_str());
  // Chain verification alone would accept a valid certificate issued for some other server. This
  // ties it to the requested host, through the address entries for a literal IP and through the
  // names otherwise.
  if (!fixado) {
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    if (ehIP(u.host)) X509_VERIFY_PARAM_set1_ip_asc(p, u.host.c_str());
    else SSL_set1_host(ssl, u.host.c_str());
  }
  co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  // A sessão retomada traz o certificado de quando foi aberta: a conferência abaixo vale igual.
  if (SSL_session_reused(ssl)) SessoesTLS::Todas().retomadas++;
  if (!fixado) co_return;
  // A borrowed pointer: the SSL object keeps ownership, so it isn't freed here.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) throw FalhaTexto(ErrSemCertificado);
  // The first call only measures the DER encoding and the second writes it, advancing p, which is
  // why p is a separate copy of the buffer's start.
  int n = i2d_X509(cert, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(std::max(n, 0)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  auto resumo = cripto::Sha256(der);
  // The sizes are compared first, so memcmp never reads past a short pin, and an empty one is
  // rejected.
  if (fixado->size() != resumo.size() || std::memcmp(fixado->data(), resumo.data(), resumo.size()) != 0)
    throw FalhaTexto(ErrCertificadoNaoConfere);
}

// Turns whatever ended a coroutine into an Erro. The handler for std::exception must stay last,
// because the other two types derive from it. Beast's timeout becomes ErrPrazo, so callers can
// recognise a deadline without comparing text.
Erro erroDeExcecao(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const FalhaTexto& f) {
    return Erro(f.what());
  } catch (const boost::system::system_error& s) {
    if (s.code() == beast::error::timeout) return base::ErrPrazo();
    return Erro(s.code().message());
  } catch (const std::exception& x) {
    return Erro(x.what());
  }
}

Erro erroWS(const boost::system::error_code& ec) {
  // A WebSocket close, a plain TCP end and a TLS stream cut without its closing notice all count
  // as the normal end, so readers have one case to handle.
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return base::ErrFim();
  if (ec == beast::error::timeout) return base::ErrPrazo();
  if (ec == websocket::error::message_too_big) return Erro("mensagem grande demais");
  return Erro(ec.message());
}

// Brackets keep an IPv6 address apart from the port, as in "[::1]:443".
std::string textoEndpoint(const tcp::endpoint& e) {
  auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace

// ---------------------------------------------------------------- WebSocket

struct ConexaoWS::Impl {
  virtual ~Impl() = default;
  virtual Resultado<MensagemWS> Ler() = 0;
  virtual void Entregar(std::string antes, base::Conexao::Entrega e) = 0;
  // As partes vão juntas numa mensagem.
  // semEsperar: em vez de esperar a fila de envio abrir espaço, devolve ErrOcupada.
  virtual Status Escrever(std::span<const std::span<const uint8_t>> partes, bool binaria, bool semEsperar) = 0;
  virtual Status Fechar(uint16_t status, std::string_view motivo) = 0;
  virtual Status Esvaziar(base::Instante prazo, std::stop_token st) = 0;
  virtual void Terminar() = 0;
  virtual bool Terminando() = 0;
  virtual void Abortar() = 0;
  virtual void DefinirLimiteLeitura(size_t n) = 0;
  virtual void DefinirPrazoLeitura(base::Instante t) = 0;
  virtual void DefinirPrazoEscrita(base::Instante t) = 0;
  // Filled in by abrir before any ConexaoWS exists and not changed afterwards, which is why they
  // are read without a lock.
  std::string local, remoto;
};

namespace {

// Two domains share this object. The stream, the write queue and the delivery callbacks belong to
// the strand; the flags, errors, deadlines, read queue and byte count are guarded by mu_. Each
// posted handler captures shared_from_this, so the object must be owned by a shared_ptr and stays
// alive until its last pending operation ends.
template <class Proximo>
class ImplWS final : public ConexaoWS::Impl, public std::enable_shared_from_this<ImplWS<Proximo>> {
 public:
  static constexpr bool tls = !std::is_same_v<Proximo, beast::tcp_stream>;
  using Strand = asio::strand<asio::io_context::executor_type>;

  ImplWS(Strand strand, std::shared_ptr<ssl::context> ctx)
      : strand_(strand), ctx_(std::move(ctx)), ws_(construir(strand, ctx_)) {}

  static websocket::stream<Proximo> construir(Strand strand, const std::shared_ptr<ssl::context>& ctx) {
    // Decided at compile time, since the plain stream has no constructor that takes a TLS context.
    if constexpr (tls) return websocket::stream<Proximo>(strand, *ctx);
    else return websocket::stream<Proximo>(strand);
  }

  // A falha volta como valor: nenhuma exceção atravessa de uma tarefa para outra pelo future.
  asio::awaitable<std::optional<Erro>> abrirSemExcecao(Url u, const std::vector<uint8_t>* fixado,
                                                       base::Instante prazo) {
    try {
      co_await abrir(std::move(u), fixado, prazo);
    } catch (...) {
      co_return erroDeExcecao(std::current_exception());
    }
    co_return std::nullopt;
  }

  // fixado points into DiscarWS, which stays blocked until this coroutine finishes. The URL comes
  // by value so that it lives in the coroutine's frame.
  asio::awaitable<void> abrir(Url u, const std::vector<uint8_t>* fixado, base::Instante prazo) {
    auto& baixo = beast::get_lowest_layer(ws_);
    co_await conectar(baixo, u, prazo, corte_);
    if constexpr (tls) {
      // For example "srv:443|verificado", or the pin's hex after the bar. Keeping the pin in the
      // key stops a session opened without chain verification from being resumed by a connection
      // that requires it.
      chaveSessao_ = u.host + ":" + u.porta + "|" + (fixado ? base::Hex(*fixado) : "verificado");
      co_await apertoTLS(ws_.next_layer(), u, fixado, &chaveSessao_);
    }
    // Sem cabeçalhos extras nem subprotocolo.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    co_await ws_.async_handshake(u.hostCabecalho(), u.alvo, asio::use_awaitable);
    // The opening deadline would otherwise stay armed on the socket and bring down a working
    // connection later.
    baixo.expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 2s;  // vale para o fechamento normal
    // A quiet connection stays open, and this layer sends no pings of its own.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Each message goes out as a single frame.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(65536);
    // 8 MiB per incoming message until DefinirLimiteLeitura changes it; a larger one ends reading
    // with an error.
    ws_.read_message_max(8 << 20);
    local = textoEndpoint(baixo.socket().local_endpoint());
    remoto = textoEndpoint(baixo.socket().remote_endpoint());
  }

  Resultado<MensagemWS> Ler() override {
    std::unique_lock l(mu_);
    // Nothing is read until the first Ler, so a caller that goes straight to Entregar finds no
    // messages queued by this path.
    if (!leituraIniciada_) {
      leituraIniciada_ = true;
      asio::post(strand_, [s = this->shared_from_this()] { s->lerProximo(); });
    }
    for (;;) {
      // The queue is looked at before the flags, so messages that arrived before a failure or a
      // close are still handed over.
      if (!fila_.empty()) {
        MensagemWS m = std::move(fila_.front());
        fila_.pop_front();
        // A leitura adiantada para quando a fila enche; retoma quando abre espaço.
        bool retomar = !lendo_ && !erroLeitura_ && !abortado_;
        l.unlock();
        // Posted outside the lock. lerProximo checks the same conditions again, so two such posts
        // can't start two reads.
        if (retomar) asio::post(strand_, [s = this->shared_from_this()] { s->lerProximo(); });
        return m;
      }
      if (abortado_ || fechando_) return Falha(base::ErrFechada());
      if (erroLeitura_) return Falha(*erroLeitura_);
      // A true result only means "look again": the loop tests every condition anew after each
      // wake-up.
      if (!esperar(l, prazoLeitura_)) return Falha(base::ErrPrazo());
    }
  }

  // Switches from pulling with Ler to pushing through callbacks. The whole switch runs on the
  // strand, so no read can complete between setting entrega_ and emptying the queue, and the order
  // of messages is kept.
  void Entregar(std::string antes, base::Conexao::Entrega e) override {
    asio::post(strand_, [s = this->shared_from_this(), antes = std::move(antes), e = std::move(e)]() mutable {
      s->entrega_ = std::move(e);
      std::deque<MensagemWS> fila;
      {
        std::lock_guard l(s->mu_);
        fila.swap(s->fila_);
      }
      // O que já tinha chegado vai antes, na ordem.
      bool seguir = antes.empty() || s->entregar(antes);
      // The first refusal stops the delivery, and the remaining queued messages are not offered.
      for (auto& m : fila)
        if (seguir) seguir = s->entregar(m.dados);
      if (!seguir) {
        s->entrega_ = {};
        return;
      }
      std::optional<Erro> erro;
      {
        std::lock_guard l(s->mu_);
        if (s->lendo_) return;  // a leitura em curso entrega quando terminar
        // A reader that has already failed won't complete another read, so its error has to be
        // passed on from here or fim would never be called.
        if (s->erroLeitura_) erro = s->erroLeitura_;
        else if (s->abortado_) erro = base::ErrFechada();
      }
      if (erro) return s->acabarEntrega(*erro);
      s->lerProximo();
    });
  }

  // A mensagem é copiada e posta na fila de escrita; a chamada só espera quando já há
  // `kEmVoo` bytes a caminho. Um erro de escrita aparece na chamada seguinte.
  Status Escrever(std::span<const std::span<const uint8_t>> partes, bool binaria, bool semEsperar) override {
    size_t tamanho = 0;
    for (auto p : partes) tamanho += p.size();
    // Held until the message has been posted, so writers enter the queue one at a time and in the
    // order they got the lock. mu_ alone couldn't ensure that, because waiting for space releases
    // it.
    std::unique_lock escrita(muEscrita_, std::defer_lock);
    if (!semEsperar) escrita.lock();
    else if (!escrita.try_lock()) return Falha(base::ErrOcupada());
    std::unique_lock l(mu_);
    for (;;) {
      if (abortado_ || fechando_) return Falha(base::ErrFechada());
      if (erroEscrita_) return Falha(*erroEscrita_);
      // With 200 KiB in flight, a 100 KiB message waits, as 300 exceeds 256, until at most 156 KiB
      // remain. A message larger than the whole limit would never fit, so it goes through once
      // nothing else is in flight.
      if (emVoo_ == 0 || emVoo_ + tamanho <= kEmVoo) break;
      if (semEsperar) return Falha(base::ErrOcupada());
      if (!esperar(l, prazoEscrita_)) {
        // Abortar takes mu_ itself, and the mutex isn't recursive.
        l.unlock();
        Abortar();
        return Falha(base::ErrPrazo());
      }
    }
    // There was room but the deadline has passed: the message is refused without being queued, and
    // the connection is left as it is.
    if (prazoEscrita_ != base::Instante{} && base::Relogio::now() >= prazoEscrita_) return Falha(base::ErrPrazo());
    // Reserved before the copy and the post, so the next writer already counts these bytes.
    emVoo_ += tamanho;
    l.unlock();
    // Uma cópia só, direto das partes para a mensagem da fila.
    std::string m;
    m.reserve(tamanho);
    for (auto p : partes) m.append(reinterpret_cast<const char*>(p.data()), p.size());
    asio::post(strand_, [s = this->shared_from_this(), m = std::move(m), binaria]() mutable {
      s->filaEscrita_.emplace_back(std::move(m), binaria);
      // If a write is in progress, its completion handler picks this message up.
      if (!s->escrevendoAgora_) s->escreverProxima();
    });
    return {};
  }

  Status Fechar(uint16_t status, std::string_view motivo) override {
    {
      // Deixa sair o que já foi escrito antes do fechamento (por no máximo 1 s).
      std::unique_lock l(mu_);
      cv_.wait_for(l, 1s, [&] { return emVoo_ == 0 || abortado_ || erroEscrita_; });
    }
    // Shared because the close may complete after the 3 s wait below has given up, when this
    // function's frame is gone.
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    asio::post(strand_, [s = this->shared_from_this(), p, status, m = std::string(motivo)] {
      s->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(status), m), [p](boost::system::error_code ec) { p->set_value(ec); });
    });
    // With the 1 s wait above, a caller is held for about 4 s at most.
    bool terminou = f.wait_for(3s) == std::future_status::ready;
    auto ec = terminou ? f.get() : boost::system::error_code(beast::error::timeout);
    Abortar();
    // An aborted operation means this side had already closed the connection, so it isn't reported
    // as a failure.
    if (ec && ec != asio::error::operation_aborted) return Falha(erroWS(ec));
    return {};
  }

  Status Esvaziar(base::Instante prazo, std::stop_token st) override {
    // Created before mu_ is locked because a stop already requested runs the callback right here,
    // and the callback takes that lock. On return the lock is released first, so a callback
    // running in another thread can finish.
    std::stop_callback acordar(st, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    for (;;) {
      if (erroEscrita_) return Falha(*erroEscrita_);
      if (abortado_) return Falha(base::ErrFechada());
      if (emVoo_ == 0) return {};
      if (st.stop_requested()) return Falha(ErrCancelado);
      if (!esperar(l, prazo)) return Falha(base::ErrPrazo());
    }
  }

  // O que já foi enfileirado sai, depois vai o fechamento normal, sem prender quem fecha: tudo segue
  // no strand e, se não terminar em kTerminar, a conexão é abortada. Um prazo de escrita já vencido
  // aborta na hora. Uma segunda chamada (ou o destrutor) não atrapalha o fechamento em curso.
  void Terminar() override {
    {
      std::lock_guard l(mu_);
      if (fechando_ || abortado_) return;
      bool vencido = prazoEscrita_ != base::Instante{} && base::Relogio::now() >= prazoEscrita_;
      // With an expired write deadline fechando_ stays false, and the check after the block takes
      // that as the signal to abort.
      if (!vencido) fechando_ = true;
    }
    if (!fechando()) return Abortar();
    // Daqui em diante este lado não lê nem escreve mais: as chamadas pendentes falham já.
    cv_.notify_all();
    asio::post(strand_, [s = this->shared_from_this()] {
      auto limite = std::make_shared<asio::steady_timer>(s->strand_, kTerminar);
      // The handler holds the timer itself, keeping it alive while it waits. Cancelling it gives
      // an error code and no abort.
      limite->async_wait([s, limite](boost::system::error_code ec) {
        if (!ec) s->Abortar();
      });
      // Lets Abortar cancel the timer, so that it doesn't keep this object alive for the rest of
      // the 10 s.
      s->limiteFim_ = limite;
      // Earlier Escrever calls posted to the strand first, so their writes have already begun by
      // now. If one is running, escreverProxima starts the close once the queue is empty.
      if (!s->escrevendoAgora_) s->fecharNormal();
    });
  }

  bool Terminando() override {
    std::lock_guard l(mu_);
    return fechando_ && !abortado_;
  }

  // Can be called from any thread and more than once. The flag changes at once, so waiting callers
  // fail immediately, while the socket is touched only on the strand; operations pending there
  // then end with an error and release their references.
  void Abortar() override {
    {
      std::lock_guard l(mu_);
      if (abortado_) return;
      abortado_ = true;
    }
    cv_.notify_all();
    asio::post(strand_, [s = this->shared_from_this()] {
      if (s->limiteFim_) s->limiteFim_->cancel();
      boost::system::error_code ec;
      beast::get_lowest_layer(s->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      // Também desiste de uma abertura ainda em curso (resolvendo ou conectando).
      s->corte_.Cortar(beast::get_lowest_layer(s->ws_));
    });
  }

  void DefinirLimiteLeitura(size_t n) override {
    // Posted because the stream may only be touched on the strand.
    asio::post(strand_, [s = this->shared_from_this(), n] { s->ws_.read_message_max(n); });
  }
  void DefinirPrazoLeitura(base::Instante t) override {
    {
      std::lock_guard l(mu_);
      prazoLeitura_ = t;
    }
    // Wakes threads already waiting so that they measure against the new deadline; otherwise an
    // earlier one would go unnoticed until the old one passed.
    cv_.notify_all();
  }
  void DefinirPrazoEscrita(base::Instante t) override {
    {
      std::lock_guard l(mu_);
      prazoEscrita_ = t;
    }
    cv_.notify_all();
  }

 private:
  bool fechando() {
    std::lock_guard l(mu_);
    return fechando_;
  }

  // Só no strand, com a fila de escrita vazia: o fechamento normal, e depois o socket fechado.
  void fecharNormal() {
    // Both Terminar and the end of the write queue can lead here, and async_close must be
    // requested only once.
    if (fechou_) return;
    fechou_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [s = this->shared_from_this()](boost::system::error_code) { s->Abortar(); });
  }

  // Espera um aviso até o prazo; devolve false quando o prazo já venceu.
  bool esperar(std::unique_lock<std::mutex>& l, base::Instante prazo) {
    if (prazo == base::Instante{}) {
      cv_.wait(l);
      return true;
    }
    if (base::Relogio::now() >= prazo) return false;
    cv_.wait_until(l, prazo);
    return true;
  }

  void lerProximo() {
    {
      std::lock_guard l(mu_);
      // Beast allows one read at a time, which lendo_ enforces. Four queued messages pause the
      // read-ahead, so a slow consumer holds the sender back through TCP instead of filling
      // memory.
      if (lendo_ || erroLeitura_ || abortado_ || fila_.size() >= 4) return;
      lendo_ = true;
    }
    ws_.async_read(buf_, [s = this->shared_from_this()](boost::system::error_code ec, size_t) { s->aoLer(ec); });
  }

  // Só no strand.
  bool entregar(std::string_view m) {
    // The callback gets a view that is valid only during the call. It runs on the strand, so it
    // must not wait there for Ler or for space in Escrever: the handlers that would wake it need
    // the same strand.
    return entrega_.dados(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  }
  void acabarEntrega(const Erro& e) {
    // The callback is moved out and entrega_ cleared before the call, so fim is called at most
    // once and may itself start something new.
    auto fim = std::move(entrega_.fim);
    entrega_ = {};
    if (fim) fim(e);
  }

  void aoLer(boost::system::error_code ec) {
    if (entrega_.dados) {
      std::optional<Erro> erro;
      {
        std::lock_guard l(mu_);
        lendo_ = false;
        if (ec) erro = erroLeitura_ = erroWS(ec);
      }
      if (erro) return acabarEntrega(*erro);
      auto d = buf_.data();
      bool seguir = entregar(std::string_view(static_cast<const char*>(d.data()), d.size()));
      // Only after the callback returns, because its view points into this buffer.
      buf_.consume(buf_.size());
      if (!seguir) {
        entrega_ = {};
        return;
      }
      // The next read starts after the consumer has taken this message, so in direct delivery its
      // speed sets the pace instead of the queue limit.
      return lerProximo();
    }
    {
      std::lock_guard l(mu_);
      lendo_ = false;
      if (ec) {
        erroLeitura_ = erroWS(ec);
      } else {
        // Whether the message was binary is taken now, before another read changes what got_binary
        // reports.
        fila_.push_back({ws_.got_binary(), beast::buffers_to_string(buf_.data())});
        buf_.consume(buf_.size());
      }
    }
    cv_.notify_all();
    if (!ec) lerProximo();
  }

  // Só no strand: uma escrita do Beast por vez, na ordem da fila.
  void escreverProxima() {
    if (filaEscrita_.empty()) {
      escrevendoAgora_ = false;
      if (fechando()) fecharNormal();
      return;
    }
    escrevendoAgora_ = true;
    // The message stays at the front of the queue until the write completes. Appending to a deque
    // doesn't move its elements, so the buffer given to Beast remains valid while new messages
    // arrive.
    auto& [m, binaria] = filaEscrita_.front();
    // A setting of the stream, not of one write, so it is set again for each message.
    ws_.binary(binaria);
    ws_.async_write(asio::buffer(m), [s = this->shared_from_this()](boost::system::error_code ec, size_t) {
      size_t tam = s->filaEscrita_.front().first.size();
      s->filaEscrita_.pop_front();
      // The bytes of the discarded messages must also leave emVoo_: if a 10-byte write fails with
      // 20 and 30 bytes queued, 60 are subtracted. Otherwise Esvaziar and Fechar would wait for
      // bytes that will never go out.
      if (ec) {
        // O que ficou na fila não sai mais.
        for (const auto& [m, b] : s->filaEscrita_) tam += m.size();
        s->filaEscrita_.clear();
      }
      {
        std::lock_guard l(s->mu_);
        s->emVoo_ -= tam;
        // The first error is kept, since it is the one that explains those after it.
        if (ec && !s->erroEscrita_) s->erroEscrita_ = erroWS(ec);
      }
      s->cv_.notify_all();
      if (ec) {
        s->escrevendoAgora_ = false;
        // The normal close can't follow a failed write, so a Terminar in progress ends here rather
        // than at its time limit.
        if (s->fechando()) s->Abortar();
        return;
      }
      s->escreverProxima();
    });
  }

  Strand strand_;
  std::shared_ptr<ssl::context> ctx_;
  std::string chaveSessao_;  // o servidor para as sessões TLS guardadas
  // Declared after ctx_ and chaveSessao_, so it is destroyed before them: the SSL object inside
  // holds a pointer to the key.
  websocket::stream<Proximo> ws_;
  Corte corte_;  // só no strand
  beast::flat_buffer buf_;

  std::mutex muEscrita_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MensagemWS> fila_;
  bool leituraIniciada_ = false;
  bool lendo_ = false;
  std::optional<Erro> erroLeitura_;
  static constexpr size_t kEmVoo = 256 << 10;
  static constexpr auto kTerminar = 10s;
  size_t emVoo_ = 0;  // bytes postos na fila e ainda não escritos
  std::optional<Erro> erroEscrita_;
  std::deque<std::pair<std::string, bool>> filaEscrita_;  // só no strand
  bool escrevendoAgora_ = false;                           // só no strand
  bool fechou_ = false;                                    // só no strand: async_close já pedido
  std::shared_ptr<asio::steady_timer> limiteFim_;          // só no strand
  base::Conexao::Entrega entrega_;                         // só no strand: a entrega direta, se pedida
  bool abortado_ = false;
  bool fechando_ = false;  // Terminar começou
  base::Instante prazoLeitura_{};
  base::Instante prazoEscrita_{};
};

}  // namespace

// Ownership is shared with the handlers still pending, so destroying this object doesn't pull the
// connection from under them.
ConexaoWS::ConexaoWS(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConexaoWS::~ConexaoWS() {
  // Um fechamento normal em curso termina sozinho (e aborta no fim, ou no limite dele).
  if (!impl_->Terminando()) impl_->Abortar();
}
Resultado<MensagemWS> ConexaoWS::Ler() { return impl_->Ler(); }
void ConexaoWS::Entregar(std::string antes, base::Conexao::Entrega e) { impl_->Entregar(std::move(antes), std::move(e)); }
Status ConexaoWS::Escrever(std::span<const uint8_t> d, bool binaria) {
  std::span<const uint8_t> partes[1] = {d};
  return impl_->Escrever(partes, binaria, false);
}
Status ConexaoWS::EscreverPartes(std::span<const std::span<const uint8_t>> partes, bool binaria, bool semEsperar) {
  return impl_->Escrever(partes, binaria, semEsperar);
}
Status ConexaoWS::EscreverTexto(std::string_view t) {
  return Escrever(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()), false);
}
Status ConexaoWS::Fechar(uint16_t status, std::string_view motivo) { return impl_->Fechar(status, motivo); }
Status ConexaoWS::Esvaziar(base::Instante prazo, std::stop_token st) { return impl_->Esvaziar(prazo, st); }
void ConexaoWS::Terminar() { impl_->Terminar(); }
void ConexaoWS::Abortar() { impl_->Abortar(); }
void ConexaoWS::DefinirLimiteLeitura(size_t n) { impl_->DefinirLimiteLeitura(n); }
void ConexaoWS::DefinirPrazoLeitura(base::Instante t) { impl_->DefinirPrazoLeitura(t); }
void ConexaoWS::DefinirPrazoEscrita(base::Instante t) { impl_->DefinirPrazoEscrita(t); }
std::string ConexaoWS::EnderecoLocal() const { return impl_->local; }
std::string ConexaoWS::EnderecoRemoto() const { return impl_->remoto; }

// ---------------------------------------------------------------- HTTP

namespace {

// Filled by position in Post, Get and GetEmPartes, so the order of the fields matters. The two
// callbacks are borrowed and go together: porParte selects streaming, which then also calls
// aoStatus.
struct Pedido {
  http::verb metodo;
  std::string corpo, tipo;
  Cabecalhos extra;
  size_t limiteCorpo = 8 << 20;
  const std::function<Status(int)>* aoStatus = nullptr;
  const std::function<Status(std::span<const uint8_t>)>* porParte = nullptr;
};

// Sends one request and reads its response on a stream that is already connected, plain or TLS.
template <class Fluxo>
asio::awaitable<RespostaHTTP> trocar(Fluxo& s, const Url& u, const Pedido& p) {
  http::request<http::string_body> req{p.metodo, u.alvo, 11};
  req.set(http::field::host, u.hostCabecalho());
  if (!p.tipo.empty()) req.set(http::field::content_type, p.tipo);
  // set replaces a field of the same name, so an extra header overrides the Host or Content-Type
  // set above.
  for (const auto& [k, v] : p.extra) req.set(k, v);
  req.body() = p.corpo;
  // Derives the length header from the body, so it must come after the body is in place.
  req.prepare_payload();
  co_await http::async_write(s, req, asio::use_awaitable);
  beast::flat_buffer b;
  RespostaHTTP r;
  if (!p.porParte) {
    http::response_parser<http::string_body> parser;
    // A response longer than this ends the read with an error instead of returning a truncated
    // body.
    parser.body_limit(p.limiteCorpo);
    co_await http::async_read(s, b, parser, asio::use_awaitable);
    r.status = parser.get().result_int();
    r.corpo = std::move(parser.get().body());
    co_return r;
  }
  http::response_parser<http::buffer_body> parser;
  // No size limit, because the body isn't kept in memory: one 64 KiB block is reused for all of
  // it.
  parser.body_limit(boost::none);
  co_await http::async_read_header(s, b, parser, asio::use_awaitable);
  r.status = parser.get().result_int();
  // Runs before any of the body is read, so the caller can refuse a status without receiving its
  // content.
  if (auto st = (*p.aoStatus)(r.status); !st) throw FalhaTexto(st.error().Texto());
  std::vector<uint8_t> parte(64 << 10);
  while (!parser.is_done()) {
    parser.get().body().data = parte.data();
    parser.get().body().size = parte.size();
    boost::system::error_code ec;
    co_await http::async_read(s, b, parser, asio::redirect_error(asio::use_awaitable, ec));
    // Means the block is full and not that the transfer failed; the loop supplies it again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    // The parser leaves the unused space in size: 1536 left of 65536 means 64000 bytes were
    // received.
    size_t recebido = parte.size() - parser.get().body().size;
    if (recebido > 0) {
      if (auto st = (*p.porParte)(std::span(parte.data(), recebido)); !st) throw FalhaTexto(st.error().Texto());
    }
  }
  co_return r;
}

}  // namespace

Cliente::Cliente(std::chrono::nanoseconds limite, std::string fixado) : limite_(limite) {
  // Trims blanks and lowercases, as bytesDoFixado takes only lowercase digits: "  AB12\n" becomes
  // "ab12". Text made only of blanks leaves fixado_ untouched.
  auto ini = fixado.find_first_not_of(" \t\r\n\f\v");
  if (ini != std::string::npos) {
    fixado = fixado.substr(ini, fixado.find_last_not_of(" \t\r\n\f\v") - ini + 1);
    std::transform(fixado.begin(), fixado.end(), fixado.begin(), ::tolower);
    fixado_ = fixado;
  }
}

namespace {

// Runs one whole request and blocks the calling thread until it ends. All handlers run inside
// ioc.run() on this thread, so the local variables captured by reference outlive them and need no
// lock.
Resultado<RespostaHTTP> requisitar(const std::string& url, const Pedido& p, std::chrono::nanoseconds limite,
                                   const std::string& fixadoHex, std::stop_token parada) {
  auto u = lerUrl(url);
  if (!u) return Falha(u.error());
  bool fixado = !fixadoHex.empty();
  // Com fixação, nada sem criptografia sai desta máquina.
  if (fixado && u->esquema != "https") return Falha(ErrSemCriptografia);
  if (u->esquema != "https" && u->esquema != "http") return Falha("esquema não suportado em " + base::Aspas(url));
  std::vector<uint8_t> bytesFixado = bytesDoFixado(fixadoHex);
  // A zero or negative limit means no deadline.
  base::Instante prazo = limite.count() > 0 ? base::Relogio::now() + limite : base::Instante{};

  asio::io_context ioc;
  std::optional<Resultado<RespostaHTTP>> saida;
  auto ctx = contextoTLS(fixado);
  auto fim = [&](std::exception_ptr e, RespostaHTTP r) {
    if (e) saida = Falha(erroDeExcecao(e));
    else saida = std::move(r);
  };
  Corte corte;
  // O pedido de parada corta a conexão na tarefa dela; a corrotina termina com erro logo em seguida.
  auto cortarNoIoc = [&](beast::tcp_stream& baixo) {
    // The stop may come from another thread, so it only posts the cut. If it was requested
    // beforehand, the cut is posted before the coroutine starts, and conectar gives up at its
    // first check.
    return std::stop_callback(parada, [&] { asio::post(ioc, [&] { corte.Cortar(baixo); }); });
  };
  if (u->esquema == "https") {
    beast::ssl_stream<beast::tcp_stream> s(ioc, *ctx);
    // Declared after the stream so that it is unregistered before the stream is destroyed.
    auto cb = cortarNoIoc(beast::get_lowest_layer(s));
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<RespostaHTTP> {
          co_await conectar(beast::get_lowest_layer(s), *u, prazo, corte);
          co_await apertoTLS(s, *u, fixado ? &bytesFixado : nullptr);
          co_return co_await trocar(s, *u, p);
        },
        fim);
    ioc.run();
  } else {
    beast::tcp_stream s(ioc);
    auto cb = cortarNoIoc(s);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<RespostaHTTP> {
          co_await conectar(s, *u, prazo, corte);
          co_return co_await trocar(s, *u, p);
        },
        fim);
    ioc.run();
  }
  // A cut takes precedence over whatever the coroutine ended with, so the caller sees cancellation
  // and not a socket error.
  if (corte.cortado) return Falha(ErrCancelado);
  return std::move(*saida);
}

}  // namespace

Resultado<RespostaHTTP> Cliente::Post(const std::string& url, std::string corpo, const std::string& tipo,
                                      const Cabecalhos& extra) const {
  Pedido p{http::verb::post, std::move(corpo), tipo, extra};
  return requisitar(url, p, limite_, fixado_, parada_);
}

Resultado<RespostaHTTP> Cliente::Get(const std::string& url, size_t limiteCorpo) const {
  Pedido p{http::verb::get, "", "", {}, limiteCorpo};
  return requisitar(url, p, limite_, fixado_, parada_);
}

Status Cliente::GetEmPartes(const std::string& url, const std::function<Status(int)>& aoStatus,
                            const std::function<Status(std::span<const uint8_t>)>& porParte) const {
  // The body limit of 0 has no effect here, because the streaming branch of trocar removes the
  // limit.
  Pedido p{http::verb::get, "", "", {}, 0, &aoStatus, &porParte};
  auto r = requisitar(url, p, limite_, fixado_, parada_);
  if (!r) return Falha(r.error());
  return {};
}

// Opens the connection on the shared pool and blocks until it is ready, has failed or is
// cancelled. With a pin, unencrypted schemes are refused before anything is sent.
Resultado<std::unique_ptr<ConexaoWS>> Cliente::DiscarWS(const std::string& url, std::chrono::nanoseconds limiteAbertura,
                                                        std::stop_token parada) const {
  auto u = lerUrl(url);
  if (!u) return Falha(u.error());
  bool fixado = !fixado_.empty();
  if (fixado && u->esquema != "wss" && u->esquema != "https") return Falha(ErrSemCriptografia);
  std::vector<uint8_t> bytesFixado = bytesDoFixado(fixado_);
  auto limite = limiteAbertura;
  // The smaller positive limit wins: 10 s here with limite_ at 30 s gives 10 s, 0 here gives 30 s,
  // and neither set means no deadline.
  if (limite_.count() > 0 && (limite.count() <= 0 || limite_ < limite)) limite = limite_;
  base::Instante prazo = limite.count() > 0 ? base::Relogio::now() + limite : base::Instante{};
  // The pool has two threads, and the strand keeps the handlers of one connection from running at
  // the same time.
  auto strand = asio::make_strand(contextoIO());

  // Generic because the TLS and plain implementations are different types.
  auto abrir = [&](auto impl) -> Resultado<std::unique_ptr<ConexaoWS>> {
    auto fut = asio::co_spawn(strand, impl->abrirSemExcecao(*u, fixado ? &bytesFixado : nullptr, prazo),
                              asio::use_future);
    std::optional<Erro> erro;
    {
      // Parada: a abertura é cortada e o future volta logo, com erro.
      std::stop_callback cb(parada, [&] { impl->Abortar(); });
      erro = fut.get();
    }
    // A stop that arrives just as the opening succeeds still counts as a cancellation, and the new
    // connection is aborted.
    if (parada.stop_requested()) erro = Erro(ErrCancelado);
    if (erro) {
      impl->Abortar();
      return Falha(*erro);
    }
    return std::make_unique<ConexaoWS>(impl);
  };
  if (u->seguro())
    return abrir(std::make_shared<ImplWS<beast::ssl_stream<beast::tcp_stream>>>(strand, contextoTLS(fixado, true)));
  return abrir(std::make_shared<ImplWS<beast::tcp_stream>>(strand, nullptr));
}

int SessoesTLSRetomadas() { return SessoesTLS::Todas().retomadas.load(); }

Cliente clienteHTTP(std::chrono::nanoseconds limite) { return Cliente(limite, build::DigestoFixado); }
Cliente ClienteHTTP(std::chrono::nanoseconds limite) { return clienteHTTP(limite); }

std::string BaseHTTP(std::string servidor) {
  if (servidor.size() > 2 && servidor.ends_with("/ws")) servidor.resize(servidor.size() - 3);
  if (auto p = servidor.find("wss://"); p != std::string::npos) servidor.replace(p, 6, "https://");
  if (auto p = servidor.find("ws://"); p != std::string::npos) servidor.replace(p, 5, "http://");
  return servidor;
}

// ---------------------------------------------------------------- envoltórios

Status ConexaoControle::Enviar(const protocolo::Mensagem& m) {
  // One text message per protocol message, with a newline at the end.
  return ws_->EscreverTexto(protocolo::Codificar(m) + "\n");
}

Resultado<protocolo::Mensagem> ConexaoControle::Receber() {
  auto msg = ws_->Ler();
  if (!msg) return Falha(msg.error());
  auto m = protocolo::DecodificarMensagem(msg->dados);
  if (!m) {
    // 1007 is the WebSocket code for data that doesn't fit the message type. Fechar also aborts
    // the connection, so nothing can be received after a message that failed to decode.
    ws_->Fechar(1007, "mensagem invalida");
    return Falha(m.error());
  }
  return m;
}

// Turns messages into a byte stream: a 10-byte message read with a 4-byte buffer comes out as 4, 4
// and 2. The loop skips empty messages, so that they don't look like a read of zero bytes. resto_
// and pos_ have no lock, so there must be one reader at a time.
Resultado<size_t> ConexaoTunel::Read(std::span<uint8_t> buf) {
  while (pos_ >= resto_.size()) {
    auto m = ws_->Ler();
    if (!m) return Falha(m.error());
    resto_ = std::move(m->dados);
    pos_ = 0;
  }
  size_t n = std::min(buf.size(), resto_.size() - pos_);
  std::memcpy(buf.data(), resto_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool ConexaoTunel::Entregar(Entrega e) {
  // The unread tail of the last message goes first, so switching from Read to direct delivery
  // loses no bytes.
  std::string antes = pos_ < resto_.size() ? resto_.substr(pos_) : std::string();
  resto_.clear();
  pos_ = 0;
  ws_->Entregar(std::move(antes), std::move(e));
  return true;
}

// Success means the whole buffer was queued, not that it was sent; a later write failure shows up
// in a following call.
Resultado<size_t> ConexaoTunel::Write(std::span<const uint8_t> buf) {
  std::lock_guard l(muEscrita_);
  if (auto s = ws_->Escrever(buf, true); !s) return Falha(s.error());
  return buf.size();
}

Resultado<size_t> ConexaoTunel::WriteV(std::span<const std::span<const uint8_t>> partes) {
  size_t n = 0;
  // The parts travel as one message, and the total size is what the caller gets back.
  for (auto p : partes) n += p.size();
  std::lock_guard l(muEscrita_);
  if (auto s = ws_->EscreverPartes(partes, true, false); !s) return Falha(s.error());
  return n;
}

Resultado<size_t> ConexaoTunel::WriteVSemEsperar(std::span<const std::span<const uint8_t>> partes) {
  size_t n = 0;
  for (auto p : partes) n += p.size();
  // A writer waiting for space in Write or WriteV holds this lock, so the attempt fails at once.
  // On ErrOcupada nothing was queued, and the same parts can be offered again.
  std::unique_lock l(muEscrita_, std::try_to_lock);
  if (!l) return Falha(base::ErrOcupada());
  if (auto s = ws_->EscreverPartes(partes, true, true); !s) return Falha(s.error());
  return n;
}

Status ConexaoTunel::Close() {
  // Um quadroFim ainda na fila atrás dos dados chega ao outro lado antes do fechamento.
  ws_->Terminar();
  return {};
}

// Applies to calls already waiting as well as to later ones, and a default-constructed time
// removes the limit. An expired write deadline also makes Close abort instead of sending what is
// queued.
Status ConexaoTunel::SetDeadline(base::Instante t) {
  ws_->DefinirPrazoLeitura(t);
  ws_->DefinirPrazoEscrita(t);
  return {};
}
Status ConexaoTunel::SetReadDeadline(base::Instante t) {
  ws_->DefinirPrazoLeitura(t);
  return {};
}
Status ConexaoTunel::SetWriteDeadline(base::Instante t) {
  ws_->DefinirPrazoEscrita(t);
  return {};
}

}  // namespace kelvara::agente
