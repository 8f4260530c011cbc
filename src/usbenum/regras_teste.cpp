/*
 * Checks the common USB rules with fixed strings, without touching a device. Most tests walk a
 * table of inputs and expected results; EXPECT lets the remaining rows run after a failure, and
 * the streamed input tells which row it was. Expected values are literal texts, so changing a
 * description, an exclusion or a case rule means updating the rows here.
 */
#include "usbenum/regras.h"

#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::usbenum;

TEST(Regras, DescreverClasse) {
  struct Caso {
    std::string_view classe, descricao;
  };
  // " net" and "networks" prove that the whole name must match, with no trimming. "Entrada" gets
  // the fallback because montar gives that class its own description and does not rely on the
  // table.
  const Caso casos[] = {
      {"Net", "Adaptador de rede"},
      {"Mouse", "Dispositivo de interface humana"},
      {"KEYBOARD", "Dispositivo de interface humana"},
      {"\u212Aeyboard", "Dispositivo de interface humana"},  // K do sinal Kelvin vira k
      {"HIDClass", "Dispositivo de interface humana"},
      {"Ports", "Porta serial (COM)"},
      {"Image", "Camera"},
      {"Camera", "Camera"},
      {"MEDIA", "Dispositivo de audio"},
      {"Printer", "Impressora"},
      {"USBSTOR", "Armazenamento USB"},
      {"DiskDrive", "Armazenamento USB"},
      {"Bluetooth", "Controlador Bluetooth"},
      {"USB", "Dispositivo USB"},
      {"Entrada", "Dispositivo USB"},
      {"", "Dispositivo USB"},
      {" net", "Dispositivo USB"},
      {"networks", "Dispositivo USB"},
  };
  for (const auto& c : casos) EXPECT_EQ(descreverClasse(c.classe), c.descricao) << c.classe;
}

TEST(Regras, BloqueadoPorPadrao) {
  struct Caso {
    std::string_view classe;
    bool bloqueado;
  };
  // Only three names block, in any case. "HIDClass" alone does not, although it shares its
  // description with mouse and keyboard, and neither does the Portuguese "teclado".
  const Caso casos[] = {
      {"Mouse", true},     {"MOUSE", true},     {"mouse", true},      {"keyboard", true},  {"Keyboard", true},
      {"entrada", true},   {"Entrada", true},   {"eNtRaDa", true},    {"HIDClass", false}, {"USB", false},
      {"", false},         {" mouse", false},   {"mouses", false},    {"teclado", false},  {"DiskDrive", false},
  };
  for (const auto& c : casos) EXPECT_EQ(BloqueadoPorPadrao(c.classe), c.bloqueado) << c.classe;
}

