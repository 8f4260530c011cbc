/*
 * Exercises the HTTPS/WebSocket client against a local test server, from URL conversion and
 * certificate pinning up to byte streams carried over WebSocket messages. Apart from the URL
 * conversion test, each test starts its own server, builds a client against it and checks what
 * comes back or how the call fails. The certificates are generated once and shared. Many tests pin
 * the expired certificate, so a successful connection there also shows that the pin replaces the
 * normal validity check. The tunnel tests move the opened WebSocket into a wrapper, which owns it
 * from then on.
 */
#include "agente/clientehttp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <thread>

#include "agente/servidor_teste.h"
#include "base/formato.h"
#include "cripto/cripto.h"

using namespace kelvara;
using namespace kelvara::agente;
using namespace std::chrono_literals;

namespace {

// The authority must be generated before the server certificate, which takes a pointer to it as
// issuer. The other two certificates name no issuer.
struct Certs {
  cripto::Certificado autoridade, servidor, vencido, outroNome;
  Certs() {
    autoridade = *cripto::GerarCertificado({.nome = "AC de teste", .autoridade = true});
    servidor = *cripto::GerarCertificado({.nome = "servidor", .nomes = {"127.0.0.1"}, .emissor = &autoridade});
    // The validity window lasts one hour (7200 - 3600 seconds) and has already ended, so normal
    // verification has a reason to reject this certificate while a matching pin accepts it.
    vencido = *cripto::GerarCertificado(
        {.nome = "vencido", .nomes = {"127.0.0.1"}, .inicioSegundos = -7200, .fimSegundos = -3600});
    outroNome = *cripto::GerarCertificado({.nome = "outro.exemplo", .nomes = {"outro.exemplo"}});
  }
};
// The function-local static is built on first use and reused by later tests, so a digest taken in
// one place matches the certificate served in another.
const Certs& certs() {
  static Certs c;
  return c;
}
// The digest covers the DER bytes, not the PEM text, because the pin is compared with the SHA-256
// of the certificate the server presents.
std::string resumo(const cripto::Certificado& c) { return base::Hex(cripto::Sha256(c.der)); }

// The extra chain goes after the certificate that owns the private key, so that certificate stays
// first in the PEM. The pinning test relies on this order to tell the first digest from the
// second.
teste::OpcoesServidor comCert(const cripto::Certificado& c, std::string cadeiaExtra = "") {
  return {.tls = true, .certPem = c.pem + cadeiaExtra, .chavePem = c.chavePem};
}

}  // namespace

TEST(ClienteHTTP, BaseHTTP) {
  struct Caso {
    const char* entrada;
    const char* saida;
  };
  // Only a path that is exactly /ws is dropped: "/" and "/ws/x" stay. The scheme changes only when
  // "://" follows it, so a bare "ws" comes back unchanged, while "/ws" alone becomes empty.
  const Caso casos[] = {
      {"wss://relay.exemplo:8443/ws", "https://relay.exemplo:8443"},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"wss://relay.exemplo/", "https://relay.exemplo/"},
      {"wss://relay.exemplo/ws/x", "https://relay.exemplo/ws/x"},
      {"/ws", ""},
      {"ws", "ws"},
  };
  for (const auto& c : casos) EXPECT_EQ(BaseHTTP(c.entrada), c.saida) << c.entrada;
}

