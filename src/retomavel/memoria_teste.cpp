/*
 * Checks the memory pair and the cuttable wrapper from both ends: order of bytes, whole writes,
 * deadlines and closing. Small capacities force calls to block, and helper threads supply the
 * other side or the event that must wake them.
 */
#include "retomavel/memoria.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sinais.h"

using namespace kelvara;
using namespace kelvara::retomavel;
using namespace std::chrono_literals;
using base::Relogio;

TEST(Memoria, EscritaMaiorQueACapacidadeChegaInteiraEEmOrdem) {
  auto [a, b] = ParMemoria(1000);
  std::vector<uint8_t> envio(300'000);
  // i * 31 alone would repeat every 256 bytes; adding i / 7 stretches the period to 896, so lost
  // or swapped pieces are easier to notice.
  for (size_t i = 0; i < envio.size(); i++) envio[i] = static_cast<uint8_t>(i * 31 + i / 7);
  std::jthread w([&] { EXPECT_EQ(a->Write(envio).value_or(0), envio.size()); });
  std::vector<uint8_t> recebido(envio.size());
  ASSERT_TRUE(base::LerTudo(*b, recebido));
  EXPECT_EQ(recebido, envio);
}

// Duas tarefas escrevendo ao mesmo tempo: cada chamada chega num pedaço só.
TEST(Memoria, EscritasConcorrentesNaoSeMisturam) {
  auto [a, b] = ParMemoria(4096);
  // Far above the capacity of 4096, so each Write waits for room many times and gives the other
  // thread chances to cut in.
  constexpr size_t kTam = 50'000;
  std::vector<uint8_t> xs(kTam, 'x'), ys(kTam, 'y');
  {
    std::jthread t1([&] {
      for (int i = 0; i < 4; i++) EXPECT_TRUE(a->Write(xs));
    });
    std::jthread t2([&] {
      for (int i = 0; i < 4; i++) EXPECT_TRUE(a->Write(ys));
    });
    std::vector<uint8_t> bloco(kTam);
    for (int i = 0; i < 8; i++) {
      ASSERT_TRUE(base::LerTudo(*b, bloco));
      EXPECT_TRUE(bloco == xs || bloco == ys) << "bloco " << i << " misturado";
    }
  }
}

TEST(Memoria, Prazos) {
  auto [a, b] = ParMemoria(10);
  uint8_t x[1];
  auto prazo = Relogio::now() + 30ms;
  b->SetReadDeadline(prazo);
  auto r = b->Read(x);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(base::ErrPrazo()));
  EXPECT_GE(Relogio::now(), prazo);
  // Prazo vencido falha mesmo com dados; prazo zero volta a ler.
  ASSERT_TRUE(a->Write(std::vector<uint8_t>{1}));
  EXPECT_FALSE(b->Read(x));
  b->SetReadDeadline({});
  EXPECT_EQ(b->Read(x).value_or(0), 1u);

  // Escrita presa com o cano cheio cai no prazo.
  a->SetWriteDeadline(Relogio::now() + 30ms);
  // Ten bytes fill the pipe and the eleventh waits until the deadline.
  auto w = a->Write(std::vector<uint8_t>(11, 0));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Eh(base::ErrPrazo()));

  // Um prazo marcado por outra tarefa acorda a leitura pendente.
  b->SetReadDeadline({});
  uint8_t y[100];
  // Empties the pipe of the 10 bytes left by the failed write. That read returns 10, not 100, so
  // the loop ends; another read would block, as no deadline is set.
  while (b->Read(y).value_or(0) == 100) {
  }
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    b->SetReadDeadline(Relogio::now());
  });
  EXPECT_TRUE(b->Read(y).error().Eh(base::ErrPrazo()));
}

TEST(Memoria, FecharComoUmParDeSockets) {
  auto [a, b] = ParMemoria();
  uint8_t x[8];
  base::Disparo leu;
  std::jthread pendente([&] {
    auto r = a->Read(x);
    EXPECT_TRUE(!r && r.error().Eh(base::ErrFechada()));
    leu.Disparar();
  });
  // These bytes travel towards b, so they do not wake the read pending on a.
  ASSERT_TRUE(a->Write(std::vector<uint8_t>{7, 8}));
  std::this_thread::sleep_for(10ms);
  a->Close();
  EXPECT_TRUE(leu.Esperar({}, Relogio::now() + 10s)) << "Close não acordou a leitura pendente";
  // Este lado: tudo falha como fechado.
  EXPECT_TRUE(a->Read(x).error().Eh(base::ErrFechada()));
  EXPECT_TRUE(a->Write(std::vector<uint8_t>{1}).error().Eh(base::ErrFechada()));
  // O outro lado: recebe o que já estava a caminho, depois o fim; escrever falha.
  EXPECT_EQ(b->Read(x).value_or(0), 2u);
  EXPECT_TRUE(b->Read(x).error().Eh(base::ErrFim()));
  EXPECT_FALSE(b->Write(std::vector<uint8_t>{1}));
}

TEST(Memoria, CortavelDerrubaOsDoisLados) {
  auto [a, b] = ParMemoria();
  auto c = std::make_shared<Cortavel>(a);
  uint8_t x[8];
  std::jthread pendente([&] {
    // The error is not compared: it comes from the closed connection if the read was already
    // waiting, or from the wrapper if it started after the cut.
    auto r = c->Read(x);
    EXPECT_FALSE(r);
  });
  std::jthread outro([&] { EXPECT_TRUE(b->Read(x).error().Eh(base::ErrFim())); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(c->Cortado());
  c->Cortar();
  EXPECT_TRUE(c->Cortado());
  EXPECT_EQ(c->Write(std::vector<uint8_t>{1}).error().Texto(), "transporte cortado");
}
