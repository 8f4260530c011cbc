// Casca de navegador: a página e a ponte (HTTP + WebSocket) em 127.0.0.1, numa porta livre, abertas
// numa janela de aplicativo do navegador. Só atende quem traz o segredo desta execução no caminho e
// vem do próprio endereço (Host e Origin conferidos), para que nenhum site nem outro usuário da
// máquina chegue aos métodos do programa.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#include <shellapi.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "agente/config.h"
#include "base/aleatorio.h"
#include "base/log.h"
#include "base/tarefas.h"
#include "janela/janela.h"
#include "janela/pagina.h"

namespace kelvara::janela {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tempo para a página voltar depois de recarregar antes que o programa feche.
constexpr auto kGraca = 4s;

// Comparação sem atalho, para o tempo da resposta não revelar o segredo.
bool iguaisSemAtalho(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the byte loop runs for a fixed number of steps.
  // Caminho passes a slice cut to the length of the token, which keeps its calls in the loop.
  // Differences accumulate in d: 'a' ^ 'b' is 3, and no later byte can clear those bits.
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); i++) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

class Navegador;

// Uma página conectada pela ponte.
class Ponte : public std::enable_shared_from_this<Ponte> {
 public:
  Ponte(Navegador& n, tcp::socket s) : nav_(n), ws_(std::move(s)) {}
  void Aceitar(http::request<http::string_body> req);
  // Na tarefa do io_context.
  void Mandar(std::string texto);
  // Drops the TCP socket without a WebSocket closing handshake. It touches ws_, so it belongs on
  // the io_context thread like Mandar.
  void Fechar() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  void ler();
  void escrever();
  Navegador& nav_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  // The front element is the message being written, and the write buffer points into it, so it may
  // only be popped once that write completes. Appending to a deque leaves references to its
  // elements valid, so Mandar can queue more meanwhile.
  std::deque<std::string> fila_;
  bool aberta_ = false;
};

// Uma conexão HTTP: serve os arquivos ou passa para a ponte.
class ConexaoHttp : public std::enable_shared_from_this<ConexaoHttp> {
 public:
  ConexaoHttp(Navegador& n, tcp::socket s) : nav_(n), s_(std::move(s)) {}
  void Ler();

 private:
  void tratar();
  void responder(http::status st, std::string_view tipo, std::string corpo);
  Navegador& nav_;
  tcp::socket s_;
  beast::flat_buffer buf_;
  // A parser handles a single message, so Ler builds a new one in place for each request on a
  // kept-alive connection.
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> resp_;
};

class Navegador final : public Janela {
 public:
  explicit Navegador(Opcoes o) : o_(std::move(o)), acc_(io_) {}
  // After a complete Rodar the thread is already joined, and after an early failure it was never
  // started; joinable() covers both cases.
  ~Navegador() override {
    io_.stop();
    if (io_t_.joinable()) io_t_.join();
  }

  base::Status Rodar() override;
  // The event name is escaped here, but json is spliced in verbatim and must already be valid
  // JSON: Emitir("x", "[1]") sends {"evento":"x","dados":[1]}. Posting to io_ is what allows calls
  // from other threads, because pontes_ has no lock.
  void Emitir(const std::string& evento, const std::string& json) override {
    std::string msg = R"({"evento":)" + nlohmann::json(evento).dump() + R"(,"dados":)" + json + "}";
    asio::post(io_, [this, msg = std::move(msg)] {
      for (auto& p : pontes_) p->Mandar(msg);
    });
  }
  void DefinirTitulo(const std::string& t) override {
    std::string msg = R"({"titulo":)" + nlohmann::json(t).dump() + "}";
    asio::post(io_, [this, msg = std::move(msg)] {
      // The complete message is kept, not just the title, so that Entrou can replay it to a page
      // that connects later.
      titulo_ = msg;
      for (auto& p : pontes_) p->Mandar(msg);
    });
  }
  void Sair() override {
    // Only raises the flag and wakes Rodar, so it returns before the shutdown has happened. A call
    // made before Rodar reaches its loop is not lost, since the flag is tested before any wait.
    std::lock_guard l(mu_);
    sair_ = true;
    cv_.notify_all();
  }
  void Trazer() override {
    asio::post(io_, [this] {
      if (pontes_.empty()) abrirNavegador();
      else
        for (auto& p : pontes_) p->Mandar(R"({"focar":true})");
    });
  }

