// Descritor de relatório HID (vem do aparelho) e capacidades de entrada do sysfs.
#include <string_view>

#include "usbenum/hid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  using namespace kelvara::usbenum;
  (void)DescritorMouseOuTeclado({dados, tamanho});
  std::string_view s(reinterpret_cast<const char*>(dados), tamanho);
  auto corte = s.find('\0');
  if (corte == std::string_view::npos) corte = s.size();
  (void)CapacidadesMouseOuTeclado(s.substr(0, corte), corte < s.size() ? s.substr(corte + 1) : "");
  return 0;
}
