/*
 * Builds a throwaway sysfs-like tree of USB devices on disk, so that code reading bus/usb/devices
 * can run against invented hardware. The constructor makes the temporary root, Acrescentar writes
 * a device's real folder under devices/ and links it and its interfaces from bus/usb/devices, and
 * Remover deletes the real folder and then the links left dangling. The root path and the HID
 * counter are the only state kept in memory between calls; the rest lives on disk until the
 * destructor deletes it. The two Montar functions feed fixed tables through Acrescentar and stop
 * at the first failure.
 */
#include "usbenum/sysfs_falso.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace kelvara::usbenum {

namespace {

namespace fs = std::filesystem;

base::Status escrever(const fs::path& p, std::string_view conteudo) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << conteudo;
  // Closing flushes the stream before the test, so the single check below covers a failed open,
  // write or flush.
  f.close();
  if (!f) return base::Falha("não foi possível escrever " + p.string());
  return {};
}

// Two lowercase hex digits and a newline: the value 9 is written as "09".
base::Status escreverByte(const fs::path& p, uint8_t v) { return escrever(p, fmt::format("{:02x}\n", v)); }

// Como o kernel: bus/usb/devices/<nome> aponta para a pasta real sob devices/.
base::Status ligar(const fs::path& raiz, const std::string& nome, const fs::path& relativa) {
  std::error_code ec;
  // The target is relative to the folder holding the link: three levels up from bus/usb/devices is
  // the root. A link that already exists makes this fail, so adding the same path twice ends in an
  // error here.
  fs::create_directory_symlink(fs::path("../../..") / relativa, raiz / "bus/usb/devices" / nome, ec);
  if (ec) return base::Falha(fmt::format("link {}: {}", nome, ec.message()));
  return {};
}