  // Conferências de cada pedido.
  bool HostCerto(std::string_view host) const { return host == host_; }
  bool OrigemCerta(std::string_view origem) const { return origem == origem_; }
  // Nome do arquivo pedido depois de "/<segredo>/"; nulo quando o segredo não confere.
  std::optional<std::string> Caminho(std::string_view alvo) const {
    // With the token "ab", "/ab/app.js?v=1" loses its query, passes the minimum length of 4,
    // matches "ab" at position 1 and '/' at position 3, and yields "app.js". "/ab/" yields an
    // empty name, which ArquivoDaPagina turns into index.html. The length test must come first
    // because the indexing below relies on it.
    if (auto q = alvo.find('?'); q != std::string_view::npos) alvo = alvo.substr(0, q);
    if (alvo.size() < token_.size() + 2 || alvo[0] != '/') return std::nullopt;
    if (!iguaisSemAtalho(alvo.substr(1, token_.size()), token_) || alvo[token_.size() + 1] != '/')
      return std::nullopt;
    return std::string(alvo.substr(token_.size() + 2));
  }

  // Called from the handshake handler after aberta_ is set; otherwise Mandar would discard the
  // title. pontes_ and titulo_ belong to the io_context thread, so mu_ is taken only for the
  // counters that Rodar waits on.
  void Entrou(std::shared_ptr<Ponte> p) {
    pontes_.insert(p);
    if (!titulo_.empty()) p->Mandar(titulo_);
    if (!abrir_.empty()) {
      std::error_code ec;
      fs::remove(fs::u8path(abrir_), ec);  // o endereço com o segredo não fica no disco mais que o necessário
    }
    std::lock_guard l(mu_);
    conectadas_++;
    jaConectou_ = true;
    mudancas_++;
    cv_.notify_all();
  }
  void Saiu(const std::shared_ptr<Ponte>& p) {
    // A bridge that is no longer in the set changes nothing, so a departure cannot be counted
    // twice and conectadas_ stays in step with the set.
    if (!pontes_.erase(p)) return;
    std::lock_guard l(mu_);
    conectadas_--;
    mudancas_++;
    cv_.notify_all();
  }
  // Um pedido da página: roda o método numa tarefa e devolve a resposta pela ponte.
  void Chamar(std::weak_ptr<Ponte> p, nlohmann::json id, std::string metodo, std::string args) {
    // The weak pointer lets a page disappear while its method runs; the reply is then dropped. A
    // successful result is inserted as raw JSON, while error text is quoted: id 7 with result true
    // becomes {"id":7,"resultado":true}. The reply is posted back because Mandar must run on the
    // io_context thread.
    chamadas_.Iniciar([this, p, id = std::move(id), metodo = std::move(metodo), args = std::move(args)](std::stop_token) {
      auto r = o_.chamar ? o_.chamar(metodo, args) : base::Resultado<std::string>(base::Falha("sem métodos"));
      std::string msg = R"({"id":)" + id.dump() + (r ? R"(,"resultado":)" + *r : R"(,"erro":)" + nlohmann::json(r.error().Texto()).dump()) + "}";
      asio::post(io_, [p, msg = std::move(msg)] {
        if (auto s = p.lock()) s->Mandar(msg);
      });
    });
  }

 private:
  void aceitar() {
    // One accept is pending at a time and its handler starts the next. Closing the acceptor
    // reports operation_aborted, which ends the chain; other errors only skip that connection. The
    // new connection has no owner besides the handlers that capture it.
    acc_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
      } else {
        std::make_shared<ConexaoHttp>(*this, std::move(s))->Ler();
      }
      aceitar();
    });
  }
  void abrirNavegador();
  base::Status gravarEndereco();

  Opcoes o_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread io_t_;
  std::string token_, host_, origem_, url_;
  std::string abrir_;  // arquivo local que leva o navegador ao endereço
  std::set<std::shared_ptr<Ponte>> pontes_;  // só na tarefa do io_context
  std::string titulo_;                        // idem
  base::GrupoTarefas chamadas_;

  // Guards the four fields below, which are shared between Rodar's thread, the io_context thread
  // and callers of Sair.
  std::mutex mu_;
  std::condition_variable cv_;
  bool sair_ = false;
  bool jaConectou_ = false;
  int conectadas_ = 0;
  // Grows on each arrival and departure. Waiters compare it with a snapshot, so they notice a page
  // leaving and returning even when conectadas_ ends at the same value.
  uint64_t mudancas_ = 0;
};

