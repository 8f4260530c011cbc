/*
 * Checks the text formatting helpers and the Base64 pair against tables of exact expected strings.
 * Each table row is an independent case, and the failing input is printed with the mismatch.
 */
#include "base/formato.h"

#include <gtest/gtest.h>

using namespace kelvara::base;
using namespace std::chrono;

TEST(Formato, DuracaoComoNoRegistro) {
  struct Caso {
    nanoseconds d;
    const char* texto;
  };
  // The values sit on both sides of each unit change, such as 999ns and 1.5µs. The INT64_MIN row
  // covers the one value whose magnitude doesn't fit in int64_t.
  const Caso casos[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {250us, "250µs"},
      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {1234ms, "1.234s"},
      {2s, "2s"},
      {75s, "1m15s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : casos) EXPECT_EQ(Duracao(c.d), c.texto) << c.d.count();
}

TEST(Formato, AspasComoGo) {
  struct Caso {
    std::string entrada;
    const char* saida;
  };
  // The control-byte row passes an explicit length, since a plain literal would end at its leading
  // NUL. The lone "\xc3" is a lead byte with no continuation, so it must come out as a hex escape.
  const Caso casos[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"ação", "\"ação\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : casos) EXPECT_EQ(Aspas(c.entrada), c.saida) << c.entrada;
}

TEST(Formato, HexEFixo) {
  const uint8_t b[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(Hex(b), "000fabff");
  EXPECT_EQ(Hex(std::string_view("AZ")), "415a");
  EXPECT_EQ(Hex(std::span<const uint8_t>()), "");
  EXPECT_EQ(Fixo93(1.5), "    1.500");
  // Rounding to three places gives exactly nine characters, so no padding is added.
  EXPECT_EQ(Fixo93(12345.6789), "12345.679");
  EXPECT_EQ(Fixo93(-0.25), "   -0.250");
}

#include "base/base64.h"

TEST(Formato, Base64IdaEVolta) {
  struct Caso {
    std::string plano, codificado;
  };
  // Lengths of one to four bytes cover two, one and no padding characters; the last row needs '/'
  // from the standard alphabet.
  const Caso casos[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : casos) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.plano.data()), c.plano.size());
    EXPECT_EQ(Base64(b), c.codificado);
    auto d = DeBase64(c.codificado);
    // Must stop the test on failure, because the next line dereferences d.
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plano);
  }
  // Covers missing padding, too much of it, data after it, a character outside the alphabet, and
  // padding at the start.
  for (const char* ruim : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(DeBase64(ruim)) << ruim;
}
