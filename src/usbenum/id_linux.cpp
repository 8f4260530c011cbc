/*
 * Builds the instance id of a USB device from its sysfs texts and tells from a real path whether
 * the device sits under vhci_hcd; nothing is kept between calls.
 */
#include "usbenum/id_linux.h"

#include <algorithm>

namespace kelvara::usbenum {

bool SerieValida(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F && c != ',' && c != '\\'; });
}

std::string IdInstancia(std::string_view vid, std::string_view pid, std::string_view serie, std::string_view nome) {
  auto maiusc = [](std::string_view s) {
    std::string r(s);
    for (auto& c : r)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
  };
  std::string id = "USB\\VID_" + maiusc(vid) + "&PID_" + maiusc(pid) + "\\";
  // The serial keeps its case: "A1b2C3" stays as it is, while "AB,CD" gives way to nome.
  id += SerieValida(serie) ? serie : nome;
  return id;
}

bool AbaixoDeVhci(std::string_view caminho) {
  size_t i = 0;
  while (i < caminho.size()) {
    size_t f = caminho.find('/', i);
    // The last segment has no slash after it, so it runs to the end.
    if (f == std::string_view::npos) f = caminho.size();
    if (caminho.substr(i, f - i).starts_with("vhci_hcd")) return true;
    i = f + 1;
  }
  return false;
}

}  // namespace kelvara::usbenum
