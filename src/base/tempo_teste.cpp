/*
 * Checks that RFC 3339 text and Tempo values convert both ways, from the year 1 zero to the
 * current clock, and that malformed text is refused. Each table row gives an input with its
 * expected seconds, nanoseconds and rewritten text, so it exercises LerRFC3339 and RFC3339
 * together. The last test covers random hexadecimal strings.
 */
#include "base/tempo.h"

#include <gtest/gtest.h>

#include "base/aleatorio.h"

using namespace kelvara::base;

TEST(Tempo, ZeroEhOAnoUm) {
  Tempo z;
  EXPECT_TRUE(z.Zero());
  EXPECT_EQ(RFC3339(z), "0001-01-01T00:00:00Z");
  auto lido = LerRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(lido);
  EXPECT_TRUE(lido->Zero());
}

TEST(Tempo, TextosRFC3339) {
  struct Caso {
    const char* entrada;
    int64_t unix;
    // Counts forward from unix even before 1970: -1 with 250000000 is 0.75 s before the epoch.
    int32_t nano;
    const char* saida;
  };
  const Caso casos[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-02-29T12:34:56.5Z", 1709210096, 500000000, "2024-02-29T12:34:56.5Z"},
      {"2024-02-29T12:34:56.000000001Z", 1709210096, 1, "2024-02-29T12:34:56.000000001Z"},
      {"2024-02-29T09:34:56-03:00", 1709210096, 0, "2024-02-29T12:34:56Z"},
      {"1969-12-31T23:59:59.25Z", -1, 250000000, "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : casos) {
    auto t = LerRFC3339(c.entrada);
    // Stops the test here, since the lines below dereference t.
    ASSERT_TRUE(t) << c.entrada;
    EXPECT_EQ(t->unix, c.unix) << c.entrada;
    EXPECT_EQ(t->nano, c.nano) << c.entrada;
    EXPECT_EQ(RFC3339(*t), c.saida);
  }
  for (const char* ruim : {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                           "2024-01-01T00:00:00.Z", "2024-01-01T25:00:00Z", "2024-01-01T00:00:00+0300"})
    EXPECT_FALSE(LerRFC3339(ruim)) << ruim;
}

TEST(Tempo, AgoraIdaEVolta) {
  Tempo t = Tempo::Agora();
  auto lido = LerRFC3339(RFC3339(t));
  ASSERT_TRUE(lido);
  EXPECT_EQ(*lido, t);
}

TEST(Aleatorio, HexTemODobroDeDigitosEVaria) {
  auto a = HexAleatorio(16), b = HexAleatorio(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}
