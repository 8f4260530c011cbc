/*
 * Exercises TCP connections and the listener over real loopback sockets: data exchange, deadlines,
 * closing from another thread, and reads and writes in parts. Tests that need a connection take
 * both ends from parTCP. Calls expected to block either run on a std::jthread or are ended by a
 * deadline. Some tests sleep briefly so that the other thread is probably already waiting when it
 * is woken.
 */
#include "base/tcp.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kelvara::base;
using namespace std::chrono;

namespace {
struct Par {
  ConexaoPtr cliente, servidor;
};
// Port 0 lets the system choose a free port, read back through Porta. Dialling before Aceitar
// works on one thread because the kernel completes the connection from the listen backlog. The
// listener is destroyed on return; both connections live on through their ConexaoPtr.
Par parTCP() {
  auto ouv = OuvinteTCP::Escutar("127.0.0.1", 0);
  EXPECT_TRUE(ouv);
  auto c = DiscarTCP("127.0.0.1", (*ouv)->Porta());
  EXPECT_TRUE(c);
  auto s = (*ouv)->Aceitar();
  EXPECT_TRUE(s);
  return {*c, *s};
}
}  // namespace

TEST(TCP, TrocaBytesEEnderecos) {
  auto [c, s] = parTCP();
  std::vector<uint8_t> envio(1 << 20);
  for (size_t i = 0; i < envio.size(); i++) envio[i] = static_cast<uint8_t>(i * 7);
  // Writes from its own thread because 1 MiB may not fit in the socket buffers and Write returns
  // success only when all of it is sent; with a single thread it could wait forever.
  std::jthread escritor([&] { EXPECT_EQ(c->Write(envio).value_or(0), envio.size()); });
  std::vector<uint8_t> recebido(envio.size());
  ASSERT_TRUE(LerTudo(*s, recebido));
  EXPECT_EQ(recebido, envio);
  EXPECT_EQ(c->RemoteAddr(), s->LocalAddr());
  EXPECT_EQ(c->LocalAddr(), s->RemoteAddr());
  EXPECT_EQ(c->LocalAddr().rfind("127.0.0.1:", 0), 0u);
  c->Close();
  uint8_t b;
  auto r = s->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(ErrFim()));
}

TEST(TCP, LeituraFalhaNoPrazo) {
  auto [c, s] = parTCP();
  auto inicio = Relogio::now();
  auto prazo = inicio + 50ms;
  s->SetReadDeadline(prazo);
  uint8_t b;
  auto r = s->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(ErrPrazo()));
  EXPECT_GE(Relogio::now(), prazo);
  // Prazo no passado falha na hora; prazo zero volta a esperar dados.
  s->SetReadDeadline(Relogio::now() - 1s);
  EXPECT_TRUE(s->Read({&b, 1}).error().Eh(ErrPrazo()));
  s->SetReadDeadline({});
  uint8_t x = 42;
  ASSERT_TRUE(c->Write({&x, 1}));
  ASSERT_EQ(s->Read({&b, 1}).value_or(0), 1u);
  EXPECT_EQ(b, 42);
}

// Read starts with no deadline, so it can only end here if setting one wakes the wait already in
// progress.
TEST(TCP, NovoPrazoValeParaLeituraPendente) {
  auto [c, s] = parTCP();
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    s->SetReadDeadline(Relogio::now() + 10ms);
  });
  uint8_t b;
  auto r = s->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(ErrPrazo()));
}

TEST(TCP, CloseDeOutraTarefaAcordaLeituraEEscrita) {
  auto [c, s] = parTCP();
  std::jthread leitor([&] {
    uint8_t b;
    auto r = s->Read({&b, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Eh(ErrFechada()));
  });
  // Escrita que enche o buffer e bloqueia (ninguém lê do outro lado).
  std::jthread escritor([&] {
    std::vector<uint8_t> muito(64 << 20);
    auto r = s->Write(muito);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Eh(ErrFechada()));
  });
  std::this_thread::sleep_for(50ms);
  s->Close();
  leitor.join();
  escritor.join();
  uint8_t b = 0;
  // A write started after Close must report the same error as one that Close interrupted.
  EXPECT_TRUE(s->Write({&b, 1}).error().Eh(ErrFechada()));
}

TEST(TCP, EscritaFalhaNoPrazo) {
  auto [c, s] = parTCP();
  s->SetWriteDeadline(Relogio::now() + 50ms);
  std::vector<uint8_t> muito(64 << 20);
  auto r = s->Write(muito);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(ErrPrazo()));
}

TEST(TCP, OuvinteFechadoAcordaAceitarEDiscarRecusado) {
  auto ouv = OuvinteTCP::Escutar("127.0.0.1", 0);
  ASSERT_TRUE(ouv);
  uint16_t porta = (*ouv)->Porta();
  std::jthread t([&] {
    auto r = (*ouv)->Aceitar();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Eh(ErrFechada()));
  });
  std::this_thread::sleep_for(20ms);
  (*ouv)->Close();
  t.join();
  // Fechado já recusa, mesmo com o objeto ainda vivo (quem o segura pode demorar a soltar).
  auto d = DiscarTCP("127.0.0.1", porta);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Texto().find("conectar a 127.0.0.1"), std::string::npos);
}

TEST(TCP, EscritaELeituraEmPartes) {
  // Partes maiores que o buffer do socket forçam envios parciais no meio de uma parte;
  // mais partes que o vetor da pilha caem no caminho que junta tudo antes.
  struct Caso {
    const char* nome;
    std::vector<size_t> escrita, leitura;
  } casos[] = {
      {"cabeçalho, dados grandes, vazia e cauda", {13, 3 << 20, 0, 5}, {1, 13, 70000}},
      {"muitas partes", std::vector<size_t>(20, 1000), {7, 4096}},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto [cli, srv] = parTCP();
    std::vector<std::vector<uint8_t>> partes;
    std::vector<uint8_t> esperado;
    for (size_t n : c.escrita) {
      auto& p = partes.emplace_back(n);
      // esperado grows only after the part is filled, so its size is the part's starting offset.
      // In the second case part 1 starts at 1000 * 31 = 31000, whose low byte is 24; different
      // starting values help expose parts that are swapped or repeated.
      for (auto& b : p) b = static_cast<uint8_t>(esperado.size() * 31 + (&b - p.data()));
      esperado.insert(esperado.end(), p.begin(), p.end());
    }
    std::jthread escritor([&] {
      std::vector<std::span<const uint8_t>> v(partes.begin(), partes.end());
      EXPECT_EQ(cli->WriteV(v).value_or(0), esperado.size());
    });
    std::vector<uint8_t> recebido;
    std::vector<std::vector<uint8_t>> destino;
    for (size_t n : c.leitura) destino.emplace_back(n);
    while (recebido.size() < esperado.size()) {
      std::vector<std::span<uint8_t>> v(destino.begin(), destino.end());
      auto n = srv->ReadV(v);
      ASSERT_TRUE(n) << n.error().Texto();
      // As partes são enchidas em ordem.
      size_t resta = *n;
      for (auto& d : destino) {
        // Splits the count over the buffers in order: with sizes 7 and 4096, n = 10 takes 7 bytes
        // from the first and 3 from the second; a buffer that was not reached gets k = 0.
        size_t k = std::min(resta, d.size());
        recebido.insert(recebido.end(), d.begin(), d.begin() + static_cast<ptrdiff_t>(k));
        resta -= k;
      }
    }
    EXPECT_EQ(recebido, esperado);
  }
}
