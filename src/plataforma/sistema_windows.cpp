#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>

#include "plataforma/sistema.h"

namespace kelvara::plataforma {

namespace {
std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

// A pasta de dados de aplicativos do perfil móvel; a variável só quando o shell não responde.
std::string PastaConfigUsuario() {
  PWSTR p = nullptr;
  std::string r;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &p)) && p) r = utf8(p);
  if (p) CoTaskMemFree(p);
  if (r.empty()) {
    const wchar_t* appdata = _wgetenv(L"AppData");
    if (appdata) r = utf8(appdata);
  }
  return r;
}

// O nome de host do PC, como o usuário o vê (o nome NetBIOS vem em maiúsculas e cortado em 15).
std::string NomeDoComputador() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return utf8(buf.c_str());
}

base::Status CriarPastas(const std::string& pasta, unsigned) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(pasta), ec);
  if (ec) return base::Falha("criar " + pasta + ": " + ec.message());
  return {};
}

}  // namespace kelvara::plataforma
