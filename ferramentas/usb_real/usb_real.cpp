// Ferramenta dos testes no convidado do qemu: mostra o que o programa vê da pilha USB de verdade.
//   kelvara-usb-real listar           ids da listagem do sistema e da biblioteca do UsbDk
//   kelvara-usb-real verificar V P    o nó do aparelho virtual com esse VID e PID, em JSON
//   kelvara-usb-real controle NO SETUP
//                                     um pedido de controle cru (8 bytes de setup em hexadecimal) pelo
//                                     URB do usbfs, sem o limite de 4096 bytes do ioctl de controle; num
//                                     OUT os dados são 0, 1, 2...; o fim em JSON
//   kelvara-usb-real alternar NO IF EP
//                                     tira o driver da interface IF, deixa uma leitura de interrupção no
//                                     endpoint EP em andamento, pede SET_INTERFACE(IF, 0) e espera até
//                                     20 s por uma leitura nova; devolve a interface ao driver; em JSON
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "usbdk/usbdk.h"
#include "usbenum/usbenum.h"

using namespace kelvara;

namespace {

std::string hex(const uint8_t* p, size_t n) {
  std::string r;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    r += b;
  }
  return r;
}

// Espera um URB terminar (até `ms`) e o colhe; nulo quando o prazo passou.
usbdevfs_urb* colher(int fd, int ms) {
  pollfd pf{fd, POLLOUT, 0};
  if (poll(&pf, 1, ms) <= 0) return nullptr;
  usbdevfs_urb* u = nullptr;
  if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &u) != 0) return nullptr;
  return u;
}

int controle(const char* no, const char* setupHex) {
  uint8_t setup[8];
  if (std::strlen(setupHex) != 16) return 2;
  for (int i = 0; i < 8; i++) setup[i] = static_cast<uint8_t>(std::strtoul(std::string(setupHex + 2 * i, 2).c_str(), nullptr, 16));
  size_t w = setup[6] | setup[7] << 8;
  std::vector<uint8_t> buf(8 + w);
  std::memcpy(buf.data(), setup, 8);
  if (!(setup[0] & 0x80))
    for (size_t i = 0; i < w; i++) buf[8 + i] = static_cast<uint8_t>(i);
  int fd = open(no, O_RDWR);
  if (fd < 0) {
    std::printf("{\"erro\":\"open: %s\"}\n", std::strerror(errno));
    return 1;
  }
  usbdevfs_urb urb{};
  urb.type = USBDEVFS_URB_TYPE_CONTROL;
  urb.buffer = buf.data();
  urb.buffer_length = static_cast<int>(buf.size());
  if (ioctl(fd, USBDEVFS_SUBMITURB, &urb) != 0) {
    std::printf("{\"erro\":\"submit: %s\"}\n", std::strerror(errno));
    return 1;
  }
  auto* u = colher(fd, 30000);
  if (!u) {
    ioctl(fd, USBDEVFS_DISCARDURB, &urb);
    std::printf("{\"erro\":\"sem resposta\"}\n");
    return 1;
  }
  std::printf("{\"status\":%d,\"n\":%d,\"inicio\":\"%s\"}\n", u->status, u->actual_length,
              hex(buf.data() + 8, std::min<size_t>(static_cast<size_t>(std::max(u->actual_length, 0)), 64)).c_str());
  close(fd);
  return 0;
}

int alternar(const char* no, int intf, int ep) {
  int fd = open(no, O_RDWR);
  if (fd < 0) {
    std::printf("{\"erro\":\"open: %s\"}\n", std::strerror(errno));
    return 1;
  }
  usbdevfs_ioctl desligar{intf, USBDEVFS_DISCONNECT, nullptr};
  ioctl(fd, USBDEVFS_IOCTL, &desligar);  // sem driver, falha sem mal
  unsigned int i = static_cast<unsigned int>(intf);
  if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &i) != 0) {
    std::printf("{\"erro\":\"claim: %s\"}\n", std::strerror(errno));
    return 1;
  }
  uint8_t b1[64], b2[64];
  usbdevfs_urb u1{}, u2{};
  for (auto [u, b] : {std::pair{&u1, b1}, std::pair{&u2, b2}}) {
    u->type = USBDEVFS_URB_TYPE_INTERRUPT;
    u->endpoint = static_cast<unsigned char>(ep);
    u->buffer = b;
    u->buffer_length = 8;
  }
  int r1 = ioctl(fd, USBDEVFS_SUBMITURB, &u1);
  usleep(500000);
  usbdevfs_setinterface si{static_cast<unsigned int>(intf), 0};
  int rs = ioctl(fd, USBDEVFS_SETINTERFACE, &si);
  int es = rs ? errno : 0;
  // A leitura que estava em andamento termina (esvaziada); a seguinte tem de funcionar.
  auto* c1 = r1 == 0 ? colher(fd, 5000) : nullptr;
  int st1 = c1 ? c1->status : 1;
  int r2 = ioctl(fd, USBDEVFS_SUBMITURB, &u2);
  std::printf("{\"etapa\":\"alternado\"}\n");
  std::fflush(stdout);
  auto* c2 = r2 == 0 ? colher(fd, 20000) : nullptr;
  if (!c2) ioctl(fd, USBDEVFS_DISCARDURB, &u2);
  ioctl(fd, USBDEVFS_RELEASEINTERFACE, &i);
  usbdevfs_ioctl ligar{intf, USBDEVFS_CONNECT, nullptr};
  ioctl(fd, USBDEVFS_IOCTL, &ligar);
  std::printf("{\"setinterface\":%d,\"primeira\":%d,\"segunda\":%d,\"n\":%d,\"dados\":\"%s\"}\n", -es, st1,
              c2 ? c2->status : 1, c2 ? c2->actual_length : -1, c2 ? hex(b2, static_cast<size_t>(c2->actual_length)).c_str() : "");
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "listar") {
    auto sis = usbenum::Listar();
    if (!sis) {
      std::fprintf(stderr, "listagem: %s\n", sis.error().Texto().c_str());
      return 1;
    }
    for (const auto& d : *sis) std::printf("sistema %s bloqueado=%d\n", d.ID.c_str(), usbenum::BloqueadoPorPadrao(d.Classe));
    auto dk = usbdk::Listar();
    if (!dk) {
      std::fprintf(stderr, "usbdk: %s\n", dk.error().Texto().c_str());
      return 1;
    }
    for (const auto& i : *dk) std::printf("usbdk %s velocidade=%llu\n", i.IDWindows().c_str(), static_cast<unsigned long long>(i.Velocidade));
    return 0;
  }
  if (cmd == "verificar" && argc == 4) {
    auto v = usbenum::VerificarVirtual(argv[2], argv[3]);
    nlohmann::json j{{"achou", v.achou}, {"problema", v.problema}, {"nos", nlohmann::json::array()}};
    for (const auto& n : v.nos)
      j["nos"].push_back({{"id", n.ID}, {"nome", n.Nome}, {"classe", n.Classe}, {"driver", n.Driver}, {"problema", n.Problema}});
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  if (cmd == "controle" && argc == 4) return controle(argv[2], argv[3]);
  if (cmd == "alternar" && argc == 5) return alternar(argv[2], std::atoi(argv[3]), static_cast<int>(std::strtol(argv[4], nullptr, 0)));
  std::fprintf(stderr, "uso: kelvara-usb-real listar | verificar VID PID | controle NO SETUP | alternar NO IF EP\n");
  return 2;
}
