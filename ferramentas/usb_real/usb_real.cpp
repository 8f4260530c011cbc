// Ferramenta dos testes no convidado do qemu: mostra o que o programa vê da pilha USB de verdade.
//   kelvara-usb-real listar           ids da listagem do sistema e da biblioteca do UsbDk
//   kelvara-usb-real verificar V P    o nó do aparelho virtual com esse VID e PID, em JSON
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "usbdk/usbdk.h"
#include "usbenum/usbenum.h"

using namespace kelvara;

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
  std::fprintf(stderr, "uso: kelvara-usb-real listar | verificar VID PID\n");
  return 2;
}
