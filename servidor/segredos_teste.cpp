/*
 * Checks the secrets functions and the failure limiter through their public interface, with no
 * network or database. Generated values are matched against their exact text form and against each
 * other, while a password hash goes from ResumirSenha into ConferirSenha. The limiter gets its
 * instants as arguments, so a 60-second window is tested without sleeping.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "servidor/segredos.h"

using namespace kelvara::servidor;
using namespace std::chrono;

TEST(Segredos, CodigoComoOClienteDigita) {
  struct Caso {
    const char* digitado;
    const char* esperado;  // nulo: recusado
  } casos[] = {
      {"ABCD-EFGH", "ABCD-EFGH"},
      {"  abcd-efgh \n", "ABCD-EFGH"},
      {"abcdefgh", "ABCD-EFGH"},
      {"ab cd ef gh", "ABCD-EFGH"},
      {"ABCD-EFG", nullptr},     // curto
      {"ABCD-EFGHJ", nullptr},   // longo
      {"ABCD-EFG1", nullptr},    // dígito
      {"ABCD-EFGI", nullptr},    // I não existe nos códigos
      {"ABCD-ÉFGH", nullptr},    // fora do alfabeto
      {"", nullptr},
  };
  for (const auto& c : casos) {
    auto r = NormalizarCodigo(c.digitado);
    if (c.esperado) {
      // ASSERT leaves the test here, so the next line never dereferences an empty optional.
      ASSERT_TRUE(r) << c.digitado;
      EXPECT_EQ(*r, c.esperado) << c.digitado;
    } else {
      EXPECT_FALSE(r) << c.digitado << " -> " << *r;
    }
  }
}

TEST(Segredos, CodigosTokensESessoesNovos) {
  std::set<std::string> vistos;
  for (int i = 0; i < 200; i++) {
    auto c = NovoCodigo();
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::regex_match(*c, std::regex("[A-HJ-NP-Z]{4}-[A-HJ-NP-Z]{4}"))) << *c;
    // A generated code is already in normal form, so normalizing it must change nothing.
    EXPECT_EQ(NormalizarCodigo(*c), *c);
    vistos.insert(*c);
  }
  // Allows up to four repeats: 196 distinct codes out of 200 still pass.
  EXPECT_GT(vistos.size(), 195u);  // 24^8 possibilidades: repetição aqui seria fonte viciada
  auto t1 = NovoToken(), t2 = NovoToken();
  ASSERT_TRUE(t1 && t2);
  // Two hex digits per byte: 32 bytes give 64 characters.
  EXPECT_TRUE(std::regex_match(*t1, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*t1, *t2);
  auto s = NovaSessao();
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::regex_match(*s, std::regex("[0-9a-f]{32}")));
}

TEST(Segredos, SenhaConfereSoComAPropria) {
  CustoScrypt barato{10, 8, 1};  // custo baixo só para o teste ser rápido
  auto h = ResumirSenha("senha certa", barato);
  ASSERT_TRUE(h);
  // The cost travels inside the text, which is why ConferirSenha takes no cost argument.
  EXPECT_TRUE(h->starts_with("scrypt$10$8$1$")) << *h;
  EXPECT_EQ(h->find("senha certa"), std::string::npos);
  EXPECT_TRUE(ConferirSenha("senha certa", *h));
  EXPECT_FALSE(ConferirSenha("senha certA", *h));
  EXPECT_FALSE(ConferirSenha("", *h));
  // Sal novo a cada vez.
  auto h2 = ResumirSenha("senha certa", barato);
  ASSERT_TRUE(h2);
  // Password and cost are equal in both calls, so only the salt can make the texts differ.
  EXPECT_NE(*h, *h2);
  // Texto guardado malformado ou com custo absurdo nunca confere.
  for (std::string ruim : {std::string(""), std::string("scrypt$10$8$1$xx"), h->substr(0, h->size() - 4),
                           std::string("scrypt$40$8$1$") + h->substr(14), std::string("bcrypt") + h->substr(6)})
    EXPECT_FALSE(ConferirSenha("senha certa", ruim)) << ruim;
}

TEST(Segredos, LimitadorPorJanela) {
  Limitador l(3, seconds(60));
  auto t0 = steady_clock::now();
  // Failures at 0 s and 1 s: two, still below the maximum of three.
  for (int i = 0; i < 2; i++) l.Falhou("a", t0 + seconds(i));
  EXPECT_FALSE(l.Bloqueado("a", t0 + seconds(2)));
  l.Falhou("a", t0 + seconds(2));
  EXPECT_TRUE(l.Bloqueado("a", t0 + seconds(3)));
  EXPECT_FALSE(l.Bloqueado("b", t0 + seconds(3)));  // outra chave não sofre
  // A primeira falha sai da janela: volta a valer, até a próxima falha.
  auto t1 = t0 + milliseconds(60500);
  // At 60.5 s the failure from 0 s has expired; those from 1 s and 2 s remain, so the count is
  // two.
  EXPECT_FALSE(l.Bloqueado("a", t1));
  l.Falhou("a", t1);
  EXPECT_TRUE(l.Bloqueado("a", t1));
  l.Limpar("a");
  EXPECT_FALSE(l.Bloqueado("a", t1));
}

TEST(Segredos, ComparacaoConstante) {
  EXPECT_TRUE(IguaisTempoConstante("chave", "chave"));
  EXPECT_FALSE(IguaisTempoConstante("chave", "chavE"));
  // Different lengths must compare unequal even when one text is a prefix of the other.
  EXPECT_FALSE(IguaisTempoConstante("chave", "chave "));
  EXPECT_FALSE(IguaisTempoConstante("", "x"));
  // The well-known SHA-256 test vector for "abc", which also pins the lowercase hex form.
  EXPECT_EQ(Resumo("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
