/*
 * Finds the user's settings folder from the environment or the password database, reads the host
 * name, and builds folder chains level by level. Lookups report failure as an empty string,
 * creation as a Status naming the level that failed.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plataforma/sistema.h"

namespace kelvara::plataforma {

std::string PastaConfigUsuario() {
  // A relative value is skipped, since the XDG specification accepts only absolute paths.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) return "";
  return std::string(home) + "/.config";
}

std::string NomeDoComputador() {
  // The last byte stays zero, so a truncated name is still terminated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::Status CriarPastas(const std::string& pasta, unsigned modo) {
  // Do topo para baixo; só as criadas aqui recebem o modo (mkdir sofre a umask, daí o chmod).
  std::string feito;
  size_t i = 0;
  while (i <= pasta.size()) {
    size_t fim = pasta.find('/', i);
    if (fim == std::string::npos) fim = pasta.size();
    feito = pasta.substr(0, fim);
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped.
    i = fim + 1;
    if (feito.empty() || feito == "." || feito == "..") continue;
    if (::mkdir(feito.c_str(), static_cast<mode_t>(modo)) == 0) {
      ::chmod(feito.c_str(), static_cast<mode_t>(modo));
      continue;
    }
    // Saved here because stat can overwrite errno.
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(feito.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    return base::Falha("criar " + feito + ": " + std::strerror(e));
  }
  return {};
}

}  // namespace kelvara::plataforma
