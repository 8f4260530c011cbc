/*
 * Pins the USB/IP wire format byte by byte, in both directions: device descriptions and replies
 * going out, commands coming in. An in-memory connection hands prepared input over in small pieces
 * and keeps the output split as it was written, so the tests see how many bytes were consumed and
 * how many writes were made. Small builders produce headers and descriptors, and tables of cases
 * chain them into streams or configurations. The limits and error kinds fixed here are the ones
 * the session loop relies on to tell a normal end from a broken stream.
 */
#include "usbip/formato.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "usbip/sessao.h"

using namespace kelvara;
using namespace kelvara::usbip;

namespace {

// Conexão em memória: entrega os bytes dados aos pedaços (para exercitar o buffer) e
// depois o fim do fluxo; guarda o que for escrito.
class ConexaoMemoria : public base::Conexao {
 public:
  // pedaco caps what one Read returns. With the default of 7, a 48-byte header needs at least
  // seven reads, so a reader that expects it whole in one call fails.
  explicit ConexaoMemoria(std::vector<uint8_t> entrada = {}, size_t pedaco = 7)
      : entrada_(std::move(entrada)), pedaco_(pedaco) {}
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override {
    // The end is reported only after all bytes were delivered, so a truncated message first yields
    // what it has and then the end.
    if (pos_ == entrada_.size()) return base::Falha(base::ErrFim());
    size_t n = std::min({buf.size(), pedaco_, entrada_.size() - pos_});
    std::memcpy(buf.data(), entrada_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Resultado<size_t> Write(std::span<const uint8_t> buf) override {
    // Separate elements keep the write boundaries, which lets a test require that a message goes
    // out in a single write.
    escritas.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  base::Status Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  base::Status SetDeadline(base::Instante) override { return {}; }
  base::Status SetReadDeadline(base::Instante) override { return {}; }
  base::Status SetWriteDeadline(base::Instante) override { return {}; }

  // Counts what left the connection, including bytes a reader may have buffered ahead. It equals
  // the bytes consumed only when the reader fetches no more than it needs, hence the Leitor built
  // with 1 in the tests that compare it.
  size_t Lidos() const { return pos_; }
  std::vector<std::vector<uint8_t>> escritas;

 private:
  std::vector<uint8_t> entrada_;
  size_t pedaco_;
  size_t pos_ = 0;
};

// The word at offset 20 has two meanings: flags in a submit (type 1) and the target seqnum in an
// unlink (type 2). The values fixed here are distinctive, so a field decoded from the wrong offset
// shows up in CamposDoComando.
std::vector<uint8_t> cabecalho(uint32_t tipo, uint32_t seq, uint32_t dir, uint32_t ep, uint32_t campo20,
                               uint32_t tamanho, uint32_t pacotes) {
  std::vector<uint8_t> b(TamComando, 0);
  poe32(&b[0], tipo);
  poe32(&b[4], seq);
  poe32(&b[8], 0x00010002);
  poe32(&b[12], dir);
  poe32(&b[16], ep);
  poe32(&b[20], campo20);
  poe32(&b[24], tamanho);
  // As a signed 32-bit number this is -16, which checks that the start frame keeps its sign.
  poe32(&b[28], 0xFFFFFFF0);
  poe32(&b[32], pacotes);
  poe32(&b[36], 8);
  for (int i = 0; i < 8; i++) b[40 + i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

std::vector<uint8_t> junta(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Multi-byte fields are little-endian here, as USB defines them: 0x34, 0x12 is 0x1234. The
// description sent over the network turns them round, to 0x12, 0x34.
std::vector<uint8_t> descritorPadrao() {
  return {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x34, 0x12, 0x78, 0x56, 0x01, 0x02, 1, 2, 3, 1};
}

}  // namespace

TEST(Formato, CabecalhoDeOperacao) {
  ConexaoMemoria c;
  ASSERT_TRUE(escreverOp(c, OpRepImport, 1));
  ASSERT_EQ(c.escritas.size(), 1u);
  EXPECT_EQ(c.escritas[0], (std::vector<uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
}

// The index of the first zero, or the length when there is none. The session cuts the requested
// busid there, so a field filled with 32 characters must give 32 even without a terminator.
TEST(Formato, IndiceZero) {
  struct Caso {
    std::vector<uint8_t> b;
    size_t esperado;
  } casos[] = {
      {{'1', '-', '1', 0, 'x'}, 3},
      {{0, 1}, 0},
      {std::vector<uint8_t>(32, 'a'), 32},
      {{}, 0},
  };
  for (auto& c : casos) EXPECT_EQ(indiceZero(c.b), c.esperado);
}

TEST(Formato, DescricaoByteAByte) {
  // The header declares a total of 32 bytes, but 9 + 9 + 7 = 25 are present, and the interface
  // must still be found.
  std::vector<uint8_t> cfg = {9, 2, 32, 0, 3, 7, 0, 0x80, 50,  // 3 interfaces declaradas, valor 7
                              9, 4, 0, 0, 1, 0x08, 0x06, 0x50, 0,  // interface 0 alt 0
                              7, 5, 0x81, 2, 0, 2, 0};
  cfg.resize(25);
  auto d = descrever("1-1", 3, descritorPadrao(), cfg);
  ASSERT_TRUE(d);
  ConexaoMemoria c;
  ASSERT_TRUE(d->desc.escrever(c, true));
  ASSERT_EQ(c.escritas.size(), 1u);  // uma única escrita
  auto& b = c.escritas[0];
  // 256 bytes of path, 32 of busid and 24 of fixed fields make 312; the one interface found adds a
  // 4-byte record, although the configuration declares 3.
  ASSERT_EQ(b.size(), 312u + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data())), "/kelvara/1-1");
  // "/kelvara/1-1" takes 12 characters; the rest of the path field must be zero filled.
  EXPECT_TRUE(std::all_of(b.begin() + 12, b.begin() + 256, [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[256])), "1-1");
  std::vector<uint8_t> fixo(b.begin() + 288, b.begin() + 312);
  // Three 32-bit numbers (bus 1, device 1, speed 3), three 16-bit ones (0x1234, 0x5678, 0x0201),
  // then single bytes: class, subclass, protocol, active configuration 7, number of configurations
  // 1 and declared interfaces 3.
  EXPECT_EQ(fixo, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0x12, 0x34, 0x56, 0x78, 0x02, 0x01,
                                        0xEF, 0x02, 0x01, 7, 1, 3}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 312, b.end()), (std::vector<uint8_t>{0x08, 0x06, 0x50, 0}));
  // Sem as interfaces: só os 312 bytes.
  EXPECT_EQ(d->desc.bytes(false), std::vector<uint8_t>(b.begin(), b.begin() + 312));
}

// The path would take 9 + 300 = 309 characters and is cut at 256, the busid at 32. Both fields end
// up full, and the cut must not spill into the bus number that starts at offset 288.
TEST(Formato, BusIDLongoCortaCaminhoEBusid) {
  std::string longo(300, 'b');
  auto d = descrever(longo, 2, descritorPadrao(), {});
  ASSERT_TRUE(d);
  auto b = d->desc.bytes(false);
  ASSERT_EQ(b.size(), 312u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 256), ("/kelvara/" + longo).substr(0, 256));  // sem terminador
  EXPECT_EQ(std::string(b.begin() + 256, b.begin() + 288), std::string(32, 'b'));
  EXPECT_EQ(b[291], 1);  // busnum logo depois, intacto
}

TEST(Formato, DescreverCaminhaAConfiguracao) {
  auto intf = [](uint8_t num, uint8_t alt, uint8_t classe) {
    return std::vector<uint8_t>{9, 4, num, alt, 1, classe, 1, 2, 0};
  };
  auto ep = [](uint8_t end, uint8_t attr) { return std::vector<uint8_t>{7, 5, end, attr, 64, 0, 1}; };
  std::vector<uint8_t> cab = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
  // A configuration under 9 bytes yields nothing. A descriptor with bLength 0 or 1, or one running
  // past the end, stops the walk but keeps what was already found. An interface of 8 bytes is
  // skipped and the walk goes on to the next.
  struct Caso {
    const char* nome;
    std::vector<uint8_t> cfg;
    uint8_t valor, numIntf;
    std::vector<interfaceUSB> intfs;
    // The type is the low two bits of the attributes, and the last descriptor for an address wins:
    // in "alternativas", 0x81 goes from 2 to 0x0D & 3 = 1. Interfaces differ, as only alternate
    // setting 0 is listed.
    tabelaEndpoints eps;
  } casos[] = {
      {"oito bytes", {9, 2, 0, 0, 2, 1, 0, 0x80}, 0, 0, {}, {}},
      {"vazia", {}, 0, 0, {}, {}},
      {"alternativas",
       junta(junta(junta(junta(junta(cab, intf(0, 0, 0xFF)), ep(0x81, 2)), intf(0, 1, 0x0A)), ep(0x81, 0x0D)),
             ep(0x02, 3)),
       1,
       2,
       {{0xFF, 1, 2}},
       {{0x81, 1}, {0x02, 3}}},
      {"bLength 1 para a caminhada",
       junta(junta(junta(cab, intf(0, 0, 3)), std::vector<uint8_t>{1, 5, 0x83, 3}), intf(1, 0, 8)),
       1,
       2,
       {{3, 1, 2}},
       {}},
      {"bLength 0 para a caminhada", junta(junta(cab, ep(0x01, 2)), std::vector<uint8_t>{0, 4, 9, 9, 9, 9, 9, 9, 9}),
       1, 2, {}, {{0x01, 2}}},
      {"descritor além do fim", junta(cab, std::vector<uint8_t>{9, 4, 0, 0, 1, 0xFF}), 1, 2, {}, {}},
      {"interface curta é ignorada", junta(junta(cab, std::vector<uint8_t>{8, 4, 0, 0, 1, 3, 1, 1}), intf(1, 0, 7)), 1,
       2, {{7, 1, 2}}, {}},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto d = descrever("1-1", 3, descritorPadrao(), c.cfg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->desc.valorConfiguracao, c.valor);
    EXPECT_EQ(d->desc.numInterfaces, c.numIntf);
    EXPECT_EQ(d->desc.interfaces, c.intfs);
    EXPECT_EQ(d->eps, c.eps);
  }
}

TEST(Formato, DescritorCurtoFalha) {
  auto desc = descritorPadrao();
  // 17 bytes, one short of a device descriptor. The empty configuration is not what fails, since
  // the "vazia" case above accepts it.
  desc.pop_back();
  auto d = descrever("1-1", 3, desc, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Texto(), "descritor de dispositivo invalido");
}

TEST(Formato, LerComando) {
  std::vector<uint8_t> carga = {1, 2, 3, 4, 5};
  // The bytes after a complete message are bait and must stay unread. In an IN the length is what
  // is wanted back, so no payload follows. Isochronous descriptors take 16 bytes each: 48 + 5 + 2
  // * 16 = 85 consumed, with just the 5 payload bytes kept. An unlink ignores its length and
  // packet fields.
  struct Caso {
    const char* nome;
    std::vector<uint8_t> entrada;
    size_t consumidos;  // bytes lidos do fluxo
    std::vector<uint8_t> dados;
  } casos[] = {
      {"IN de 4096 não traz carga", junta(cabecalho(1, 9, 1, 0x81, 0, 4096, 0xFFFFFFFF), carga), 48, {}},
      {"OUT de 0 não traz carga", junta(cabecalho(1, 9, 0, 1, 0, 0, 0), carga), 48, {}},
      {"OUT traz a carga", junta(cabecalho(1, 9, 0, 1, 0, 5, 0), carga), 53, carga},
      {"IN de 16 MiB é aceito", cabecalho(1, 9, 1, 1, 0, 0x1000000, 0), 48, {}},
      {"descritores isócronos jogados fora",
       junta(junta(junta(cabecalho(1, 9, 0, 5, 0, 5, 2), carga), std::vector<uint8_t>(32, 0xEE)), carga), 85, carga},
      {"isócronos também no IN", junta(junta(cabecalho(1, 9, 1, 5, 0, 64, 1), std::vector<uint8_t>(16, 1)), carga),
       64, {}},
      {"unlink consome 48", junta(cabecalho(2, 9, 0, 0, 77, 5, 3), carga), 48, {}},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ConexaoMemoria conn(c.entrada, 1);  // um byte por leitura: o leitor não pode ler além da mensagem
    Leitor r(conn, 1);
    auto cmd = lerComando(r);
    ASSERT_TRUE(cmd) << cmd.error().Texto();
    EXPECT_EQ(conn.Lidos(), c.consumidos);
    EXPECT_EQ(cmd->Seq, 9u);
    EXPECT_EQ(cmd->DevID, 0x00010002u);
    EXPECT_EQ(cmd->Dados, c.dados);
  }
}

TEST(Formato, CamposDoComando) {
  // Two commands in one stream through the same reader: a 7-byte piece can straddle the boundary
  // at 48, and bytes fetched early must still serve the second command.
  ConexaoMemoria conn(junta(cabecalho(1, 0xDEADBEEF, 1, 0x12, 0x200, 0x40, 0xFFFFFFFF), cabecalho(2, 3, 0, 0, 0xDEADBEEF, 0, 0)));
  Leitor r(conn);
  auto s = lerComando(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Tipo, 1u);
  EXPECT_EQ(s->Seq, 0xDEADBEEFu);
  EXPECT_EQ(s->Direcao, 1u);
  // Kept as received; the session itself takes the low four bits, here 2.
  EXPECT_EQ(s->Endpoint, 0x12u);
  EXPECT_EQ(s->Flags, 0x200u);
  EXPECT_EQ(s->Tamanho, 0x40);
  EXPECT_EQ(s->FrameIni, -16);
  EXPECT_EQ(s->Pacotes, -1);
  EXPECT_EQ(s->Intervalo, 8);
  EXPECT_EQ(s->Setup, (std::array<uint8_t, 8>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
  auto u = lerComando(r);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Tipo, 2u);
  EXPECT_EQ(u->SeqAlvo, 0xDEADBEEFu);
  EXPECT_EQ(u->Tamanho, 0);  // só o alvo é decodificado num unlink
  auto fim = lerComando(r);
  ASSERT_FALSE(fim);
  EXPECT_TRUE(fim.error().Eh(base::ErrFim()));  // fim entre dois comandos: fim normal
}

TEST(Formato, LerComandoFalhas) {
  // A length outside 0 to 16 MiB is refused right after the 48-byte header, with nothing read
  // beyond it. A stream cut inside a command needs this error rather than the plain end, because
  // the session loop takes the plain end as success, even when the cut falls exactly between
  // header and payload.
  struct Caso {
    const char* nome;
    std::vector<uint8_t> entrada;
    size_t consumidos;
  } casos[] = {
      {"tamanho 16 MiB + 1", cabecalho(1, 1, 0, 1, 0, 0x1000001, 0), 48},
      {"tamanho negativo", junta(cabecalho(1, 1, 0, 1, 0, 0x80000000, 0), std::vector<uint8_t>(64, 0)), 48},
      {"IN de tamanho negativo", cabecalho(1, 1, 1, 1, 0, 0xFFFFFFFF, 0), 48},
      {"cabeçalho cortado", std::vector<uint8_t>(47, 0), 47},
      {"carga cortada", junta(cabecalho(1, 1, 0, 1, 0, 10, 0), std::vector<uint8_t>(4, 0)), 52},
      {"carga ausente", cabecalho(1, 1, 0, 1, 0, 10, 0), 48},
      {"descritores isócronos cortados", junta(cabecalho(1, 1, 1, 5, 0, 10, 2), std::vector<uint8_t>(20, 0)), 68},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ConexaoMemoria conn(c.entrada, 1);
    Leitor r(conn, 1);
    auto cmd = lerComando(r);
    ASSERT_FALSE(cmd);
    EXPECT_TRUE(cmd.error().Eh(ErrFimInesperado())) << cmd.error().Texto();
    EXPECT_EQ(conn.Lidos(), c.consumidos);
  }
}

TEST(Formato, Respostas) {
  std::vector<uint8_t> dados(18);
  for (size_t i = 0; i < dados.size(); i++) dados[i] = static_cast<uint8_t>(i + 1);
  auto s = respostaSubmit(0x01020304, StEPIPE, 18, 0xFFFFFFFF, dados);
  ASSERT_EQ(s.size(), 66u);
  std::vector<uint8_t> cab(s.begin(), s.begin() + 48);
  // Type 3, the seqnum, three zeroed words, then status -32 as 0xFFFFFFE0, length 18, start frame
  // 0 and the packet count.
  std::vector<uint8_t> esperado = {0, 0, 0, 3, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xE0,
                                   0, 0, 0, 18, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  esperado.resize(48, 0);
  EXPECT_EQ(cab, esperado);
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 48, s.end()), dados);

  // The reply the session gives to a refused isochronous transfer: -71 is 0xFFFFFFB9, and the
  // packet count is 0 instead of 0xFFFFFFFF.
  auto iso = respostaSubmit(5, StEPROTO, 0, 0, {});
  ASSERT_EQ(iso.size(), 48u);
  EXPECT_EQ(le32(&iso[20]), 0xFFFFFFB9u);
  EXPECT_EQ(le32(&iso[32]), 0u);

  auto u = respostaUnlink(7, StECONNRESET);
  std::vector<uint8_t> eu(48, 0);
  poe32(&eu[0], 4);
  poe32(&eu[4], 7);
  // -104 in two's complement. Together with type 4 and the seqnum, it is all an unlink reply
  // carries; the rest stays zero.
  poe32(&eu[20], 0xFFFFFF98);
  EXPECT_EQ(u, eu);
}

// Several codes share one result, and an unlisted one, such as 0x00000001, falls to -71. The -104
// matters most: with an unlink pending, it makes the session answer the unlink instead of the
// submit.
TEST(Formato, StatusLinux) {
  struct Caso {
    uint32_t usbd;
    int32_t esperado;
  } casos[] = {
      {0x00000000, 0},   {0xC0000004, -32}, {0xC0000030, -32},  {0xC0000012, -104},
      {0xC0010000, -104}, {0xC0007000, -108}, {0xC0000011, -71}, {0x00000001, -71},
  };
  for (auto& c : casos) EXPECT_EQ(statusLinux(c.usbd), c.esperado) << std::hex << c.usbd;
}