TEST(Regras, EscolherNome) {
  struct Caso {
    std::string_view relatado, amigavel, descricao, nome;
  };
  // The rows follow the order of preference, with the earlier sources empty. The last one shows
  // that only the ends are trimmed: the em space inside the name stays, while the thin space at
  // the end goes.
  const Caso casos[] = {
      {"Flash Disk ", "Amigável", "Mass Storage", "Flash Disk"},
      {"", "  Amigável\t", "Mass Storage", "Amigável"},
      {"", "", "\nMass Storage\r\n", "Mass Storage"},
      {"", "", "", ""},
      // A escolha olha o texto antes de aparar: só brancos ainda vencem.
      {"   ", "Amigável", "Mass Storage", ""},
      {"\u00A0Leitor\u3000", "", "", "Leitor"},
      {"Leitor \u2003 de cartão\u2009", "", "", "Leitor \u2003 de cartão"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(escolherNome(c.relatado, c.amigavel, c.descricao), c.nome) << c.relatado << "|" << c.amigavel;
}

TEST(Regras, LerIds) {
  struct Caso {
    std::string_view id;
    VidPid ids;
  };
  // "xVID_1234&PID_5678" has 18 characters, so its match starts at index 1, the last one the loop
  // visits (1 + 17 = 18). In "VID_12&VID_ABCD&PID_0001" index 0 fails because "12&V" is not
  // hexadecimal, and the search goes on to index 7. A fifth digit after the PID is ignored.
  const Caso casos[] = {
      {"USB\\VID_046D&PID_C52B\\5&2A8B9C1&0&2", {"046D", "C52B"}},
      {"usb\\vid_0a5c&pid_21e8\\5c93a2e1", {"0A5C", "21E8"}},
      {"HID\\VID_046D&PID_C52B&MI_00\\7&1", {"046D", "C52B"}},
      {"xVID_1234&PID_5678", {"1234", "5678"}},
      {"VID_1234&PID_56789", {"1234", "5678"}},
      {"VID_12&VID_ABCD&PID_0001", {"ABCD", "0001"}},
      {"USB\\ROOT_HUB30\\4&1", {}},
      {"USB\\VID_12G4&PID_0001", {}},
      {"USB\\VID_123&PID_4567", {}},
      {"USB\\VID_1234_PID_4567", {}},
      {"USB\\VID_1234&PID_456", {}},
      {"", {}},
  };
  // VidPid has a defaulted comparison, so both fields are checked at once; {} stands for two empty
  // strings.
  for (const auto& c : casos) EXPECT_EQ(lerIds(c.id), c.ids) << c.id;
}

TEST(Regras, Exclusoes) {
  struct Caso {
    std::string_view id;
    bool excluido;
  };
  // The false rows sit next to the true ones: a PID that differs in its last digit, ROOT_HUB under
  // another enumerator, and "MI_1" after a backslash instead of "&".
  const Caso casos[] = {
      {"USB\\ROOT_HUB30\\4&1A2B&0&0", true},
      {"usb\\root_hub\\4&1", true},
      {"USB\\VID_0D8C&PID_0014&MI_03\\7&1", true},
      {"usb\\vid_0d8c&pid_0014&mi_00\\7&1", true},
      {"USB\\VID_2B23&PID_CAFE\\qualquer coisa", true},
      {"usb\\vid_2b23&pid_cafe", true},
      {"USB\\VID_2B23&PID_CAFF\\1", false},
      {"HID\\ROOT_HUB", false},
      {"USB\\VID_0D8C&PID_0014\\5&1", false},
      {"USB\\VID_0781&PID_5567\\MI_1", false},
  };
  for (const auto& c : casos) EXPECT_EQ(idExcluido(c.id), c.excluido) << c.id;

  // Services are compared whole and in any case, so "usbhub2" and " usbhub" are not hubs.
  // "usbccgp" must stay out of the rule, or composite devices would vanish from the list.
  for (std::string_view s : {"usbhub", "USBHUB3", "UsbHub20"}) EXPECT_TRUE(servicoDeHub(s)) << s;
  for (std::string_view s : {"usbhub2", "usbccgp", "", "USBSTOR", " usbhub"}) EXPECT_FALSE(servicoDeHub(s)) << s;
}

TEST(Regras, IguaisSemCaixa) {
  struct Caso {
    std::string_view a, b;
    bool iguais;
  };
  // The Kelvin sign and k have different byte lengths, which requires separate indexes in the two
  // texts. "ab" against "abc" runs out with the second text unfinished, so it is false. The bytes
  // 0xFF and 0xFE decode to 0x1100FF and 0x1100FE, which differ.
  const Caso casos[] = {
      {"Mass Storage", "MASS STORAGE", true},
      {"Câmera Ção", "CÂMERA ÇÃO", true},
      {"ПРИВЕТ", "привет", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"\u212A", "k", true},     // sinal Kelvin
      {"\u00B5", "\u039C", true},  // micro e mi maiúsculo
      {"\u017F", "S", true},     // s longo
      {"Łódź", "ŁÓDŹ", true},
      {"abc", "abd", false},
      {"ab", "abc", false},
      {"\u0130", "i", false},  // I com ponto não dobra para i
      {"\xff", "\xfe", false},  // bytes inválidos diferentes continuam diferentes
  };
  for (const auto& c : casos) EXPECT_EQ(iguaisSemCaixa(c.a, c.b), c.iguais) << c.a << " / " << c.b;
}

TEST(Regras, Montar) {
  struct Caso {
    Lido lido;
    protocolo::Dispositivo esperado;
  };
  // Fields left out of an initializer keep their defaults: empty texts, and entrada as false. The
  // ids keep the case that was read, while VID and PID come out in uppercase.
  const Caso casos[] = {
      // O nome amigável nem entra quando há descrição relatada.
      {{.id = "USB\\VID_090C&PID_1000\\AA01", .descricao = "Mass Storage", .relatado = "Flash Disk ",
        .amigavel = "Outro", .classe = "USB", .servico = "USBSTOR"},
       {.ID = "USB\\VID_090C&PID_1000\\AA01", .Nome = "Flash Disk", .Descricao = "Dispositivo USB (Mass Storage)",
        .Classe = "USB", .VID = "090C", .PID = "1000", .Driver = "USBSTOR"}},
      // Descrição igual ao nome a menos da caixa: nada entre parênteses.
      {{.id = "usb\\vid_0a5c&pid_21e8\\5c93", .descricao = "BCM20702A0", .relatado = "bcm20702a0",
        .classe = "Bluetooth", .servico = "BTHUSB"},
       {.ID = "usb\\vid_0a5c&pid_21e8\\5c93", .Nome = "bcm20702a0", .Descricao = "Controlador Bluetooth",
        .Classe = "Bluetooth", .VID = "0A5C", .PID = "21E8", .Driver = "BTHUSB"}},
      {{.id = "USB\\VID_0BDA&PID_8153\\0001", .descricao = "ADAPTADOR DE REDE ÉTHER",
        .relatado = "adaptador de rede éther",
        .classe = "Net", .servico = "rtux64w10"},
       {.ID = "USB\\VID_0BDA&PID_8153\\0001", .Nome = "adaptador de rede éther", .Descricao = "Adaptador de rede",
        .Classe = "Net", .VID = "0BDA", .PID = "8153", .Driver = "rtux64w10"}},
      // Sem descrição: nada entre parênteses; sem o padrão no id: VID e PID vazios.
      {{.id = "USB\\ESTRANHO\\1", .amigavel = "Leitor", .classe = "", .servico = ""},
       {.ID = "USB\\ESTRANHO\\1", .Nome = "Leitor", .Descricao = "Dispositivo USB"}},
      // Mouse ou teclado: classe e descrição fixas, a descrição do aparelho não entra.
      {{.id = "USB\\VID_046D&PID_C52B\\5&1", .descricao = "USB Composite Device", .relatado = "USB Receiver",
        .classe = "USB", .servico = "usbccgp", .entrada = true},
       {.ID = "USB\\VID_046D&PID_C52B\\5&1", .Nome = "USB Receiver",
        .Descricao = "Dispositivo de interface humana (mouse/teclado)", .Classe = "Entrada", .VID = "046D",
        .PID = "C52B", .Driver = "usbccgp"}},
  };
  for (const auto& c : casos) {
    auto d = montar(c.lido);
    // Compares the whole record, so a change in a single field is enough to fail. The encoded
    // result goes into the message to show which field differs.
    EXPECT_EQ(d, c.esperado) << c.lido.id << ": " << protocolo::Codificar(d);
  }
}

TEST(Regras, OrdenarPorBytes) {
  std::vector<protocolo::Dispositivo> lista;
  // Capitals come before lowercase letters in ASCII, and "abc" before the longer "abcd". "Élan"
  // goes last because É starts with byte 0xC3, above all ASCII; a signed comparison would put it
  // first. The repeated "abc" must appear twice.
  for (const char* n : {"abc", "Élan", "Zeta", "abcd", "Abc", "1 Leitor", "abc"}) lista.push_back({.Nome = n});
  ordenar(lista);
  std::vector<std::string> nomes;
  for (const auto& d : lista) nomes.push_back(d.Nome);
  EXPECT_EQ(nomes, (std::vector<std::string>{"1 Leitor", "Abc", "Zeta", "abc", "abc", "abcd", "Élan"}));
}

TEST(Regras, MinusculasEAparar) {
  // Ÿ leaves its block (0x178 becomes 0xFF) and Ё moves by 80 rather than 32 (0x401 becomes
  // 0x451), so separate branches of the mapping are exercised. The invalid last byte must come out
  // as it went in.
  EXPECT_EQ(minusculas("HIDClass ÁÉÎ ŸŽ ΔΩ ЖЁ ＡＢ \xff"), "hidclass áéî ÿž δω жё ａｂ \xff");
  // Only the final o is raised: ç and ã are not ASCII and keep their bytes.
  EXPECT_EQ(maiusculas("usb\\vid_0a5c&mi_00 ção"), "USB\\VID_0A5C&MI_00 çãO");
  // U+0085 and U+202F take two and three bytes in UTF-8, so trimming has to work by character. The
  // blank between x and y is kept.
  EXPECT_EQ(aparar(" \t\u0085 x y \u202F\n"), "x y");
  // With nothing but blanks, the range found stays empty and so does the result.
  EXPECT_EQ(aparar("\u2003\u3000"), "");
}
