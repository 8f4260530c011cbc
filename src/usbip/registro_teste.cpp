/*
 * Exercises the transfer record through its rendered text, plus the helpers for firmware names,
 * durations, hexadecimal and the debug switch. Starting a record in the past gives known stamps
 * and durations without sleeping. The once-only callbacks are raced from several threads and write
 * back to the record, which would deadlock if they ran with its mutex held.
 */
#include "usbip/registro.h"
#include "usbip/sessao.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

using namespace kelvara;
using namespace kelvara::usbip;
using namespace std::chrono;

namespace {

// The 0x55 filler covers the bytes that identification neither checks nor prints; a and b land at
// 16 and 17 and become the two numbers in the name.
std::vector<uint8_t> pacoteScanmatik(uint8_t a, uint8_t b) {
  std::vector<uint8_t> d(22, 0x55);
  d[0] = 0x00;
  d[1] = 0x12;
  d[16] = a;
  d[17] = b;
  d[20] = 0x02;
  d[21] = 0x03;
  return d;
}

// Linhas de Texto depois da linha em branco que separa o cabeçalho.
std::vector<std::string> corpo(const std::string& texto) {
  // Needs text produced by Texto, where the blank line is present even with no lines recorded and
  // each line ends in a newline, so both searches succeed.
  auto p = texto.find("\n\n");
  std::vector<std::string> linhas;
  for (size_t i = p + 2; i < texto.size();) {
    auto f = texto.find('\n', i);
    linhas.push_back(texto.substr(i, f - i));
    i = f + 1;
  }
  return linhas;
}

}  // namespace

TEST(Registro, LinhaComCarimbo) {
  Registro r(base::Relogio::now() - 1500ms);
  r.anotar("SUB  seq={} ep={:02x}", 7, 0x81);
  auto linhas = corpo(r.Texto());
  ASSERT_EQ(linhas.size(), 1u);
  // The stamp fills nine columns, here four spaces and 1.5xx. The two free digits tolerate just
  // under 100 ms between creating the record and writing the line.
  EXPECT_TRUE(std::regex_match(linhas[0], std::regex(R"(    1\.5\d\d SUB  seq=7 ep=81)"))) << linhas[0];
}

TEST(Registro, LimiteDeLinhas) {
  Registro r;
  for (int i = 0; i < 6003; i++) r.anotar("linha {}", i);
  // Made after the line limit was reached: the count in the header must still go up.
  r.transferencia(0x81, 0);
  auto t = r.Texto();
  auto cabeca = t.substr(0, t.find("\n\n") + 2);
  EXPECT_TRUE(std::regex_match(cabeca, std::regex("transferencias: 1 \\(duracao 0s\\)\n"
                                                  "\\(registro detalhado limitado as primeiras 6000 linhas; 3 omitidas\\)\n\n")))
      << cabeca;
  auto linhas = corpo(t);
  ASSERT_EQ(linhas.size(), 6000u);
  EXPECT_NE(linhas.front().find("linha 0"), std::string::npos);
  EXPECT_NE(linhas.back().find("linha 5999"), std::string::npos);
}

TEST(Registro, SoContagemFicaVazio) {
  Registro r;
  r.transferencia(0x02, 0);
  r.transferencia(0x02, 0xC0000004);
  // Emptiness looks at lines only; counted transfers and errors do not change it.
  EXPECT_TRUE(r.Vazio());
  EXPECT_EQ(r.Texto(), "transferencias: 2 (duracao 0s)\nerros ep=02 st=c0000004: 1\n\n");
  r.anotar("x");
  EXPECT_FALSE(r.Vazio());
}

TEST(Registro, ErrosOrdenadosPorChave) {
  Registro r;
  r.transferencia(0x81, 0xC0000004);
  r.transferencia(0x02, 0xC0010000);
  r.transferencia(0x02, 0xC0000004);
  r.transferencia(0x02, 0xC0010000);
  r.transferencia(0x81, 0);
  // Errors come out in key order, not order of arrival, and the successful transfer adds to the
  // total alone.
  EXPECT_EQ(r.Texto(),
            "transferencias: 5 (duracao 0s)\n"
            "erros ep=02 st=c0000004: 1\n"
            "erros ep=02 st=c0010000: 2\n"
            "erros ep=81 st=c0000004: 1\n\n");
}

TEST(Registro, Duracao) {
  // Rounding comes before the split into units: 3599.5 s becomes 3600 s and prints as 1h0m0s, not
  // as 59 minutes and 60 seconds.
  struct Caso {
    nanoseconds d;
    const char* texto;
  } casos[] = {
      {400ms, "0s"},   {0ns, "0s"},         {1499ms, "1s"},         {1500ms, "2s"},
      {45s, "45s"},    {90s, "1m30s"},      {120s, "2m0s"},         {3600s, "1h0m0s"},
      {3723s, "1h2m3s"}, {3599500ms, "1h0m0s"},
  };
  for (auto& c : casos) EXPECT_EQ(duracaoSegundos(c.d), c.texto) << c.d.count();
  // O mesmo arredondamento na escala de microssegundos das linhas RET.
  EXPECT_EQ(arredondar(1499ns, 1us), 1us);
  EXPECT_EQ(arredondar(1500ns, 1us), 2us);
  EXPECT_EQ(arredondar(-1500ns, 1us), -2us);

  Registro r(base::Relogio::now() - 90s);
  EXPECT_EQ(r.Texto().substr(0, 33), "transferencias: 0 (duracao 1m30s)");
}

