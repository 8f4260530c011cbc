/*
 * Pins the JSON form of messages, devices, nodes and login records in both directions. Encoded
 * output is compared with literal text, so key order and omitted keys are part of the contract,
 * while decoding is checked for what it forgives and what it rejects. A round trip joins the two,
 * and another test holds the piecewise encoding of node lists to the whole-message one. The tests
 * share only a sample device, built afresh on each call.
 */
#include "protocolo/protocolo.h"

#include <gtest/gtest.h>

#include "protocolo/json.h"

using namespace kelvara::protocolo;

namespace {
Dispositivo teclado() {
  // Each pair of backslashes here is one character of the ID. In the raw strings expected below,
  // the same pair is two characters, the JSON escape for one backslash.
  return {.ID = "USB\\VID_046D&PID_C31C\\5&1", .Nome = "Teclado", .Descricao = "Teclado ou mouse",
          .Classe = "Entrada", .VID = "046D", .PID = "C31C", .Driver = "kbdhid", .Bloqueado = true};
}
}  // namespace

TEST(Protocolo, CodificacaoSegueOrdemEOmissoes) {
  Dispositivo emUso = teclado();
  emUso.Bloqueado = false;
  emUso.Firmware = "v1";
  emUso.EmUsoPor = "abc";
  emUso.EmUsoPorNome = "PC do técnico";
  // UltimoContato and Dispositivos stay unset to show that a node still writes both keys, as the
  // year 1 timestamp and null. An empty Conta, by contrast, drops its key.
  No semDisp{.ID = "n1", .Nome = "PC", .Papel = "cliente", .Modo = "app", .Online = true};
  No comConta = semDisp;
  comConta.Conta = "c1";
  comConta.UltimoContato = *kelvara::base::LerRFC3339("2025-03-01T10:00:00.25Z");
  comConta.Dispositivos = {teclado()};

  struct Caso {
    std::string obtido, esperado;
  };
  // Omission is decided field by field. Canal 0 vanishes while 3 is written, yet a false bloqueado
  // stays, and an empty RespostaLogin still carries its conta object.
  const Caso casos[] = {
      {Codificar(Mensagem{.Tipo = "novo_codigo"}), R"({"tipo":"novo_codigo"})"},
      {Codificar(Mensagem{.Tipo = "encerrar"}), R"({"tipo":"encerrar"})"},
      {Codificar(Mensagem{.Tipo = "tunel", .Sessao = "s1", .Canal = 0}), R"({"tipo":"tunel","sessao":"s1"})"},
      {Codificar(Mensagem{.Tipo = "tunel", .Sessao = "s1", .Canal = 3}),
       R"({"tipo":"tunel","sessao":"s1","canal":3})"},
      {Codificar(Mensagem{.Tipo = "ola",
                          .Ola = Ola{.ID = "i", .Nome = "n", .Papel = "tecnico", .Modo = "app", .Credencial = "t",
                                     .Versao = VersaoProtocolo}}),
       R"({"tipo":"ola","ola":{"id":"i","nome":"n","papel":"tecnico","modo":"app","credencial":"t","versao":5}})"},
      {Codificar(Mensagem{.Tipo = "dispositivos"}), R"({"tipo":"dispositivos"})"},
      {Codificar(Mensagem{.Tipo = "ok", .Conta = InfoConta{"a@b", "ABCD"}, .Token = "tk", .Sessoes = {"s1", "s2"}}),
       R"({"tipo":"ok","conta":{"email":"a@b","codigo_cliente":"ABCD"},"token":"tk","sessoes":["s1","s2"]})"},
      {Codificar(teclado()),
       R"({"id":"USB\\VID_046D&PID_C31C\\5&1","nome":"Teclado","descricao":"Teclado ou mouse","classe":"Entrada","vid":"046D","pid":"C31C","driver":"kbdhid","bloqueado":true})"},
      {Codificar(emUso),
       R"({"id":"USB\\VID_046D&PID_C31C\\5&1","nome":"Teclado","descricao":"Teclado ou mouse","classe":"Entrada","vid":"046D","pid":"C31C","driver":"kbdhid","bloqueado":false,"firmware":"v1","em_uso_por":"abc","em_uso_por_nome":"PC do técnico"})"},
      {Codificar(semDisp),
       R"({"id":"n1","nome":"PC","papel":"cliente","modo":"app","online":true,"ultimo_contato":"0001-01-01T00:00:00Z","dispositivos":null})"},
      {Codificar(comConta),
       R"({"conta":"c1","id":"n1","nome":"PC","papel":"cliente","modo":"app","online":true,"ultimo_contato":"2025-03-01T10:00:00.25Z","dispositivos":[{"id":"USB\\VID_046D&PID_C31C\\5&1","nome":"Teclado","descricao":"Teclado ou mouse","classe":"Entrada","vid":"046D","pid":"C31C","driver":"kbdhid","bloqueado":true}]})"},
      {Codificar(PedidoLogin{"a@b", "x"}), R"({"email":"a@b","senha":"x"})"},
      {Codificar(PedidoLogin{"a@b", "x", "k"}), R"({"email":"a@b","senha":"x","chave_cadastro":"k"})"},
      {Codificar(RespostaLogin{}), R"({"conta":{"email":"","codigo_cliente":""}})"},
      {Codificar(RespostaLogin{.Erro = "senha incorreta"}),
       R"({"conta":{"email":"","codigo_cliente":""},"erro":"senha incorreta"})"},
  };
  for (const auto& c : casos) EXPECT_EQ(c.obtido, c.esperado);
}