void ConexaoHttp::Ler() {
  // buf_ survives between requests because a read may already have taken bytes of the next one.
  // The limits are 64 KiB of body and 16 KiB of headers; passing either is a read error, and the
  // connection is released without a reply.
  parser_.emplace();
  parser_->body_limit(64 * 1024);
  parser_->header_limit(16 * 1024);
  http::async_read(s_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return;
    self->tratar();
  });
}

void ConexaoHttp::responder(http::status st, std::string_view tipo, std::string corpo) {
  resp_ = std::make_shared<http::response<http::string_body>>(st, 11);
  resp_->set(http::field::content_type, tipo);
  resp_->set(http::field::cache_control, "no-store");
  resp_->set("X-Content-Type-Options", "nosniff");
  resp_->set("Referrer-Policy", "no-referrer");
  resp_->set("X-Frame-Options", "DENY");
  resp_->set("Content-Security-Policy",
             "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
             "script-src 'self'; frame-ancestors 'none'");
  resp_->body() = std::move(corpo);
  // Only a 200 reply can keep the connection open, so every refusal ends it. prepare_payload must
  // follow the body assignment because it derives the length header from the body.
  resp_->keep_alive(parser_->get().keep_alive() && st == http::status::ok);
  resp_->prepare_payload();
  // The write refers to *resp_ until it completes, which is why the response is a member rather
  // than a local.
  http::async_write(s_, *resp_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec || !self->resp_->keep_alive()) {
      beast::error_code e2;
      self->s_.shutdown(tcp::socket::shutdown_both, e2);
      self->s_.close(e2);
      return;
    }
    self->Ler();
  });
}

void ConexaoHttp::tratar() {
  auto& req = parser_->get();
  // Host de outro nome (religação de DNS) ou Origin de outro site: recusado antes de tudo.
  if (!nav_.HostCerto(req[http::field::host])) return responder(http::status::forbidden, "text/plain", "proibido");
  // A missing Origin is accepted for ordinary requests, since browsers omit it when navigating to
  // a page; one that is present must match.
  auto origem = req.find(http::field::origin);
  if (origem != req.end() && !nav_.OrigemCerta(origem->value()))
    return responder(http::status::forbidden, "text/plain", "proibido");
  auto nome = nav_.Caminho(req.target());
  if (!nome) return responder(http::status::forbidden, "text/plain", "proibido");
  if (websocket::is_upgrade(req)) {
    // A ponte exige a Origin da própria página.
    if (origem == req.end() || *nome != "ponte") return responder(http::status::forbidden, "text/plain", "proibido");
    // The socket moves into the bridge, so this object must not use s_ again. Returning without
    // another read lets it be destroyed.
    auto p = std::make_shared<Ponte>(nav_, std::move(s_));
    p->Aceitar(parser_->release());
    return;
  }
  if (req.method() != http::verb::get) return responder(http::status::method_not_allowed, "text/plain", "método não permitido");
  auto arq = ArquivoDaPagina(*nome);
  if (!arq) return responder(http::status::not_found, "text/plain", "não encontrado");
  responder(http::status::ok, arq->tipo, std::string(arq->dados));
}

void Ponte::Aceitar(http::request<http::string_body> req) {
  ws_.read_message_max(1 << 20);
  // Só o aperto de mão tem prazo: a página pode ficar parada o tempo que o usuário quiser.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  // Until this handler succeeds the bridge is in no set and is kept alive only by the captured
  // pointer; a failed handshake therefore never reaches Saiu.
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->aberta_ = true;
    self->nav_.Entrou(self);
    self->ler();
  });
}

void Ponte::ler() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
    // A normal close by the page arrives here as an error too, so this is the single exit for a
    // connected bridge.
    if (ec) {
      self->aberta_ = false;
      self->nav_.Saiu(self);
      return;
    }
    std::string texto = beast::buffers_to_string(self->buf_.data());
    // Reads append to the buffer, so without this the next message would be parsed glued to the
    // previous one.
    self->buf_.consume(self->buf_.size());
    // With exceptions disabled, bad JSON gives a discarded value that fails is_object(). Such
    // messages, and those without an id or a string metodo, get no reply, but reading goes on.
    // {"id":3,"metodo":"x"} calls Chamar with "[]" as arguments.
    auto j = nlohmann::json::parse(texto, nullptr, false);
    if (j.is_object() && j.contains("id") && j["metodo"].is_string()) {
      auto args = j.contains("args") ? j["args"] : nlohmann::json::array();
      self->nav_.Chamar(self, j["id"], j["metodo"].get<std::string>(), args.dump());
    }
    self->ler();
  });
}