// Only ASCII a to z change, so "046d" gives "046D" whatever the locale.
std::string maiusculo(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

SysfsFalso::SysfsFalso() {
  std::error_code ec;
  auto modelo = (fs::temp_directory_path(ec) / "kelvara-sysfs-XXXXXX").string();
  // mkdtemp replaces the X's inside modelo itself, so it needs a writable buffer. raiz_ is set
  // only after it succeeds, which makes an empty raiz_ the mark of failure that Acrescentar and
  // the destructor test.
  if (ec || mkdtemp(modelo.data()) == nullptr) return;
  raiz_ = modelo;
  fs::create_directories(fs::path(raiz_) / "bus/usb/devices", ec);
  fs::create_directories(fs::path(raiz_) / "bus/usb/drivers", ec);
}

SysfsFalso::~SysfsFalso() {
  std::error_code ec;
  if (!raiz_.empty()) fs::remove_all(raiz_, ec);
}

// The order is real folder, attribute files, device link, then interfaces. A failure returns at
// once and leaves what was already written for the destructor to clear.
base::Resultado<std::string> SysfsFalso::Acrescentar(const AparelhoFalso& a) {
  // With an empty root the paths below would be relative to the current directory.
  if (raiz_.empty()) return base::Falha("sem pasta temporária");
  // "usbN" é o hub raiz do barramento N; "N-2.3" fica sob usbN/N-2/N-2.3.
  bool raizDoBarramento = a.caminho.starts_with("usb");
  auto traco = a.caminho.find('-');
  // A path that is not a root hub needs something before its dash: "2.3" and "-1" are both
  // refused.
  if (!raizDoBarramento && (traco == std::string::npos || traco == 0))
    return base::Falha("caminho inválido: " + a.caminho);
  // "usb2" and "2-1" both give "2".
  auto barramento = raizDoBarramento ? a.caminho.substr(3) : a.caminho.substr(0, traco);

  fs::path relativa = a.viaVhci ? "devices/platform/vhci_hcd.0" : "devices/pci0000:00/0000:00:14.0";
  relativa /= "usb" + barramento;
  if (!raizDoBarramento) {
    // Each step adds one level, named by the path up to the next dot. For "1-2.1" the dash at 1
    // gives "1-2" and the dot at 3 gives "1-2.1", so the folder ends in usb1/1-2/1-2.1.
    for (auto p = a.caminho.find_first_of("-."); p != std::string::npos; p = a.caminho.find('.', p + 1)) {
      auto fimParte = a.caminho.find('.', p + 1);
      relativa /= a.caminho.substr(0, fimParte);
    }
  }
  auto pasta = fs::path(raiz_) / relativa;
  std::error_code ec;
  // Missing parents are created too, so a device may be added before its hub. Such a parent has no
  // attribute files or link until it is added itself.
  fs::create_directories(pasta, ec);
  if (ec) return base::Falha(fmt::format("pasta {}: {}", pasta.string(), ec.message()));

  if (auto s = escrever(pasta / "idVendor", a.vid + "\n"); !s) return std::unexpected(s.error());
  if (auto s = escrever(pasta / "idProduct", a.pid + "\n"); !s) return std::unexpected(s.error());
  if (auto s = escreverByte(pasta / "bDeviceClass", a.classe); !s) return std::unexpected(s.error());
  // An empty product or manufacturer means no file at all. The serial is optional instead, so a
  // present but empty one still creates a file holding just a newline.
  if (!a.produto.empty())
    if (auto s = escrever(pasta / "product", a.produto + "\n"); !s) return std::unexpected(s.error());
  if (!a.fabricante.empty())
    if (auto s = escrever(pasta / "manufacturer", a.fabricante + "\n"); !s) return std::unexpected(s.error());
  if (a.serie)
    if (auto s = escrever(pasta / "serial", *a.serie + "\n"); !s) return std::unexpected(s.error());
  if (auto s = ligar(raiz_, a.caminho, relativa); !s) return std::unexpected(s.error());

  // As interfaces do hub raiz N se chamam "N-0:1.0".
  auto prefixo = raizDoBarramento ? barramento + "-0" : a.caminho;
  for (size_t n = 0; n < a.interfaces.size(); n++) {
    const auto& i = a.interfaces[n];
    // The position in the list is the interface number, in this name and in bInterfaceNumber: the
    // fourth interface of "1-3" is "1-3:1.3".
    auto nome = fmt::format("{}:1.{}", prefixo, n);
    auto pi = pasta / nome;
    fs::create_directory(pi, ec);
    if (ec) return base::Falha(fmt::format("pasta {}: {}", pi.string(), ec.message()));
    // The list needs pairs of one single type, hence the cast of n to the type of the other
    // values.
    for (auto [arquivo, v] : {std::pair{"bInterfaceClass", i.classe}, std::pair{"bInterfaceSubClass", i.subclasse},
                              std::pair{"bInterfaceProtocol", i.protocolo},
                              std::pair{"bInterfaceNumber", static_cast<uint8_t>(n)}})
      if (auto s = escreverByte(pi / arquivo, v); !s) return std::unexpected(s.error());
    if (!i.driver.empty()) {
      // Interfaces with the same driver share this folder, so finding it already there is not an
      // error. The link is tried only if the folder step worked, and one check then reports either
      // failure.
      auto drv = fs::path(raiz_) / "bus/usb/drivers" / i.driver;
      fs::create_directories(drv, ec);
      if (!ec) fs::create_directory_symlink(drv, pi / "driver", ec);
      if (ec) return base::Falha(fmt::format("driver {}: {}", i.driver, ec.message()));
    }
    if (!i.descritorHid.empty() || !i.entradas.empty()) {
      // hids_ goes up here, before it is used, and is never reset, so names stay distinct across
      // devices. The first HID of a new tree ends in ".0001".
      auto hid = pi / fmt::format("0003:{}:{}.{:04X}", maiusculo(a.vid), maiusculo(a.pid), ++hids_);
      fs::create_directories(hid, ec);
      if (ec) return base::Falha(fmt::format("pasta {}: {}", hid.string(), ec.message()));
      if (!i.descritorHid.empty()) {
        // The descriptor is written as raw bytes, with no newline added, unlike the text
        // attributes.
        std::string bytes(i.descritorHid.begin(), i.descritorHid.end());
        if (auto s = escrever(hid / "report_descriptor", bytes); !s) return std::unexpected(s.error());
      }
      for (size_t k = 0; k < i.entradas.size(); k++) {
        // Each HID gets its own block of ten numbers: the first input of the fourth HID is
        // input40, a second one would be input41.
        auto cap = hid / "input" / fmt::format("input{}", 10 * hids_ + static_cast<int>(k)) / "capabilities";
        fs::create_directories(cap, ec);
        if (ec) return base::Falha(fmt::format("pasta {}: {}", cap.string(), ec.message()));
        if (auto s = escrever(cap / "key", i.entradas[k].teclas + "\n"); !s) return std::unexpected(s.error());
        if (auto s = escrever(cap / "rel", i.entradas[k].relativos + "\n"); !s) return std::unexpected(s.error());
      }
    }
    // Interfaces are linked beside the devices in bus/usb/devices, though their real folders sit
    // inside the device's folder.
    if (auto s = ligar(raiz_, nome, relativa / nome); !s) return std::unexpected(s.error());
  }
  return pasta.string();
}

base::Status SysfsFalso::Remover(std::string_view caminho) {
  auto links = fs::path(raiz_) / "bus/usb/devices";
  std::error_code ec;
  // Resolves the link to the real folder, and fails when no such device is present.
  auto real = fs::canonical(links / caminho, ec);
  if (ec) return base::Falha(fmt::format("{}: {}", caminho, ec.message()));
  // Devices plugged in below go too, since their folders are nested in this one. remove_all does
  // not follow symbolic links, so the shared driver folders survive.
  fs::remove_all(real, ec);
  if (ec) return base::Falha(fmt::format("{}: {}", caminho, ec.message()));
  // Os links do aparelho, das interfaces e dos aparelhos abaixo dele ficaram sem destino.
  for (fs::directory_iterator it(links, ec), fim; !ec && it != fim; it.increment(ec)) {
    // A separate code keeps a failure on one link from ending the loop, whose condition reads ec.
    std::error_code ec2;
    // exists follows the link and is false when the target is gone, while remove acts on the link
    // itself.
    if (!fs::exists(it->path(), ec2)) fs::remove(it->path(), ec2);
  }
  if (ec) return base::Falha(fmt::format("{}: {}", links.string(), ec.message()));
  return {};
}

// These interfaces carry no HID descriptor or inputs, so this leaves the HID numbering untouched.
base::Status MontarTecladoCompostoHubArmazenamento(SysfsFalso& s) {
  const AparelhoFalso aparelhos[] = {
      {.caminho = "usb1", .vid = "1d6b", .pid = "0002", .classe = 0x09, .produto = "xHCI Host Controller",
       .fabricante = "Linux 6.1.0-13-amd64 xhci-hcd", .serie = "0000:00:14.0", .interfaces = {{0x09, 0, 0, "hub"}}},
      {.caminho = "1-1", .vid = "046d", .pid = "c31c", .produto = "USB Keyboard", .fabricante = "Logitech",
       .interfaces = {{0x03, 0x01, 0x01, "usbhid"}, {0x03, 0x00, 0x00, "usbhid"}}},
      {.caminho = "1-2", .vid = "05e3", .pid = "0610", .classe = 0x09, .produto = "USB2.0 Hub",
       .fabricante = "GenesysLogic", .interfaces = {{0x09, 0, 0, "hub"}}},
      {.caminho = "1-2.1", .vid = "0781", .pid = "5567", .produto = "Cruzer Blade", .fabricante = "SanDisk",
       .serie = "4C530001230508117513", .interfaces = {{0x08, 0x06, 0x50, "usb-storage"}}},
      {.caminho = "1-3", .vid = "0d8c", .pid = "0014", .produto = "USB Audio Device",
       .fabricante = "C-Media Electronics Inc.",
       .interfaces = {{0x01, 0x01, 0x00, "snd-usb-audio"}, {0x01, 0x02, 0x00, "snd-usb-audio"},
                      {0x01, 0x02, 0x00, "snd-usb-audio"}, {0x03, 0x00, 0x00, "usbhid"}}},
  };
  for (const auto& a : aparelhos)
    if (auto r = s.Acrescentar(a); !r) return std::unexpected(r.error());
  return {};
}

namespace descritor {

// Descritores de relatório de aparelhos comuns.
const std::vector<uint8_t> teclado = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75,
    0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x05, 0x07, 0x19,
    0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0};
const std::vector<uint8_t> fabricante = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95,
                                         0x06, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x09, 0x01, 0x81, 0x00, 0xC0};