TEST(ClienteHTTP, FixacaoDoCertificado) {
  const auto& c = certs();
  // The pin is trimmed and lowercased by the client, so a digest pasted with spaces, a newline or
  // capitals still has to match.
  std::string maiusculoComBrancos = "  " + resumo(c.vencido) + " \n";
  for (auto& ch : maiusculoComBrancos) ch = static_cast<char>(toupper(ch));
  struct Caso {
    const char* nome;
    teste::OpcoesServidor servidor;
    std::string fixado;
    const char* erro;  // nullptr = aceita
  };
  const Caso casos[] = {
      {"vencido e fixado", comCert(c.vencido), resumo(c.vencido), nullptr},
      {"outro nome e fixado", comCert(c.outroNome), resumo(c.outroNome), nullptr},
      {"fixado em maiúsculas com brancos", comCert(c.vencido), maiusculoComBrancos, nullptr},
      {"cadeia: resumo do primeiro", comCert(c.servidor, c.autoridade.pem), resumo(c.servidor), nullptr},
      {"cadeia: resumo do segundo", comCert(c.servidor, c.autoridade.pem), resumo(c.autoridade),
       ErrCertificadoNaoConfere},
      {"resumo errado", comCert(c.vencido), resumo(c.outroNome), ErrCertificadoNaoConfere},
      {"resumo curto", comCert(c.vencido), "abcd", ErrCertificadoNaoConfere},
  };
  // Each case goes through both Post and DiscarWS, since the pin has to hold on the two paths. The
  // exact error text separates a pin mismatch from an ordinary network failure.
  for (const auto& caso : casos) {
    teste::ServidorTeste srv(caso.servidor);
    Cliente cli(5s, caso.fixado);
    auto r = cli.Post(srv.Url("https", "/eco"), "{}", "application/json");
    auto ws = cli.DiscarWS(srv.Url("wss", "/eco"), 10s);
    if (!caso.erro) {
      ASSERT_TRUE(r) << caso.nome << ": " << r.error().Texto();
      EXPECT_EQ(r->corpo, "application/json|{}") << caso.nome;
      ASSERT_TRUE(ws) << caso.nome << ": " << ws.error().Texto();
    } else {
      ASSERT_FALSE(r) << caso.nome;
      EXPECT_EQ(r.error().Texto(), caso.erro) << caso.nome;
      ASSERT_FALSE(ws) << caso.nome;
      EXPECT_EQ(ws.error().Texto(), caso.erro) << caso.nome;
    }
  }
}

