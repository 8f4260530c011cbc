// Proteção de dados do Windows (DPAPI) no escopo do usuário atual.
#include <windows.h>
#include <dpapi.h>

#include <vector>

#include "base/base64.h"
#include "plataforma/protecao.h"

namespace kelvara::plataforma {

using base::Falha;
using base::Resultado;

namespace {
// Differs from the Linux marker, so a value protected there is refused before any decoding.
constexpr std::string_view prefixo = "dpapi:v1:";
}

bool Protegido(std::string_view valor) { return valor.starts_with(prefixo); }

Resultado<std::string> Proteger(std::string_view plano, const std::string&) {
  // DATA_BLOB has no const variant; the cast is acceptable because CryptProtectData only reads its
  // input.
  DATA_BLOB entrada{static_cast<DWORD>(plano.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plano.data()))};
  DATA_BLOB saida{};
  // With this flag the call fails instead of showing a prompt.
  if (!CryptProtectData(&entrada, L"Kelvara", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &saida))
    return Falha("CryptProtectData: erro " + std::to_string(GetLastError()));
  std::string r = std::string(prefixo) + base::Base64(std::span<const uint8_t>(saida.pbData, saida.cbData));
  // The system allocated this buffer, so it is freed here, after Base64 has read it.
  LocalFree(saida.pbData);
  return r;
}

Resultado<std::string> Desproteger(std::string_view protegido, const std::string&) {
  if (!Protegido(protegido)) return Falha("valor não está protegido");
  auto bytes = base::DeBase64(protegido.substr(prefixo.size()));
  if (!bytes) return Falha(bytes.error());
  DATA_BLOB entrada{static_cast<DWORD>(bytes->size()), bytes->data()};
  DATA_BLOB saida{};
  if (!CryptUnprotectData(&entrada, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &saida))
    return Falha("credencial protegida por outro usuário ou computador");
  std::string r(reinterpret_cast<const char*>(saida.pbData), saida.cbData);
  // LocalFree does not clear memory, so the plain text is wiped first, once r has its copy. The
  // returned string still holds the secret.
  SecureZeroMemory(saida.pbData, saida.cbData);
  LocalFree(saida.pbData);
  return r;
}

}  // namespace kelvara::plataforma