void Ponte::Mandar(std::string texto) {
  if (!aberta_) return;
  fila_.push_back(std::move(texto));
  // A size of 1 means nothing was in flight. With more queued, the completion handler in escrever
  // sends the next, which preserves order and keeps to the one pending write that a stream allows.
  if (fila_.size() == 1) escrever();
}

void Ponte::escrever() {
  ws_.text(true);
  ws_.async_write(asio::buffer(fila_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->fila_.clear();
      return;
    }
    self->fila_.pop_front();
    if (!self->fila_.empty()) self->escrever();
  });
}

base::Status Navegador::gravarEndereco() {
  if (o_.arquivoEndereco.empty()) return {};
  const char* destino = o_.arquivoEndereco.c_str();
  // Escrito inteiro num temporário e renomeado: quem lê nunca vê meio endereço.
  std::string tmp = std::string(destino) + ".tmp";
#ifndef _WIN32
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Falha("não foi possível gravar o endereço da página em " + tmp);
  // The mode given to open applies only when the file is created; this also narrows a leftover
  // file that had wider permissions.
  fchmod(fd, 0600);
  bool ok = write(fd, url_.data(), url_.size()) == static_cast<ssize_t>(url_.size());
  // close stands on the left of && so that it runs even after a failed write. A short write also
  // counts as failure.
  ok = close(fd) == 0 && ok;
  if (!ok) return base::Falha("não foi possível gravar o endereço da página em " + tmp);
#else
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << url_;
    if (!f) return base::Falha("não foi possível gravar o endereço da página em " + tmp);
  }
#endif
  std::error_code ec;
  fs::rename(tmp, destino, ec);
  if (ec) return base::Falha("não foi possível gravar o endereço da página em " + std::string(destino));
  return {};
}