TEST(ClienteHTTP, FixadoExigeTLS13) {
  auto o = comCert(certs().vencido);
  o.soTLS12 = true;
  teste::ServidorTeste srv(o);
  // The pin matches the served certificate, so a wrong digest cannot explain the two failures
  // below; what remains is the protocol version.
  Cliente cli(5s, resumo(certs().vencido));
  EXPECT_FALSE(cli.Get(srv.Url("https", "/dados?n=1")));
  EXPECT_FALSE(cli.DiscarWS(srv.Url("wss", "/eco"), 10s));
  // Sem fixação, TLS 1.2 passa da negociação (e falha só na verificação do certificado).
  auto r = Cliente(5s, "").Get(srv.Url("https", "/dados?n=1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Texto().find("certificate"), std::string::npos) << r.error().Texto();
}

TEST(ClienteHTTP, FixadoRecusaSemCriptografiaSemConectar) {
  teste::ServidorTeste srv({.tls = false});
  Cliente cli(5s, resumo(certs().vencido));
  for (const char* esquema : {"ws", "http"}) {
    auto ws = cli.DiscarWS(srv.Url(esquema, "/eco"), 10s);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().Texto(), ErrSemCriptografia);
  }
  auto r = cli.Post(srv.Url("http", "/eco"), "x", "text/plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), ErrSemCriptografia);
  // The count is read after all three attempts, and zero shows that the refusal came before a
  // connection was opened, not after.
  EXPECT_EQ(srv.Conexoes(), 0);
}

TEST(ClienteHTTP, SemFixacaoVerificaNormalmenteEAceitaWS) {
  teste::ServidorTeste tls(comCert(certs().vencido));
  Cliente cli(5s, "");
  // With an empty pin the normal verification applies, and the same expired certificate that
  // pinned clients accept is refused.
  EXPECT_FALSE(cli.DiscarWS(tls.Url("wss", "/eco"), 10s));

  teste::ServidorTeste plano({.tls = false});
  auto ws = cli.DiscarWS(plano.Url("ws", "/eco"), 10s);
  ASSERT_TRUE(ws) << ws.error().Texto();
  ASSERT_TRUE((*ws)->EscreverTexto("olá"));
  auto m = (*ws)->Ler();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dados, "olá");
  EXPECT_FALSE(m->binaria);
  auto r = cli.Get(plano.Url("http", "/dados?n=5"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->corpo, "ddddd");
}

TEST(ClienteHTTP, LimiteTotalEGetEmPartes) {
  teste::ServidorTeste srv(comCert(certs().vencido));
  // The 200 ms cover the whole request, so a server that accepts but never answers ends in a
  // deadline error instead of blocking the test.
  Cliente rapido(200ms, resumo(certs().vencido));
  auto r = rapido.Get(srv.Url("https", "/mudo"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(base::ErrPrazo())) << r.error().Texto();

  Cliente cli(10s, resumo(certs().vencido));
  size_t total = 0;
  int status = 0;
  auto s = cli.GetEmPartes(
      srv.Url("https", "/dados?n=1000000"),
      [&](int st) {
        status = st;
        return base::Status{};
      },
      [&](std::span<const uint8_t> p) {
        total += p.size();
        return base::Status{};
      });
  ASSERT_TRUE(s) << s.error().Texto();
  EXPECT_EQ(status, 200);
  // The sum is checked rather than the number of parts, because how the body is split is not
  // fixed.
  EXPECT_EQ(total, 1000000u);
  // Uma parte que falha interrompe com o erro dela.
  auto f = cli.GetEmPartes(
      srv.Url("https", "/dados?n=1000000"), [](int) { return base::Status{}; },
      [](std::span<const uint8_t>) { return base::Status(base::Falha("disco cheio")); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Texto(), "disco cheio");
}

TEST(ClienteHTTP, LimiteDeMensagemEPrazos) {
  teste::ServidorTeste srv(comCert(certs().vencido));
  // Zero means no overall request limit, so the deadlines seen below come from the explicit calls.
  Cliente cli(0s, resumo(certs().vencido));
  const size_t limite = 8 << 20;
  // The limit is inclusive: a message of 8388608 bytes is delivered, and one of 8388609 makes the
  // read fail.
  for (size_t n : {limite, limite + 1}) {
    auto ws = cli.DiscarWS(srv.Url("wss", "/grande?n=" + std::to_string(n)), 10s);
    ASSERT_TRUE(ws);
    (*ws)->DefinirLimiteLeitura(limite);
    auto m = (*ws)->Ler();
    if (n == limite) {
      ASSERT_TRUE(m) << m.error().Texto();
      EXPECT_EQ(m->dados.size(), n);
      EXPECT_TRUE(m->binaria);
    } else {
      ASSERT_FALSE(m);
    }
  }

  auto ws = cli.DiscarWS(srv.Url("wss", "/eco"), 10s);
  ASSERT_TRUE(ws);
  ConexaoTunel tunel(std::move(*ws));
  // Prazo no passado falha a leitura na hora; prazo futuro numa leitura pendente também vale.
  tunel.SetReadDeadline(base::Relogio::now() - 1s);
  // Four bytes are fewer than the five of "defgh", so the stream check further down also covers a
  // message that takes more than one read.
  uint8_t b[4];
  auto r = tunel.Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(base::ErrPrazo()));
  // An empty instant removes the deadline; otherwise the expired one would fail the next read at
  // once and the pending case would not be tested.
  tunel.SetReadDeadline({});
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    tunel.SetReadDeadline(base::Relogio::now());
  });
  r = tunel.Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(base::ErrPrazo()));
  // Joining before the deadline is cleared again keeps the thread's own SetReadDeadline from
  // landing after the clear.
  t.join();

  // Depois do prazo a conexão continua utilizável: mensagens viram um fluxo contínuo.
  tunel.SetReadDeadline({});
  const std::string a = "abc", d = "defgh";
  ASSERT_TRUE(tunel.Write(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size())));
  ASSERT_TRUE(tunel.Write(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size())));
  std::string lido;
  // The echo returns 3 + 5 = 8 bytes. A read may give fewer than the buffer holds, so the loop
  // adds up *n until all have arrived.
  while (lido.size() < 8) {
    auto n = tunel.Read(b);
    ASSERT_TRUE(n);
    lido.append(reinterpret_cast<char*>(b), *n);
  }
  EXPECT_EQ(lido, "abcdefgh");

  // Close de outra tarefa acorda a leitura pendente.
  std::jthread fecha([&] {
    std::this_thread::sleep_for(30ms);
    tunel.Close();
  });
  r = tunel.Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(base::ErrFechada()));
}

