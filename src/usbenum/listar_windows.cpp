// Listagem no Windows: SetupAPI para os aparelhos e cfgmgr32 para subir na árvore de nós.
#include "usbenum/listar_windows.h"

#include <cwchar>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "usbenum/usbenum.h"

namespace kelvara::usbenum {

namespace {

// DEVPKEY_Device_BusReportedDeviceDesc, sem depender de INITGUID em devpkey.h.
const DEVPROPKEY ChaveDescricaoRelatada = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// Um índice com erro é pulado; tantos seguidos assim só vêm de uma lista quebrada.
constexpr DWORD MaxFalhasSeguidas = 1024;

// Converts in two passes: the first call has no output buffer and returns the number of UTF-8
// bytes, the second fills a string of that size. The length is passed explicitly, so no terminator
// is counted or written. Zero length leaves early because WideCharToMultiByte treats it as an
// error.
std::string utf8(const wchar_t* w, size_t n) {
  if (n == 0) return "";
  int t = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (t <= 0) return "";
  std::string s(static_cast<size_t>(t), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), t, nullptr, nullptr);
  return s;
}

// wcsnlen stops at the buffer size, so a buffer filled without a terminator is not read past its
// end.
std::string ateZero(const std::vector<wchar_t>& b) { return utf8(b.data(), wcsnlen(b.data(), b.size())); }

std::string textoDoErro(DWORD e) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own allocation in buf, hence the
  // cast of &buf. IGNORE_INSERTS leaves sequences such as %1 as text, since no arguments are
  // passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, e, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return fmt::format("erro do Windows {}", e);
  // System messages end in a line break, which aparar removes. The text is copied into s before
  // LocalFree releases buf.
  auto s = aparar(utf8(buf, n));
  LocalFree(buf);
  return s;
}

// Dono de um conjunto de aparelhos: destruído em toda saída.
struct Conjunto {
  HDEVINFO h;
  explicit Conjunto(HDEVINFO h) : h(h) {}
  ~Conjunto() {
    if (h != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(h);
  }
  // A copy would hold the same handle, and the two destructors would destroy the set twice.
  Conjunto(const Conjunto&) = delete;
  Conjunto& operator=(const Conjunto&) = delete;
};

// Calls f for the devices of the set in index order. The index advances even when a read fails, so
// one bad entry is skipped instead of being retried forever. Only consecutive failures count: a
// success resets falhas, and reaching the limit ends the walk silently, as if the list were over.
template <class F>
void percorrer(HDEVINFO c, F&& f) {
  for (DWORD i = 0, falhas = 0; falhas < MaxFalhasSeguidas; i++) {
    SP_DEVINFO_DATA a{};
    // SetupAPI checks cbSize and rejects the structure if it is not filled in before the call.
    a.cbSize = sizeof a;
    if (!SetupDiEnumDeviceInfo(c, i, &a)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) return;
      falhas++;
      continue;
    }
    falhas = 0;
    f(a);
  }
}

// Tries a 512-character buffer first and, if it is too small, tries once more with the size
// reported in preciso. An empty optional means the id could not be read, and callers skip that
// device.
std::optional<std::string> idDaInstancia(HDEVINFO c, SP_DEVINFO_DATA& a) {
  std::vector<wchar_t> buf(512, L'\0');
  DWORD preciso = 0;
  if (SetupDiGetDeviceInstanceIdW(c, &a, buf.data(), static_cast<DWORD>(buf.size()), &preciso)) return ateZero(buf);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || preciso == 0) return std::nullopt;
  buf.assign(preciso + 1, L'\0');
  if (!SetupDiGetDeviceInstanceIdW(c, &a, buf.data(), static_cast<DWORD>(buf.size()), nullptr)) return std::nullopt;
  return ateZero(buf);
}

