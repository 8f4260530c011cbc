// O TLS das conexões aceitas (e das ligações entre nós) com o OpenSSL direto no socket.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

namespace kelvara::servidor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;


// O TLS das conexões aceitas, com o OpenSSL lendo e escrevendo direto no descritor. A ssl::stream da asio
// guarda por conexão dois buffers de 17 KiB e um par de BIOs com mais dois, e copia cada byte entre eles:
// numa conexão de controle parada, isso era a maior parte da memória. Aqui, com SSL_MODE_RELEASE_BUFFERS,
// a conexão parada não segura buffer nenhum. Como um socket: uma leitura e uma escrita pendentes ao mesmo
// tempo, tudo na strand da conexão.
class SocketTLS {
  struct Estado {
    explicit Estado(tcp::socket s) : sock(std::move(s)), prazo(sock.get_executor()) {}
    ~Estado() {
      if (ssl) SSL_free(ssl);
    }
    tcp::socket sock;
    asio::steady_timer prazo;
    uint64_t epoca = 0;  // muda a cada novo prazo: um aviso de um prazo antigo não vale
    bool expirou = false;
    SSL* ssl = nullptr;
  };

 public:
  using executor_type = tcp::socket::executor_type;

  SocketTLS(tcp::socket s, ssl::context& ctx) : e_(std::make_shared<Estado>(std::move(s))) {
    e_->ssl = SSL_new(ctx.native_handle());
    boost::system::error_code ec;
    e_->sock.non_blocking(true, ec);
    if (e_->ssl) {
      SSL_set_fd(e_->ssl, static_cast<int>(e_->sock.native_handle()));
      SSL_set_mode(e_->ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }

  executor_type get_executor() { return e_->sock.get_executor(); }
  tcp::socket& socket() { return e_->sock; }
  SSL* native_handle() { return e_->ssl; }

  // Como no tcp_stream: o prazo vale para o que está pendente e para o que vier; vencido, o socket é
  // fechado e as operações terminam com beast::error::timeout.
  void expires_after(std::chrono::steady_clock::duration d) {
    auto epoca = ++e_->epoca;
    e_->expirou = false;
    e_->prazo.expires_after(d);
    e_->prazo.async_wait([w = std::weak_ptr<Estado>(e_), epoca](boost::system::error_code ec) {
      auto e = w.lock();
      if (ec || !e || e->epoca != epoca) return;
      e->expirou = true;
      boost::system::error_code x;
      e->sock.close(x);
    });
  }
  void expires_never() {
    ++e_->epoca;
    e_->expirou = false;
    e_->prazo.cancel();
  }

  template <class Token>
  auto async_handshake(ssl::stream_base::handshake_type tipo, Token&& token) {
    return operar(std::forward<Token>(token), [tipo](SSL* s) { return tipo == ssl::stream_base::server ? SSL_accept(s) : SSL_connect(s); });
  }
  // Manda o close_notify e espera o do outro lado (como a ssl::stream): fechar o socket antes faria o
  // kernel responder com RST ao close_notify dele, e o outro lado veria uma queda em vez do fim.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return operar(std::forward<Token>(token), [](SSL* s) {
      int r = SSL_shutdown(s);
      if (r == 0) r = SSL_shutdown(s);
      return r;
    });
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    asio::mutable_buffer b;
    for (asio::mutable_buffer x : beast::buffers_range_ref(bufs))
      if (x.size()) {
        b = x;
        break;
      }
    return operar(std::forward<Token>(token), [b](SSL* s) {
      if (b.size() == 0) return 0;
      return SSL_read(s, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT_MAX)));
    }, b.size() == 0);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    // Cabeçalho e carga de um quadro num registro TLS só: juntos quando vêm em partes (até 64 KiB).
    size_t total = beast::buffer_bytes(bufs);
    asio::const_buffer b;
    for (asio::const_buffer x : beast::buffers_range_ref(bufs))
      if (x.size()) {
        b = x;
        break;
      }
    std::shared_ptr<std::vector<char>> junto;
    if (b.size() < total && total <= (64u << 10)) {
      junto = std::make_shared<std::vector<char>>(total);
      asio::buffer_copy(asio::buffer(*junto), bufs);
      b = asio::buffer(*junto);
    }
    return operar(std::forward<Token>(token), [b, junto](SSL* s) {
      if (b.size() == 0) return 0;
      return SSL_write(s, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT_MAX)));
    }, b.size() == 0);
  }

  // Completa quando há o que ler: bytes já decifrados ou lidos à frente pelo OpenSSL, ou o socket pronto.
  // Quem repassa espera aqui sem buffer nenhum e só pega um quando algo chegou.
  template <class Token>
  auto async_esperar_leitura(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        [e = e_, passo = 0](auto& self, boost::system::error_code ec = {}) mutable {
          if (passo++ == 0) {
            if (e->ssl && SSL_has_pending(e->ssl)) return asio::post(e->sock.get_executor(), std::move(self));
            return e->sock.async_wait(tcp::socket::wait_read, std::move(self));
          }
          if (e->expirou) return self.complete(beast::error::timeout);
          self.complete(ec);
        },
        token, e_->sock);
  }

  friend void beast_close_socket(SocketTLS& s) {
    boost::system::error_code ec;
    s.socket().close(ec);
  }

 private:
  // Repete `passo` (uma chamada do OpenSSL) até ela andar, esperando o socket quando o OpenSSL pede.
  // Nunca completa dentro da iniciação (a primeira tentativa já vai pela fila da strand).
  template <class Token, class Passo>
  auto operar(Token&& token, Passo passo, bool vazio = false) {
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [e = e_, passo = std::move(passo), vazio, inicio = true](auto& self, boost::system::error_code ec = {}) mutable {
          if (inicio) {
            inicio = false;
            return asio::post(e->sock.get_executor(), std::move(self));
          }
          if (e->expirou) return self.complete(beast::error::timeout, 0);
          if (ec) return self.complete(ec, 0);
          if (vazio) return self.complete({}, 0);
          if (!e->ssl || !e->sock.is_open()) return self.complete(asio::error::bad_descriptor, 0);
          ERR_clear_error();
          int r = passo(e->ssl);
          int erroSistema = errno;
          if (r > 0) return self.complete({}, static_cast<size_t>(r));
          int err = SSL_get_error(e->ssl, r);
          if (err == SSL_ERROR_WANT_READ) return e->sock.async_wait(tcp::socket::wait_read, std::move(self));
          if (err == SSL_ERROR_WANT_WRITE) return e->sock.async_wait(tcp::socket::wait_write, std::move(self));
          if (err == SSL_ERROR_ZERO_RETURN) return self.complete(asio::error::eof, 0);
          unsigned long fila = ERR_get_error();
          if (err == SSL_ERROR_SYSCALL && fila == 0)
            return self.complete(erroSistema ? boost::system::error_code(erroSistema, boost::system::system_category())
                                             : boost::system::error_code(asio::error::eof),
                                 0);
          ERR_clear_error();
          return self.complete(boost::system::error_code(static_cast<int>(fila), asio::error::get_ssl_category()), 0);
        },
        token, e_->sock);
  }

  std::shared_ptr<Estado> e_;
};

// O fechamento do WebSocket sobre o SocketTLS: o close_notify e o fim do envio.
template <class Handler>
void async_teardown(beast::role_type, SocketTLS& s, Handler&& h) {
  s.async_shutdown([&s, h = std::forward<Handler>(h)](boost::system::error_code, size_t) mutable {
    boost::system::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::move(h)(boost::system::error_code{});
  });
}

}  // namespace kelvara::servidor