TEST(ClienteHTTP, ControleUmaMensagemPorVezEFechamentoNormal) {
  teste::ServidorTeste srv(comCert(certs().vencido));
  Cliente cli(0s, resumo(certs().vencido));
  auto ws = cli.DiscarWS(srv.Url("wss", "/eco"), 10s);
  ASSERT_TRUE(ws);
  ConexaoControle ctl(std::move(*ws));
  protocolo::Mensagem m{.Tipo = "conectar", .No = "n1", .Dispositivo = "d1"};
  ASSERT_TRUE(ctl.Enviar(m));
  auto volta = ctl.Receber();
  ASSERT_TRUE(volta) << volta.error().Texto();
  EXPECT_EQ(*volta, m);
  // Texto que não é uma Mensagem: erro e conexão fechada.
  ASSERT_TRUE(ctl.WS().EscreverTexto("não é json"));
  EXPECT_FALSE(ctl.Receber());
  // Receber closes the connection when a message does not decode, so a later write must fail too.
  EXPECT_FALSE(ctl.WS().EscreverTexto("x"));
}

// Fechar o túnel logo depois de escrever: o que estava na fila sai antes, e o outro lado vê o
// fechamento normal (o quadroFim do fluxo é a última escrita antes do Close).
TEST(ClienteHTTP, TunelFechaDepoisDeSairOQueFoiEscrito) {
  teste::ServidorTeste srv(comCert(certs().vencido));
  Cliente cli(0s, resumo(certs().vencido));
  auto ws = cli.DiscarWS(srv.Url("wss", "/eco"), 10s);
  ASSERT_TRUE(ws);
  ConexaoTunel t(std::move(*ws));
  constexpr int n = 60;
  for (int i = 0; i < n; i++) {
    std::string m = "m" + std::to_string(i) + std::string(1000, 'x');
    ASSERT_TRUE(t.Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
  }
  // The write deadline has to lie in the future here: Close aborts at once when it has already
  // passed, and queued messages could be lost.
  t.SetWriteDeadline(base::Relogio::now() + 10s);
  t.Close();
  // Close returns before the queue is drained, so the test polls for the closing status for about
  // 5 s (1000 waits of 5 ms).
  for (int i = 0; i < 1000 && srv.UltimoFechamento().empty(); i++) std::this_thread::sleep_for(5ms);
  // 1000 is the WebSocket status for a normal closure; nothing follows the space because the
  // reason is empty.
  EXPECT_EQ(srv.UltimoFechamento(), "1000 ");
  auto r = srv.Recebidas();
  ASSERT_EQ(r.size(), size_t{n});
  // The "x" after the index matters: without it "m1" would also match the start of "m10".
  for (int i = 0; i < n; i++) EXPECT_TRUE(r[i].starts_with("m" + std::to_string(i) + "x")) << i;
  uint8_t b[4];
  EXPECT_FALSE(t.Read(b));
}

// A entrega direta começa pelo resto da mensagem já meio lida e pelas que a leitura adiantada já
// tinha trazido, na ordem; depois seguem as novas, e o fim vem uma vez.
TEST(ClienteHTTP, TunelEntregaNaOrdemOQueJaTinhaChegado) {
  teste::ServidorTeste srv(comCert(certs().vencido));
  Cliente cli(0s, resumo(certs().vencido));
  auto ws = cli.DiscarWS(srv.Url("wss", "/eco"), 10s);
  ASSERT_TRUE(ws);
  auto t = std::make_shared<ConexaoTunel>(std::move(*ws));
  auto escrever = [&](std::string_view m) {
    ASSERT_TRUE(t->Write(std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
  };
  for (auto m : {"xyz", "m2", "m3"}) escrever(m);
  // Reading a single byte of "xyz" leaves "yz" inside the tunnel, which the direct delivery must
  // hand over first.
  uint8_t b[1];
  ASSERT_TRUE(t->Read(b));
  EXPECT_EQ(b[0], 'x');
  std::this_thread::sleep_for(200ms);  // m2 e m3 já na fila da leitura adiantada

  std::mutex mu;
  std::condition_variable cv;
  std::string chegou;
  int fins = 0;
  base::Conexao::Entrega e;
  // The callbacks run on the connection's I/O task, so the shared string and counter are touched
  // only under the mutex.
  e.dados = [&](std::span<const uint8_t> d) {
    std::lock_guard l(mu);
    chegou.append(d.begin(), d.end());
    cv.notify_all();
    return true;
  };
  e.fim = [&](const base::Erro&) {
    std::lock_guard l(mu);
    fins++;
    cv.notify_all();
  };
  ASSERT_TRUE(t->Entregar(std::move(e)));
  escrever("m4");
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return chegou.size() >= 8; }));
  // The leftover "yz" comes first, then the queued "m2" and "m3", then "m4" written after the
  // switch: 2 + 2 + 2 + 2 = 8 bytes.
  EXPECT_EQ(chegou, "yzm2m3m4");
  // The mutex is released before Close because the end callback needs it to count.
  l.unlock();
  t->Close();
  l.lock();
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return fins > 0; }));
  l.unlock();
  // The extra wait gives a wrongly repeated end callback time to show up before the count is
  // compared with 1.
  std::this_thread::sleep_for(100ms);
  l.lock();
  EXPECT_EQ(fins, 1);
}

