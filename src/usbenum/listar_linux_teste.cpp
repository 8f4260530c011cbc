/*
 * Checks the Linux USB listing from the tree to the finished records. Each test fills its own
 * SysfsFalso, has ListarEm read it, mostly through the listar helper, and compares the resulting
 * records by position or by id. Devices must be added or removed before the listing call, since a
 * list already returned doesn't follow the tree. One check leaves the fake tree and reads the real
 * /sys through Listar.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "usbenum/sysfs_falso.h"
#include "usbenum/usbenum.h"

using namespace kelvara;
using namespace kelvara::usbenum;
namespace fs = std::filesystem;

namespace {

// A failed listing is recorded as a test failure and becomes an empty list, so the caller goes on
// to its own size check. EXPECT is used because ASSERT can't return from a function with a result.
// The error text is read only on failure, when r does hold an error.
std::vector<protocolo::Dispositivo> listar(const SysfsFalso& s) {
  auto r = ListarEm(s.Raiz());
  EXPECT_TRUE(r.has_value()) << r.error().Texto();
  return r ? *r : std::vector<protocolo::Dispositivo>{};
}

std::vector<std::string> ids(const std::vector<protocolo::Dispositivo>& l) {
  std::vector<std::string> r;
  for (const auto& d : l) r.push_back(d.ID);
  return r;
}

// Points into l, so the result is valid only while that vector lives unchanged; nullptr means that
// no record has this id. Callers assert on it before they read a field.
const protocolo::Dispositivo* achar(const std::vector<protocolo::Dispositivo>& l, std::string_view id) {
  for (const auto& d : l)
    if (d.ID == id) return &d;
  return nullptr;
}

// ASSERT needs a void function, hence this wrapper. It leaves only the helper, not the test that
// called it; a device that wasn't added then shows up in the test's size check.
void acrescentar(SysfsFalso& s, const AparelhoFalso& a) {
  auto r = s.Acrescentar(a);
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
}

}  // namespace

TEST(ListarLinux, Exemplo) {
  SysfsFalso s;
  ASSERT_TRUE(MontarTecladoCompostoHubArmazenamento(s));
  auto l = listar(s);
  // Hub, hub raiz e interfaces ficam de fora; a ordem é a do nome.
  const std::vector<protocolo::Dispositivo> esperado = {
      {.ID = std::string(exemplo::IdArmazenamento), .Nome = "Cruzer Blade",
       .Descricao = "Armazenamento USB (SanDisk Cruzer Blade)", .Classe = "DiskDrive", .VID = "0781", .PID = "5567",
       .Driver = "usb-storage"},
      {.ID = std::string(exemplo::IdComposto), .Nome = "USB Audio Device",
       .Descricao = "Dispositivo USB (C-Media Electronics Inc. USB Audio Device)", .Classe = "USB", .VID = "0D8C",
       .PID = "0014", .Driver = "snd-usb-audio"},
      {.ID = std::string(exemplo::IdTeclado), .Nome = "USB Keyboard",
       .Descricao = "Dispositivo de interface humana (mouse/teclado)", .Classe = "Entrada", .VID = "046D",
       .PID = "C31C", .Driver = "usbhid"},
  };
  // Must be fatal: the loop below indexes l with the positions of esperado.
  ASSERT_EQ(l.size(), esperado.size()) << testing::PrintToString(ids(l));
  // Compares the whole record, so position, texts, ids and driver are all pinned at once; the
  // encoded form is printed only on a mismatch.
  for (size_t i = 0; i < l.size(); i++) EXPECT_EQ(l[i], esperado[i]) << protocolo::Codificar(l[i]);
  EXPECT_EQ(achar(l, exemplo::IdHub), nullptr);

  // Só o teclado fica bloqueado até o cliente liberar.
  for (const auto& d : l) EXPECT_EQ(BloqueadoPorPadrao(d.Classe), d.ID == exemplo::IdTeclado) << d.ID;
}

// Teclados e mouses sem o protocolo de boot ficam bloqueados como os outros; controle de jogo e
// nobreak, que também são HID, não.
TEST(ListarLinux, MouseETecladoSemBootPeloDescritorOuPelaEntrada) {
  SysfsFalso s;
  ASSERT_TRUE(MontarEntradasSemBoot(s));
  auto l = listar(s);
  struct Caso {
    std::string_view id;
    const char* classe;
  } casos[] = {
      {exemplo::IdTecladoSemBoot, "Entrada"}, {exemplo::IdReceptor, "Entrada"},
      {exemplo::IdMouseSoEntrada, "Entrada"}, {exemplo::IdControle, "HIDClass"},
      {exemplo::IdNobreak, "HIDClass"},
  };
  // With five distinct ids looked up below, an equal size also proves that no other device was
  // listed.
  ASSERT_EQ(l.size(), std::size(casos)) << testing::PrintToString(ids(l));
  for (const auto& c : casos) {
    auto d = achar(l, c.id);
    ASSERT_NE(d, nullptr) << c.id;
    EXPECT_EQ(d->Classe, c.classe) << c.id;
  }
}

// Covers how the functions of the interfaces merge into one class. Camera plus microphone gives
// the set {Camera, MEDIA}, two entries, hence "USB"; 0x02 plus 0x0A gives only {Ports}, because
// 0x0A yields an empty class that isn't inserted. A boot keyboard or mouse among the interfaces
// makes the whole device "Entrada", whatever the others are.
TEST(ListarLinux, ClasseEDriverPelasInterfaces) {
  struct Caso {
    std::vector<InterfaceFalsa> interfaces;
    std::string classe, descricao, driver;
  };
  const std::vector<Caso> casos = {
      {{{0x03, 0x01, 0x02, "usbhid"}}, "Entrada", "Dispositivo de interface humana (mouse/teclado)", "usbhid"},
      // Receptor com teclado e mouse numa função e outra de controle: um só aparelho de entrada.
      {{{0x03, 0x01, 0x01, "usbhid"}, {0x03, 0x01, 0x02, "usbhid"}, {0x03, 0x00, 0x00, "usbhid"}},
       "Entrada", "Dispositivo de interface humana (mouse/teclado)", "usbhid"},
      {{{0x03, 0x00, 0x00, "usbhid"}}, "HIDClass", "Dispositivo de interface humana", "usbhid"},
      {{{0x03, 0x01, 0x00, "usbhid"}}, "HIDClass", "Dispositivo de interface humana", "usbhid"},
      {{{0x08, 0x06, 0x50, "usb-storage"}}, "DiskDrive", "Armazenamento USB", "usb-storage"},
      {{{0x01, 0x01, 0x00, "snd-usb-audio"}, {0x01, 0x02, 0x00, "snd-usb-audio"}}, "MEDIA", "Dispositivo de audio",
       "snd-usb-audio"},
      {{{0x0E, 0x01, 0x00, "uvcvideo"}, {0x0E, 0x02, 0x00, "uvcvideo"}}, "Camera", "Camera", "uvcvideo"},
      // Câmera com microfone: funções de classes diferentes, aparelho composto.
      {{{0x0E, 0x01, 0x00, "uvcvideo"}, {0x01, 0x01, 0x00, "snd-usb-audio"}}, "USB", "Dispositivo USB", "uvcvideo"},
      {{{0x06, 0x01, 0x01, ""}}, "Image", "Camera", ""},
      {{{0x07, 0x01, 0x02, "usblp"}}, "Printer", "Impressora", "usblp"},
      // Os dados do CDC acompanham a interface de comunicação.
      {{{0x02, 0x02, 0x01, "cdc_acm"}, {0x0A, 0x00, 0x00, "cdc_acm"}}, "Ports", "Porta serial (COM)", "cdc_acm"},
      {{{0x02, 0x06, 0x00, "cdc_ether"}, {0x0A, 0x00, 0x00, "cdc_ether"}}, "Net", "Adaptador de rede", "cdc_ether"},
      {{{0xE0, 0x01, 0x03, "rndis_host"}, {0x0A, 0x00, 0x00, "rndis_host"}}, "Net", "Adaptador de rede", "rndis_host"},
      {{{0xE0, 0x01, 0x01, "btusb"}, {0xE0, 0x01, 0x01, "btusb"}}, "Bluetooth", "Controlador Bluetooth", "btusb"},
      {{{0xFF, 0xFF, 0xFF, "ftdi_sio"}}, "USB", "Dispositivo USB", "ftdi_sio"},
      // O driver é o da primeira interface que tem um ligado.
      {{{0x08, 0x06, 0x50, ""}, {0x08, 0x06, 0x50, "uas"}}, "DiskDrive", "Armazenamento USB", "uas"},
      // Sem interfaces, sem driver.
      {{}, "USB", "Dispositivo USB", ""},
  };
  SysfsFalso s;
  // Case i sits in folder 2-(i+1) and has no serial, so its id ends in that folder name and can be
  // rebuilt from i alone.
  for (size_t i = 0; i < casos.size(); i++)
    acrescentar(s, {.caminho = "2-" + std::to_string(i + 1), .vid = "1234", .pid = "abcd", .produto = "P",
                    .interfaces = casos[i].interfaces});
  auto l = listar(s);
  ASSERT_EQ(l.size(), casos.size());
  // Looked up by id, not by position: all products are named "P", and as text "2-10" comes before
  // "2-2", so the list need not follow casos.
  for (size_t i = 0; i < casos.size(); i++) {
    auto d = achar(l, "USB\\VID_1234&PID_ABCD\\2-" + std::to_string(i + 1));
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->Classe, casos[i].classe) << i;
    EXPECT_EQ(d->Descricao, casos[i].descricao) << i;
    EXPECT_EQ(d->Driver, casos[i].driver) << i;
    EXPECT_EQ(d->VID, "1234");
    // The tree holds "abcd"; the record must carry it in upper case, as the id does.
    EXPECT_EQ(d->PID, "ABCD");
  }
}

// The last part of the id is the serial if SerieValida accepts it, otherwise the folder name. An
// absent serial and an empty one both end in the folder name.
TEST(ListarLinux, IdPelaSerieOuPeloCaminho) {
  struct Caso {
    std::string caminho;
    std::optional<std::string> serie;
    std::string id;
  };
  // The rejected serials each break a different condition: the comma and the backslash are visible
  // ASCII and are refused by name, the space is 0x20 and the test is for greater than 0x20, and
  // the bytes 0xC3 0xA9 fall outside the range whether char is signed or not.
  const Caso casos[] = {
      {"1-1", "A1b2C3", "USB\\VID_0781&PID_5567\\A1b2C3"},
      {"1-2", std::nullopt, "USB\\VID_0781&PID_5567\\1-2"},
      {"1-3", "", "USB\\VID_0781&PID_5567\\1-3"},
      // Séries que não podem compor um id de instância dão lugar ao caminho.
      {"1-4", "AB,CD", "USB\\VID_0781&PID_5567\\1-4"},
      {"1-5", "AB\\CD", "USB\\VID_0781&PID_5567\\1-5"},
      {"1-6", "AB CD", "USB\\VID_0781&PID_5567\\1-6"},
      {"1-7", "S\xc3\xa9rie", "USB\\VID_0781&PID_5567\\1-7"},
      {"3-1.4.2", std::nullopt, "USB\\VID_0781&PID_5567\\3-1.4.2"},
  };
  SysfsFalso s;
  // The folder name is repeated in the product, so the name check at the end proves that each id
  // belongs to the right device even though VID and PID are the same throughout.
  for (const auto& c : casos)
    acrescentar(s, {.caminho = c.caminho, .vid = "0781", .pid = "5567", .produto = "Disco " + c.caminho,
                    .serie = c.serie, .interfaces = {{0x08, 0x06, 0x50, "usb-storage"}}});
  auto l = listar(s);
  ASSERT_EQ(l.size(), std::size(casos));
  for (const auto& c : casos) {
    auto d = achar(l, c.id);
    ASSERT_NE(d, nullptr) << c.id << " em " << testing::PrintToString(ids(l));
    EXPECT_EQ(d->Nome, "Disco " + c.caminho);
  }
}

// The name is the product, then the manufacturer, then the generic description. The text in
// parentheses appears only when both are present; with just one, that text becomes the name and
// the description stays generic. The second case has stray spaces at the outer ends, which must
// not reach either text.
TEST(ListarLinux, NomeEDescricao) {
  struct Caso {
    std::string produto, fabricante, nome, descricao;
  };
  const Caso casos[] = {
      {"Cruzer Blade", "SanDisk", "Cruzer Blade", "Armazenamento USB (SanDisk Cruzer Blade)"},
      {"Cruzer Blade ", " SanDisk", "Cruzer Blade", "Armazenamento USB (SanDisk Cruzer Blade)"},
      {"Cruzer Blade", "", "Cruzer Blade", "Armazenamento USB"},
      {"", "SanDisk", "SanDisk", "Armazenamento USB"},
      {"", "", "Armazenamento USB", "Armazenamento USB"},
  };
  SysfsFalso s;
  for (size_t i = 0; i < std::size(casos); i++)
    acrescentar(s, {.caminho = "1-" + std::to_string(i + 1), .vid = "0781", .pid = "5567",
                    .produto = casos[i].produto, .fabricante = casos[i].fabricante,
                    .interfaces = {{0x08, 0x06, 0x50, "usb-storage"}}});
  auto l = listar(s);
  ASSERT_EQ(l.size(), std::size(casos));
  for (size_t i = 0; i < std::size(casos); i++) {
    auto d = achar(l, "USB\\VID_0781&PID_5567\\1-" + std::to_string(i + 1));
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->Nome, casos[i].nome) << i;
    EXPECT_EQ(d->Descricao, casos[i].descricao) << i;
  }
}

// Each device left out has one reason of its own and is otherwise listable, so a filter that stops
// working adds its id to the final comparison.
TEST(ListarLinux, DeFora) {
  SysfsFalso s;
  const InterfaceFalsa disco{0x08, 0x06, 0x50, "usb-storage"};
  // Barramento 3 é o do controlador virtual do USB/IP: este PC anexou o aparelho.
  acrescentar(s, {.caminho = "usb3", .vid = "1d6b", .pid = "0002", .classe = 0x09, .interfaces = {{0x09, 0, 0, "hub"}},
                  .viaVhci = true});
  // Same VID and PID as 1-6, which stays: what drops this one is the vhci_hcd segment in its real
  // path, not its identity.
  acrescentar(s, {.caminho = "3-1", .vid = "0781", .pid = "5567", .produto = "Anexado", .serie = "V1",
                  .interfaces = {disco}, .viaVhci = true});
  // The exclusion is tested on the finished id, where VID and PID are already in upper case. This
  // pair of devices checks both spellings, one with a serial and one whose id ends in the folder
  // name.
  acrescentar(s, {.caminho = "1-1", .vid = "2b23", .pid = "cafe", .produto = "Excluido", .serie = "X",
                  .interfaces = {disco}});
  acrescentar(s, {.caminho = "1-2", .vid = "2B23", .pid = "CAFE", .produto = "Excluido sem serie",
                  .interfaces = {disco}});
  // Dropped by the device class 0x09; its name, unlike that of usb3, doesn't give it away as a
  // hub.
  acrescentar(s, {.caminho = "1-3", .vid = "05e3", .pid = "0610", .classe = 0x09, .produto = "Hub",
                  .interfaces = {{0x09, 0, 0, "hub"}}});
  // Three digits instead of four: quatroHex refuses it before any id is built.
  acrescentar(s, {.caminho = "1-4", .vid = "05e", .pid = "0610", .produto = "Sem VID valido", .interfaces = {disco}});
  acrescentar(s, {.caminho = "1-5", .vid = "", .pid = "", .produto = "Sem VID", .interfaces = {disco}});
  acrescentar(s, {.caminho = "1-6", .vid = "0781", .pid = "5567", .produto = "Fica", .interfaces = {disco}});
  auto l = listar(s);
  EXPECT_EQ(ids(l), std::vector<std::string>{"USB\\VID_0781&PID_5567\\1-6"});
}

TEST(ListarLinux, SoArquivosRegularesEPequenos) {
  SysfsFalso s;
  // Added without a product, which leaves that file name free for mkfifo; the manufacturer is
  // there to supply the name once the FIFO is ignored.
  auto pasta = s.Acrescentar({.caminho = "1-1", .vid = "0781", .pid = "5567", .fabricante = "SanDisk",
                              .interfaces = {{0x08, 0x06, 0x50, "usb-storage"}}});
  ASSERT_TRUE(pasta.has_value());
  // Um FIFO no lugar do produto travaria a leitura; vale como ausente.
  ASSERT_EQ(mkfifo((fs::path(*pasta) / "product").c_str(), 0600), 0);
  auto outra = s.Acrescentar({.caminho = "1-2", .vid = "0781", .pid = "5568", .fabricante = "SanDisk",
                              .interfaces = {{0x08, 0x06, 0x50, "usb-storage"}}});
  ASSERT_TRUE(outra.has_value());
  // 5000 bytes exceed the 4096 that ler takes from an attribute, so the name must come back cut to
  // 4096, not empty.
  std::ofstream(fs::path(*outra) / "product") << std::string(5000, 'a');
  auto l = listar(s);
  ASSERT_EQ(l.size(), 2u);
  // Positions follow the order by name: 'S' (0x53) sorts before 'a' (0x61).
  EXPECT_EQ(l[0].Nome, "SanDisk");
  EXPECT_EQ(l[1].Nome, std::string(4096, 'a'));
}

TEST(ListarLinux, SemBarramentoUsbERaizAusente) {
  SysfsFalso s;
  // The root itself remains, and that is what makes ListarEm return an empty list instead of an
  // error.
  fs::remove_all(fs::path(s.Raiz()) / "bus");
  auto r = ListarEm(s.Raiz());
  ASSERT_TRUE(r.has_value()) << r.error().Texto();
  EXPECT_TRUE(r->empty());

  // Here the root is missing too, so the same "not found" becomes an error, whose text must name
  // the folder that was tried.
  auto ruim = ListarEm(s.Raiz() + "/nao-existe");
  ASSERT_FALSE(ruim.has_value());
  EXPECT_NE(ruim.error().Texto().find("nao-existe/bus/usb/devices"), std::string::npos) << ruim.error().Texto();

  // Neste PC, com ou sem barramento USB, a listagem real responde sem erro.
  auto real = Listar();
  // Only success is checked, since the devices depend on the machine.
  EXPECT_TRUE(real.has_value()) << real.error().Texto();
}

TEST(ListarLinux, DesconexaoTiraOAparelhoEOsDeBaixo) {
  SysfsFalso s;
  ASSERT_TRUE(MontarTecladoCompostoHubArmazenamento(s));
  ASSERT_TRUE(s.Remover("1-2"));  // o hub leva o pendrive junto
  // listar runs again after each removal to read the changed tree. What remains must keep its
  // order, "USB Audio Device" before "USB Keyboard".
  EXPECT_EQ(ids(listar(s)),
            (std::vector<std::string>{std::string(exemplo::IdComposto), std::string(exemplo::IdTeclado)}));
  ASSERT_TRUE(s.Remover("1-1"));
  EXPECT_EQ(ids(listar(s)), std::vector<std::string>{std::string(exemplo::IdComposto)});
  // fs::exists follows links, so it is false for one whose target is gone; this catches entries
  // that Remover left behind for the hub, the drive or the keyboard.
  for (const auto& e : fs::directory_iterator(fs::path(s.Raiz()) / "bus/usb/devices"))
    EXPECT_TRUE(fs::exists(e.path())) << "link sem destino: " << e.path();
}
