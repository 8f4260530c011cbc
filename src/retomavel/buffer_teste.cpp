#include "retomavel/buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace kelvara::retomavel;

namespace {
std::vector<uint8_t> sequencia(size_t n, uint8_t de) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), de);
  return v;
}

std::vector<uint8_t> conteudo(const Anel& a) {
  std::vector<uint8_t> v(a.Tamanho());
  a.Copiar(0, v);
  return v;
}
}  // namespace

TEST(Anel, ReservaDaVoltaNoFimEDescarteNaoMoveOEspacoLivre) {
  Anel a;
  auto primeiros = sequencia(60 * 1024, 0);
  a.Anexar(primeiros);  // capacidade inicial de 64 KiB
  a.Descartar(60 * 1024 - 10);
  auto r = a.Reservar(6000);
  // O espaço livre dá a volta: 4 KiB no fim da memória, o resto no começo.
  ASSERT_EQ(r[0].size(), 4096u);
  ASSERT_EQ(r[1].size(), 6000u - 4096u);
  auto novos = sequencia(6000, 100);
  std::copy(novos.begin(), novos.begin() + 4096, r[0].begin());
  std::copy(novos.begin() + 4096, novos.end(), r[1].begin());
  // Quem lê descarta tudo antes do compromisso: a reserva continua valendo.
  auto antes = conteudo(a);
  a.Descartar(a.Tamanho());
  a.Comprometer(6000);
  EXPECT_EQ(conteudo(a), novos);
  EXPECT_EQ(antes, std::vector<uint8_t>(primeiros.end() - 10, primeiros.end()));
}

TEST(Anel, MemoriaSeguraContinuaLegivelDepoisDeCrescer) {
  Anel a;
  a.Anexar(sequencia(1000, 7));
  auto pino = a.Memoria();
  auto trecho = a.Trecho(0, 1000);
  a.Anexar(sequencia(200 * 1024, 1));  // cresce para outra memória
  EXPECT_NE(a.Memoria(), pino);
  EXPECT_EQ(std::vector<uint8_t>(trecho[0].begin(), trecho[0].end()), sequencia(1000, 7));
  auto tudo = conteudo(a);
  EXPECT_EQ(std::vector<uint8_t>(tudo.begin(), tudo.begin() + 1000), sequencia(1000, 7));
  EXPECT_EQ(tudo.size(), 1000u + 200 * 1024);
}