void Navegador::abrirNavegador() {
  if (o_.semNavegador) return;
  // O navegador recebe só o caminho de um arquivo do usuário (0600) que redireciona ao endereço:
  // a linha de comando de um processo é visível a outros usuários, o segredo não pode ir nela.
  std::string pasta = agente::PastaDoUsuario();
  abrir_ = pasta + static_cast<char>(fs::path::preferred_separator) + "abrir-" + o_.modo + ".html";
  {
#ifndef _WIN32
    int fd = open(abrir_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      base::Logf("navegador: não foi possível preparar a abertura da página em {}", abrir_);
      return;
    }
    fchmod(fd, 0600);
    std::string html = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                       "<meta http-equiv=\"refresh\" content=\"0;url=" + url_ + "\"><title>Kelvara</title>";
    (void)!write(fd, html.data(), html.size());
    close(fd);
#else
    // O caminho vem em UTF-8 (a pasta do usuário pode ter acentos).
    std::ofstream f(fs::u8path(abrir_), std::ios::binary | std::ios::trunc);
    f << "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" << url_ << "\">";
#endif
  }
  std::string arquivo = EnderecoDeArquivo(abrir_);
#ifndef _WIN32
  std::string programa;
  std::vector<std::string> args;
  // The first executable in this order wins, and it gets an app window of the configured size. The
  // xdg-open fallback below receives just the file and cannot set the size.
  for (const char* c : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
    std::string p = std::string("/usr/bin/") + c;
    if (access(p.c_str(), X_OK) == 0) {
      programa = p;
      args = {p, "--app=" + arquivo,
              "--window-size=" + std::to_string(o_.largura) + "," + std::to_string(o_.altura)};
      break;
    }
  }
  if (programa.empty() && access("/usr/bin/xdg-open", X_OK) == 0) {
    programa = "/usr/bin/xdg-open";
    args = {programa, arquivo};
  }
  if (programa.empty()) {
    // O endereço tem o segredo: não vai ao registro.
    base::Log("navegador: nenhum navegador encontrado (instale o chromium)");
    return;
  }
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must not change before execv. The array
  // is built before the fork because a child of a multithreaded process should not allocate
  // memory.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Dois forks: o navegador não vira filho deste processo e vive por conta própria.
  pid_t f = fork();
  if (f == 0) {
    setsid();
    if (fork() == 0) {
      int nulo = open("/dev/null", O_RDWR);
      if (nulo >= 0) {
        dup2(nulo, 0);
        dup2(nulo, 1);
        dup2(nulo, 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    _exit(0);
  }
  // This reaps the intermediate child, which exits right after its own fork, so the wait does not
  // last as long as the browser.
  if (f > 0) waitpid(f, nullptr, 0);
  else base::Log("navegador: não foi possível abrir o navegador");
#else
  std::wstring args = fs::u8path(ParametrosDoNavegador(arquivo, o_.largura, o_.altura)).wstring();
  auto r = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", L"msedge.exe", args.c_str(), nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success with a value above 32. Otherwise the redirect file is opened
  // with whatever program handles HTML.
  if (r <= 32) ShellExecuteW(nullptr, L"open", fs::u8path(abrir_).wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#endif
}

base::Status Navegador::Rodar() {
  auto t = base::HexAleatorio(32);
  if (!t) return base::Falha(t.error());
  token_ = *t;
  beast::error_code ec;
  // Port 0 lets the system pick a free one, so host_, origem_ and url_ can be built only after the
  // bind. They must be complete before the io thread starts, since its handlers read them without
  // a lock.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc_.open(ep.protocol(), ec);
  if (!ec) acc_.bind(ep, ec);
  if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Falha("janela: não foi possível escutar em 127.0.0.1: " + ec.message());
  auto porta = acc_.local_endpoint().port();
  host_ = "127.0.0.1:" + std::to_string(porta);
  origem_ = "http://" + host_;
  url_ = origem_ + "/" + token_ + "/";
  if (auto s = gravarEndereco(); !s) return s;
  base::Logf("janela: página servida em http://{}/ (navegador)", host_);
  // An accept must be pending before run() starts, or the io_context could find no work and return
  // at once.
  aceitar();
  io_t_ = std::thread([this] { io_.run(); });
  // Posted rather than called because abrir_ is also used by Entrou and Trazer on the io_context
  // thread.
  asio::post(io_, [this] { abrirNavegador(); });
  if (o_.aoIniciar) o_.aoIniciar();

  {
    std::unique_lock l(mu_);
    for (;;) {
      if (sair_) break;
      // jaConectou_ separates a page that closed from one that has not arrived yet; without it, a
      // slow browser start would count as a close.
      if (jaConectou_ && conectadas_ == 0) {
        // A página fechou: espera um pouco por uma recarga antes de encerrar.
        auto m = mudancas_;
        // On a reload, Saiu brings the count to 0 and mudancas_ to, say, 2. If Entrou raises it to
        // 3 within the 4 seconds, the predicate holds and the loop continues; a timeout ends the
        // program.
        if (!cv_.wait_for(l, kGraca, [&] { return sair_ || mudancas_ != m; })) {
          base::Log("janela: página fechada");
          break;
        }
        continue;
      }
      auto m = mudancas_;
      cv_.wait(l, [&] { return sair_ || mudancas_ != m; });
    }
  }
  if (o_.aoFechar) o_.aoFechar();
  // Tasks stop while io_ is still running, because they post their replies to it. The cleanup is
  // then posted as well, since pontes_ belongs to that thread, and the wait keeps limpo alive
  // until the handler has used it.
  chamadas_.Parar();
  std::promise<void> limpo;
  asio::post(io_, [this, &limpo] {
    beast::error_code e;
    acc_.close(e);
    for (auto& p : pontes_) p->Fechar();
    pontes_.clear();
    limpo.set_value();
  });
  limpo.get_future().wait();
  io_.stop();
  io_t_.join();
  // Covers a run in which no page connected, so Entrou never removed the file. Reading abrir_ here
  // needs the join above.
  if (!abrir_.empty()) {
    std::error_code e;
    fs::remove(fs::u8path(abrir_), e);
  }
  return {};
}

}  // namespace

std::string EnderecoDeArquivo(const std::string& caminho) {
  std::string r = caminho.starts_with('/') ? "file://" : "file:///";
  for (unsigned char c : caminho) {
    if (c == '\\') c = '/';
    bool seguro = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("-._~/:").find(static_cast<char>(c)) != std::string_view::npos;
    if (seguro) {
      r += static_cast<char>(c);
    } else {
      constexpr char hex[] = "0123456789ABCDEF";
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

std::string ParametrosDoNavegador(const std::string& endereco, int largura, int altura) {
  // Nothing is quoted, so endereco must contain no spaces; EnderecoDeArquivo guarantees that by
  // encoding them.
  return "--app=" + endereco + " --window-size=" + std::to_string(largura) + "," + std::to_string(altura);
}

std::unique_ptr<Janela> NovaJanelaNavegador(Opcoes o) { return std::make_unique<Navegador>(std::move(o)); }

}  // namespace kelvara::janela
