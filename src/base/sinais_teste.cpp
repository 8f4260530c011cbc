/*
 * Exercises the signalling classes and the task group with real threads. Short deadlines are used
 * where a wait must fail, and long ones where it must succeed, so a lost wake-up shows up as a
 * failure rather than a hang.
 */
#include "base/sinais.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/tarefas.h"

using namespace kelvara::base;
using namespace std::chrono;

TEST(Sinais, UnicoGuardaUmSo) {
  SinalUnico s;
  EXPECT_FALSE(s.Tentar());
  s.Postar();
  // The second post merges with the first, so only one Tentar succeeds below.
  s.Postar();
  EXPECT_TRUE(s.Tentar());
  EXPECT_FALSE(s.Tentar());
  EXPECT_FALSE(s.Esperar({}, Relogio::now() + 10ms));
  // Declared after s, so the jthread is joined before s is destroyed.
  std::jthread t([&] { s.Postar(); });
  EXPECT_TRUE(s.Esperar({}));
  std::stop_source fonte;
  fonte.request_stop();
  // There is no deadline here; the stop already requested is what ends the wait.
  EXPECT_FALSE(s.Esperar(fonte.get_token()));
}

TEST(Sinais, UnicoNaoPerdeAvisoEntreDuasTarefas) {
  // Pingue-pongue: cada volta espera o aviso da outra tarefa. Um aviso perdido entre
  // "olhou o sinal" e "foi dormir" trava a volta até o prazo.
  SinalUnico ping, pong;
  constexpr int kVoltas = 20000;
  std::atomic<int> falhas{0};
  std::jthread outra([&] {
    for (int i = 0; i < kVoltas; i++) {
      // A timeout is counted and the loop goes on, so the other task still gets its reply.
      if (!ping.Esperar({}, Relogio::now() + 10s)) falhas++;
      pong.Postar();
    }
  });
  for (int i = 0; i < kVoltas; i++) {
    ping.Postar();
    if (!pong.Esperar({}, Relogio::now() + 10s)) falhas++;
  }
  // Joined before reading falhas, so failures from the last turns are included.
  outra.join();
  EXPECT_EQ(falhas.load(), 0);
}

TEST(Sinais, DisparoFicaDisparado) {
  Disparo d;
  EXPECT_FALSE(d.Esperar({}, Relogio::now() + 5ms));
  std::jthread t([&] { d.Disparar(); });
  EXPECT_TRUE(d.Esperar());
  EXPECT_TRUE(d.Esperar());
  EXPECT_TRUE(d.Disparado());
}

TEST(Sinais, ContadorComEsperaLimitada) {
  ContadorTarefas c;
  // A counter at zero satisfies the wait at once, even with no time allowed.
  EXPECT_TRUE(c.Esperar(0ms));
  c.Entrar();
  c.Entrar();
  EXPECT_FALSE(c.Esperar(10ms));
  std::jthread t([&] {
    c.Sair();
    c.Sair();
  });
  EXPECT_TRUE(c.Esperar(10s));
  EXPECT_EQ(c.Quantas(), 0);
}

TEST(Tarefas, PararCancelaEJunta) {
  std::atomic<int> terminadas{0};
  {
    GrupoTarefas g;
    for (int i = 0; i < 4; i++)
      g.Iniciar([&](std::stop_token st) {
        Dormir(st, 1h);
        terminadas++;
      });
    g.Parar();
    // Each task would sleep for an hour, so reaching 4 here shows that Parar both woke and joined
    // them.
    EXPECT_EQ(terminadas.load(), 4);
    EXPECT_FALSE(g.Iniciar([](std::stop_token) {}));
  }
  std::stop_source fonte;
  EXPECT_TRUE(Dormir(fonte.get_token(), 1ms));
  fonte.request_stop();
  EXPECT_FALSE(Dormir(fonte.get_token(), 1h));
}