std::string descricaoRelatada(HDEVINFO c, SP_DEVINFO_DATA& a) {
  DEVPROPTYPE tipo = 0;
  DWORD bytes = 0;
  // Size query: with no buffer, the expected outcome is a failure with ERROR_INSUFFICIENT_BUFFER
  // that leaves the size in bytes. Another error means there is no such property to read.
  if (!SetupDiGetDevicePropertyW(c, &a, &ChaveDescricaoRelatada, &tipo, nullptr, 0, &bytes, 0) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return "";
  if (bytes == 0) return "";
  // The size comes in bytes and the vector counts wchar_t. "Flash Disk" with its terminator takes
  // 22 bytes, giving 11 + 1 = 12 elements. The extra zero guarantees an end for the text and also
  // covers an odd byte count.
  std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDevicePropertyW(c, &a, &ChaveDescricaoRelatada, &tipo, reinterpret_cast<PBYTE>(buf.data()), bytes,
                                 nullptr, 0) ||
      tipo != DEVPROP_TYPE_STRING)
    return "";
  return ateZero(buf);
}

// Sobe até n ancestrais; para no primeiro cujo id (em maiúsculas) satisfaz achou.
template <class F>
bool subir(DEVINST no, int n, F&& achou) {
  auto pai = cfgmgr().Pai;
  if (pai == nullptr) return false;
  for (int i = 0; i < n; i++) {
    DEVINST p = 0;
    // The climb also ends here at the top of the tree, where there is no parent left.
    if (pai(&p, no, 0) != CR_SUCCESS) return false;
    // The move happens before the test, so the starting node itself is never offered to achou. An
    // id that cannot be read arrives as an empty string and the climb goes on.
    no = p;
    if (achou(maiusculas(idDoNo(no)))) return true;
  }
  return false;
}

// Ids em maiúsculas dos aparelhos USB que carregam um mouse ou teclado presente.
std::set<std::string> usbComMouseOuTeclado() {
  std::set<std::string> r;
  for (const wchar_t* nome : {L"Mouse", L"Keyboard"}) {
    std::vector<GUID> guids(4);
    DWORD n = 0;
    // Four GUIDs are tried first; if the name has more, n holds the needed count and the call is
    // repeated. A failure skips only this class name, so the other one still contributes.
    if (!SetupDiClassGuidsFromNameExW(nome, guids.data(), static_cast<DWORD>(guids.size()), &n, nullptr, nullptr)) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || n == 0) continue;
      guids.resize(n);
      if (!SetupDiClassGuidsFromNameExW(nome, guids.data(), n, &n, nullptr, nullptr)) continue;
    }
    if (n == 0) continue;
    Conjunto c(SetupDiGetClassDevsExW(&guids[0], nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr));
    if (c.h == INVALID_HANDLE_VALUE) continue;
    percorrer(c.h, [&](SP_DEVINFO_DATA& a) {
      // O próprio nó não conta; interfaces ("&MI_") e nós fora do USB são ultrapassados.
      subir(a.DevInst, 8, [&](const std::string& u) {
        // False keeps climbing, true stops. From a HID node the path may pass
        // USB\VID_046D&PID_C52B&MI_00, which is refused, and reach USB\VID_046D&PID_C52B, the
        // whole device that Listar knows. The set keeps one entry when a receiver carries both
        // mouse and keyboard.
        if (!u.starts_with("USB\\VID_") || u.find("&MI_") != std::string::npos) return false;
        r.insert(u);
        return true;
      });
    });
  }
  return r;
}

}  // namespace

// The local static is filled once, even with concurrent first calls. The module is never released,
// so the pointers stay valid for the life of the process. An entry can be null on its own when
// GetProcAddress does not find it, so callers test the one they use.
const Cfgmgr& cfgmgr() {
  static const Cfgmgr c = [] {
    Cfgmgr r;
    HMODULE m = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return r;
    r.Pai = reinterpret_cast<decltype(r.Pai)>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_Parent")));
    r.Id = reinterpret_cast<decltype(r.Id)>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_Device_IDW")));
    r.Estado =
        reinterpret_cast<decltype(r.Estado)>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_DevNode_Status")));
    return r;
  }();
  return c;
}

std::string idDoNo(DEVINST no) {
  auto id = cfgmgr().Id;
  if (id == nullptr) return "";
  std::vector<wchar_t> buf(512, L'\0');
  if (id(no, buf.data(), static_cast<ULONG>(buf.size()), 0) != CR_SUCCESS) return "";
  return ateZero(buf);
}

// The literal must be in uppercase, because subir uppercases the id before the test. False also
// covers a climb that could not be made.
bool eVirtual(DEVINST no) {
  return subir(no, 12, [](const std::string& u) { return u.starts_with("ROOT\\USB\\"); });
}