// Receptor: coleção do fabricante, teclado e mouse com números de relatório.
std::vector<uint8_t> receptor() {
  // Works on a copy, so the shared fabricante vector stays as it is.
  std::vector<uint8_t> d = fabricante;
  const uint8_t resto[] = {
      0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
      0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x09,
      0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01,
      0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25,
      0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
  d.insert(d.end(), std::begin(resto), std::end(resto));
  return d;
}
const std::vector<uint8_t> controle = {
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0xA1, 0x00, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF,
    0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0, 0x05, 0x09, 0x19, 0x01, 0x29, 0x0C, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x0C, 0x81, 0x02, 0x75, 0x04, 0x95, 0x01, 0x81, 0x01, 0xC0};
const std::vector<uint8_t> nobreak = {0x05, 0x84, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x24, 0xA1, 0x02, 0x85,
                                      0x01, 0x09, 0xFE, 0x79, 0x01, 0x75, 0x08, 0x95, 0x01, 0x15, 0x00,
                                      0x26, 0xFF, 0x00, 0xB1, 0x22, 0xC0, 0xC0};

}  // namespace descritor

// Uses bus 2, so it can share a tree with the other example, which uses bus 1.
base::Status MontarEntradasSemBoot(SysfsFalso& s) {
  // Mouse só pela entrada: eixos X, Y e roda; botões esquerdo, direito e do meio.
  const EntradaFalsa mouse{.teclas = "70000 0 0 0 0", .relativos = "103"};
  const EntradaFalsa botoesDeJogo{.teclas = "fff000000000000 0 0 0 0", .relativos = "0"};
  // In a new tree the HIDs are numbered in table order: keyboard 1, receiver 2 and 3, mouse 4,
  // gamepad 5, UPS 6. The mouse has an input but no descriptor, so its HID folder holds no
  // report_descriptor.
  const AparelhoFalso aparelhos[] = {
      {.caminho = "usb2", .vid = "1d6b", .pid = "0002", .classe = 0x09, .interfaces = {{0x09, 0, 0, "hub"}}},
      {.caminho = "2-1", .vid = "04d9", .pid = "a0f8", .produto = "USB Keyboard",
       .interfaces = {{0x03, 0x00, 0x00, "usbhid", descritor::teclado}}},
      {.caminho = "2-2", .vid = "046d", .pid = "c52b", .produto = "USB Receiver", .fabricante = "Logitech",
       .interfaces = {{0x03, 0x00, 0x00, "usbhid", descritor::fabricante},
                      {0x03, 0x00, 0x00, "usbhid", descritor::receptor()}}},
      {.caminho = "2-3", .vid = "093a", .pid = "2510", .produto = "USB Optical Mouse",
       .interfaces = {{0x03, 0x00, 0x00, "usbhid", {}, {mouse}}}},
      {.caminho = "2-4", .vid = "0079", .pid = "0011", .produto = "USB Gamepad",
       .interfaces = {{0x03, 0x00, 0x00, "usbhid", descritor::controle, {botoesDeJogo}}}},
      {.caminho = "2-5", .vid = "0764", .pid = "0501", .produto = "UPS CP1500", .fabricante = "CPS",
       .interfaces = {{0x03, 0x00, 0x00, "usbhid", descritor::nobreak}}},
  };
  for (const auto& a : aparelhos)
    if (auto r = s.Acrescentar(a); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace kelvara::usbenum
