#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "plataforma/sistema.h"

namespace kelvara::plataforma {

std::string PastaConfigUsuario() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) return "";
  return std::string(home) + "/.config";
}

std::string NomeDoComputador() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace kelvara::plataforma