// O "estado" montado de nós já codificados é o mesmo texto da mensagem inteira: nenhum, um, vários,
// com nomes que pedem escape e UTF-8 inválido.
TEST(Protocolo, EstadoDeNosCodificadosIgualAoDaMensagem) {
  No aspas{.ID = "a", .Nome = "PC \"x\"\n\\", .Papel = "tecnico", .Online = true, .Dispositivos = {teclado()}};
  // The fourth byte, 0xC3, opens a two-byte UTF-8 sequence that never continues, so both encoding
  // paths must treat it alike.
  No invalido{.ID = "b", .Nome = std::string("caf\xc3", 4), .Papel = "cliente"};
  No semNada{.ID = "c"};
  for (const auto& nos : std::vector<std::vector<No>>{{}, {semNada}, {aspas, invalido, semNada}}) {
    std::vector<std::string> cod;
    for (const auto& n : nos) cod.push_back(Codificar(n));
    // The views borrow from cod, so they are taken only after its last push_back; a reallocation
    // could leave earlier ones dangling.
    std::vector<std::string_view> vistas(cod.begin(), cod.end());
    EXPECT_EQ(CodificarEstado(vistas), Codificar(Mensagem{.Tipo = "estado", .Nos = nos}));
  }
}

TEST(Protocolo, IdaEVoltaPreservaTudo) {
  // Non-default values matter here: a lost key would decode to the default, and a field left empty
  // would still compare equal.
  Mensagem m{.Tipo = "estado",
             .Ola = Ola{.ID = "i", .Versao = 5},
             .Dispositivos = {teclado()},
             .Nos = {No{.ID = "n", .UltimoContato = kelvara::base::Tempo::Agora(), .Dispositivos = {teclado()}}},
             .No = "n",
             .Dispositivo = "d",
             .Tecnico = "t",
             .Texto = "x\ny",
             .Codigo = "c",
             .Sessao = "s",
             .Canal = 7,
             .Conta = InfoConta{"e", "C"},
             .Token = "tk",
             .Sessoes = {"a"}};
  // The appended newline checks that whitespace after the object is accepted.
  auto lida = DecodificarMensagem(Codificar(m) + "\n");
  ASSERT_TRUE(lida) << lida.error().Texto();
  EXPECT_EQ(*lida, m);
}

TEST(Protocolo, LeituraTolerante) {
  // Chaves ausentes, null e desconhecidas: valores zero, sem erro.
  auto m = DecodificarMensagem(R"({"tipo":"estado","nos":null,"ola":null,"conta":null,"extra":{"a":[1]},
    "dispositivos":[{"id":"x","desconhecida":1,"em_uso_por":null}]})");
  ASSERT_TRUE(m) << m.error().Texto();
  EXPECT_TRUE(m->Nos.empty());
  EXPECT_FALSE(m->Ola);
  EXPECT_FALSE(m->Conta);
  ASSERT_EQ(m->Dispositivos.size(), 1u);
  EXPECT_EQ(m->Dispositivos[0].ID, "x");
  EXPECT_FALSE(m->Dispositivos[0].Bloqueado);

  auto no = DecodificarMensagem(R"({"tipo":"estado","nos":[{"id":"n","dispositivos":null}]})");
  ASSERT_TRUE(no);
  // An absent timestamp and a null list read back as the same empty state that the encoder writes
  // for an unset node.
  EXPECT_TRUE(no->Nos[0].UltimoContato.Zero());
  EXPECT_TRUE(no->Nos[0].Dispositivos.empty());

  auto vazia = DecodificarMensagem(R"({"tipo":"tunel","sessao":"s"})");
  ASSERT_TRUE(vazia);
  // Mirrors the encoder, which omits channel 0: absence has to read back as 0.
  EXPECT_EQ(vazia->Canal, 0);

  // A refusal is ordinary data: a filled erro does not make decoding fail, and the account may
  // lack its codigo_cliente.
  auto r = DecodificarRespostaLogin(R"({"token":"t","conta":{"email":"a"},"erro":"recusado"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Erro, "recusado");
  EXPECT_EQ(r->Conta.Email, "a");
}

TEST(Protocolo, TipoErradoEhErro) {
  // Unlike null, a value of the wrong type fails the whole message, even deep inside a list
  // element. For canal, 1.5 is not an integer, and 99999999999999999999 exceeds even the unsigned
  // 64-bit maximum, 18446744073709551615.
  const char* ruins[] = {
      R"({"tipo":1})",
      R"({"tipo":"x","canal":"3"})",
      R"({"tipo":"x","canal":1.5})",
      R"({"tipo":"x","canal":99999999999999999999})",
      R"({"tipo":"x","nos":{}})",
      R"({"tipo":"x","ola":"texto"})",
      R"({"tipo":"x","sessoes":[1]})",
      R"({"tipo":"x","dispositivos":[{"bloqueado":"sim"}]})",
      R"({"tipo":"x","nos":[{"ultimo_contato":"ontem"}]})",
      R"([1,2])",
      R"({"tipo":)",
      "",
  };
  for (const char* j : ruins) EXPECT_FALSE(DecodificarMensagem(j)) << j;
  EXPECT_FALSE(DecodificarPedidoLogin(R"({"email":true})"));
}

TEST(Protocolo, UTF8InvalidoNaoDerrubaACodificacao) {
  Dispositivo d{.Nome = "Disp\xff"};
  // 0xFF never occurs in valid UTF-8, so it must come out as U+FFFD, whose bytes are EF BF BD.
  // Searching for the fragment keeps the device's other keys out of the check.
  EXPECT_NE(Codificar(d).find("Disp\xef\xbf\xbd"), std::string::npos);
}