// Asks for the size first and then reads, as descricaoRelatada does. Only REG_SZ is accepted, so a
// multi-string property yields an empty string.
std::string propriedadeTexto(HDEVINFO conjunto, SP_DEVINFO_DATA& aparelho, DWORD codigo) {
  DWORD tipo = 0, bytes = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(conjunto, &aparelho, codigo, &tipo, nullptr, 0, &bytes) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return "";
  if (bytes == 0) return "";
  std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(conjunto, &aparelho, codigo, &tipo, reinterpret_cast<PBYTE>(buf.data()), bytes,
                                         nullptr) ||
      tipo != REG_SZ)
    return "";
  return ateZero(buf);
}

base::Resultado<std::vector<protocolo::Dispositivo>> Listar() {
  // Collected before the main walk, since the mouse or keyboard is a descendant node and the USB
  // device's own class may not reveal it.
  auto entrada = usbComMouseOuTeclado();
  Conjunto c(SetupDiGetClassDevsExW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr, nullptr,
                                    nullptr));
  // GetLastError has to be read before another API call replaces the code.
  if (c.h == INVALID_HANDLE_VALUE) return base::Falha(textoDoErro(GetLastError()));

  std::vector<protocolo::Dispositivo> lista;
  percorrer(c.h, [&](SP_DEVINFO_DATA& a) {
    auto id = idDaInstancia(c.h, a);
    // The order matters: the null test protects *id, and the string test spares the climb through
    // the tree for ids already excluded.
    if (!id || idExcluido(*id) || eVirtual(a.DevInst)) return;
    Lido l;
    l.servico = propriedadeTexto(c.h, a, SPDRP_SERVICE);
    if (servicoDeHub(l.servico)) return;
    l.id = *id;
    l.descricao = propriedadeTexto(c.h, a, SPDRP_DEVICEDESC);
    l.relatado = descricaoRelatada(c.h, a);
    // O nome amigável só é consultado quando o aparelho não relata descrição.
    if (l.relatado.empty()) l.amigavel = propriedadeTexto(c.h, a, SPDRP_FRIENDLYNAME);
    l.classe = propriedadeTexto(c.h, a, SPDRP_CLASS);
    // The set holds uppercase ids, so the lookup must use the same form; l.id keeps the case that
    // was read.
    l.entrada = entrada.contains(maiusculas(*id));
    lista.push_back(montar(l));
  });
  ordenar(lista);
  return lista;
}

// Looks for present nodes with this VID and PID below the virtual controller. Interfaces are not
// filtered out here, so an "&MI_00" node matches the prefix too. A set that cannot be opened
// returns the default result, the same as finding nothing.
Verificacao VerificarVirtual(const std::string& vid, const std::string& pid) {
  Verificacao v;
  auto prefixo = maiusculas(fmt::format("USB\\VID_{}&PID_{}", vid, pid));
  Conjunto c(SetupDiGetClassDevsExW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr, nullptr,
                                    nullptr));
  if (c.h == INVALID_HANDLE_VALUE) return v;
  percorrer(c.h, [&](SP_DEVINFO_DATA& a) {
    auto id = idDaInstancia(c.h, a);
    if (!id || !maiusculas(*id).starts_with(prefixo) || !eVirtual(a.DevInst)) return;
    ULONG status = 0, problema = 0;
    auto estado = cfgmgr().Estado;
    // The problem code only has meaning when the status was read and carries DN_HAS_PROBLEM;
    // otherwise it is reset to 0.
    if (!estado || estado(&status, &problema, a.DevInst, 0) != CR_SUCCESS || !(status & DN_HAS_PROBLEM)) problema = 0;
    v.nos.push_back({*id, propriedadeTexto(c.h, a, SPDRP_DEVICEDESC), propriedadeTexto(c.h, a, SPDRP_CLASS),
                     propriedadeTexto(c.h, a, SPDRP_SERVICE), static_cast<uint32_t>(problema)});
    v.achou = true;
    // The first nonzero problem wins: nodes with 0, 28 and 10 leave 28 in v.problema, while v.nos
    // keeps the three codes.
    if (problema != 0 && v.problema == 0) v.problema = problema;
  });
  return v;
}

}  // namespace kelvara::usbenum