#include "retomavel/resistencia.h"

TEST(ClienteHTTP, TunelPassaNaProvaDeResistenciaDoFluxo) {
  teste::ServidorTeste srv(comCert(certs().vencido));
  Cliente cli(0s, resumo(certs().vencido));
  // The counter gives every pair its own name, so a new pair is not joined to an end left over
  // from an earlier one.
  std::atomic<int> n{0};
  // Cada par: dois túneis wss:// que o servidor de teste junta pelo mesmo nome.
  auto fabrica = [&]() -> retomavel::ParConexoes {
    std::string url = srv.Url("wss", "/par/" + std::to_string(n++));
    auto a = cli.DiscarWS(url, 10s);
    auto b = cli.DiscarWS(url, 10s);
    if (!a || !b) return {};
    return {std::make_shared<ConexaoTunel>(std::move(*a)), std::make_shared<ConexaoTunel>(std::move(*b))};
  };
  retomavel::OpcoesResistencia o;
  o.bytesPorSentido = 24ull << 20;
  auto r = retomavel::Resistencia(fabrica, o);
  EXPECT_EQ(r.erro, "") << "semente " << r.semente;
  EXPECT_EQ(r.recebidosAB, o.bytesPorSentido);
  EXPECT_EQ(r.recebidosBA, o.bytesPorSentido);
  // Equal byte counts do not prove equal content, so the digests of both directions are compared
  // as well.
  EXPECT_EQ(r.resumoEnviadoAB, r.resumoRecebidoAB);
  EXPECT_EQ(r.resumoEnviadoBA, r.resumoRecebidoBA);
  // A run without any cut would prove only a plain transfer, so at least one is required.
  EXPECT_GT(r.cortes, 0);
}

// O fluxo escreve no túnel de duas tarefas (o escritor e o quadroFim do fechamento): cada
// escrita continua sendo uma mensagem inteira, sem mistura.
TEST(ClienteHTTP, TunelComDuasTarefasEscrevendo) {
  teste::ServidorTeste srv(comCert(certs().vencido));
  Cliente cli(0s, resumo(certs().vencido));
  auto ws = cli.DiscarWS(srv.Url("wss", "/eco"), 10s);
  ASSERT_TRUE(ws);
  ConexaoTunel t(std::move(*ws));
  constexpr size_t tam = 1000, cada = 300;
  auto escrever = [&](uint8_t letra) {
    std::vector<uint8_t> m(tam, letra);
    for (size_t i = 0; i < cada; i++) ASSERT_TRUE(t.Write(m));
  };
  std::jthread a([&] { escrever('a'); });
  std::jthread b([&] { escrever('b'); });
  // Two writers send 300 messages of 1000 bytes each, so exactly 600000 echoed bytes are expected.
  // They are read while the writers are still running.
  std::vector<uint8_t> tudo(2 * tam * cada);
  ASSERT_TRUE(base::LerTudo(t, tudo));
  a.join();
  b.join();
  size_t as = 0;
  // All messages have the same length, so each block of 1000 bytes must hold a single letter; a
  // mixed block means two writes were interleaved.
  for (size_t i = 0; i < tudo.size(); i += tam) {
    ASSERT_TRUE(std::all_of(tudo.begin() + i, tudo.begin() + i + tam, [&](uint8_t c) { return c == tudo[i]; }))
        << "mensagem misturada em " << i;
    as += tudo[i] == 'a';
  }
  EXPECT_EQ(as, cada);
}
