#include "base/texto.h"

#include <gtest/gtest.h>

using namespace kelvara::base;

TEST(Texto, AparaTodoEspacoUnicode) {
  struct Caso {
    const char* entrada;
    const char* esperado;
  } casos[] = {
      {"  relay.exemplo.com\t\n", "relay.exemplo.com"},
      {"\u00A0relay.exemplo.com\u00A0", "relay.exemplo.com"},   // colado de uma página
      {"\u3000\u2003a b\u202F\u2028", "a b"},                    // espaço interno fica
      {"\u00A0\u1680\u0085", ""},
      {"\xFF x \xFE", "\xFF x \xFE"},                            // bytes inválidos não são espaço
      {"\u200Bx", "\u200Bx"},                                    // espaço de largura zero não é branco
  };
  for (const auto& c : casos) EXPECT_EQ(Aparar(c.entrada), c.esperado) << c.entrada;
}

TEST(Texto, MaiusculasUnicode) {
  struct Caso {
    const char* entrada;
    const char* esperado;
  } casos[] = {
      {"abcd-efgh", "ABCD-EFGH"},
      {"ação-ñü", "AÇÃO-ÑÜ"},
      {"ǆ ǉ ÿ", "Ǆ Ǉ Ÿ"},
      {"ωψ жя ǳ", "ΩΨ ЖЯ Ǳ"},
      {"ａｂｃ", "ＡＢＣ"},       // largura total
      {"ß ı", "ß I"},            // sem mapeamento simples de um caractere; i sem ponto
      {"x\xC3y\xFF", "X\xC3Y\xFF"},  // bytes inválidos ficam
  };
  for (const auto& c : casos) EXPECT_EQ(Maiusculas(c.entrada), c.esperado) << c.entrada;
}