TEST(Registro, Firmware) {
  // After the accepted packet, the cases from "outro fabricante" to "byte 21 errado" break one
  // condition at a time.
  struct Caso {
    const char* nome;
    uint16_t vid;
    std::vector<uint8_t> dados;
    std::string esperado;
  } casos[] = {
      {"reconhecido", 0x20A2, pacoteScanmatik(0x0A, 0xB1), "Scanmatik 0A B1"},
      {"outro fabricante", 0x20A3, pacoteScanmatik(1, 2), ""},
      {"23 bytes", 0x20A2, [] { auto d = pacoteScanmatik(1, 2); d.push_back(0); return d; }(), ""},
      {"byte 1 errado", 0x20A2, [] { auto d = pacoteScanmatik(1, 2); d[1] = 0x13; return d; }(), ""},
      {"byte 21 errado", 0x20A2, [] { auto d = pacoteScanmatik(1, 2); d[21] = 0x04; return d; }(), ""},
      {"vazio", 0x20A2, {}, ""},
  };
  for (auto& c : casos) EXPECT_EQ(identificarFirmware(c.vid, c.dados), c.esperado) << c.nome;
}

TEST(Registro, FirmwareUmaVezSo) {
  Registro r;
  std::atomic<int> chamadas = 0;
  std::string nome;
  r.AoIdentificar = [&](const std::string& n) {
    chamadas++;
    nome = n;
    r.anotar("no retorno");  // sem trava tomada: o dono pode escrever no registro
  };
  r.firmware(0x20A3, pacoteScanmatik(1, 2));  // outro vid
  {
    // The jthreads join when this block closes, so nome can be read afterwards without a lock.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; i++) ts.emplace_back([&] { r.firmware(0x20A2, pacoteScanmatik(0xFE, 0x01)); });
  }
  // A different version arriving later must not replace or repeat the first one.
  r.firmware(0x20A2, pacoteScanmatik(0x11, 0x22));
  EXPECT_EQ(chamadas.load(), 1);
  EXPECT_EQ(nome, "Scanmatik FE 01");
  auto linhas = corpo(r.Texto());
  // The record writes its FIRMWARE line before calling back, which fixes the order of the two.
  // Dropping 10 characters removes the stamp and its space.
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_EQ(linhas[0].substr(10), "FIRMWARE Scanmatik FE 01");
  EXPECT_EQ(linhas[1].substr(10), "no retorno");
}

TEST(Registro, FirmwareSemAoIdentificar) {
  Registro r;
  r.firmware(0x20A2, pacoteScanmatik(1, 2));
  EXPECT_TRUE(r.Vazio());
  // Definido depois, ainda reconhece: nada ficou marcado antes.
  int chamadas = 0;
  r.AoIdentificar = [&](const std::string&) { chamadas++; };
  r.firmware(0x20A2, pacoteScanmatik(1, 2));
  EXPECT_EQ(chamadas, 1);
}

TEST(Registro, AparelhoSumidoAvisaUmaVez) {
  Registro r;
  std::atomic<int> avisos = 0;
  r.AoSumir = [&] {
    avisos++;
    r.anotar("no retorno");  // sem trava tomada, como no AoIdentificar
  };
  // Both count as errors, yet neither uses up the single warning.
  r.transferencia(0x81, UsbdStallPid);
  r.transferencia(0x81, UsbdCancelado);
  EXPECT_EQ(avisos.load(), 0) << "só o aparelho sumido avisa";
  {
    std::vector<std::jthread> ts;
    // Eight threads report the loss at once; the flag, set under the mutex, must let one warning
    // out.
    for (int i = 0; i < 8; i++) ts.emplace_back([&] { r.transferencia(0x02, UsbdSumiu); });
  }
  EXPECT_EQ(avisos.load(), 1);
  EXPECT_NE(r.Texto().find("ep=02 st=c0007000"), std::string::npos) << "e conta como erro, como antes";
}

TEST(Registro, HexCurto) {
  std::vector<uint8_t> d49(49);
  for (size_t i = 0; i < d49.size(); i++) d49[i] = static_cast<uint8_t>(i);
  std::span<const uint8_t> s(d49);
  std::string hex48 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
  // Exactly at the limit there is no ellipsis; one byte more adds it, and the digits shown stay
  // the same.
  EXPECT_EQ(hexCurto(s.first(48), 48), hex48);
  EXPECT_EQ(hexCurto(s, 48), hex48 + "\u2026");
  EXPECT_EQ(hexCurto({}, 48), "");
  EXPECT_EQ(hexCurto(s.first(2), 1), "00\u2026");
}

TEST(Registro, ChaveDeDepuracao) {
  // The comparison is of the whole text, not of a number, so "01" and "1 " leave debugging off.
  struct Caso {
    const char* valor;
    bool liga;
  } casos[] = {{"1", true}, {nullptr, false}, {"", false}, {"true", false}, {"01", false}, {"1 ", false}, {"0", false}};
  for (auto& c : casos) EXPECT_EQ(depuracaoDe(c.valor), c.liga) << (c.valor ? c.valor : "(nenhuma)");
}
