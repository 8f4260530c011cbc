/*
 * Maps the portable names onto the Windows calls themselves, turning UTF-8 into UTF-16 on the way
 * in and back on the way out. A failed load, lookup or event creation shows up as null and its
 * reason stays in the thread's last error, so UltimoErro has to be read before another call
 * replaces it.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "plataforma/win32.h"

namespace kelvara::plataforma::win32 {

namespace {
std::wstring largo(const std::string& s) {
  // MultiByteToWideChar rejects a length of zero, so the empty string returns early.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string estreito(const wchar_t* w) {
  // With -1 the count includes the terminator: "ab" gives 3, the string gets 2 characters, and the
  // second call writes its zero over the string's own.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

using FnGetOverlappedResult = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);

// GetOverlappedResult vem da kernel32.dll do sistema.
FnGetOverlappedResult getOverlappedResult() {
  // Resolved on first use under the thread-safe initialisation of statics; the module is not
  // released, so the pointer stays valid.
  static FnGetOverlappedResult f = [] {
    HMODULE k = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return k ? reinterpret_cast<FnGetOverlappedResult>(reinterpret_cast<void*>(GetProcAddress(k, "GetOverlappedResult")))
             : nullptr;
  }();
  return f;
}
}  // namespace

Modulo CarregarBiblioteca(const std::string& caminho) { return LoadLibraryW(largo(caminho).c_str()); }

void* ProcurarFuncao(Modulo m, const char* nome) {
  return m ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m), nome)) : nullptr;
}

void* AlocarLocal(size_t n) { return LocalAlloc(LPTR, n); }
void LiberarLocal(void* p) { LocalFree(p); }

Handle CriarEvento() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
void SinalizarEvento(Handle e) { SetEvent(e); }
void EsperarObjeto(Handle e) { WaitForSingleObject(e, INFINITE); }
void FecharHandle(Handle h) { CloseHandle(h); }

void ResultadoSobreposto(Handle sistema, void* ov) {
  DWORD n = 0;
  // TRUE blocks until the operation completes; the byte count is not used.
  if (auto f = getOverlappedResult()) f(sistema, static_cast<LPOVERLAPPED>(ov), &n, TRUE);
}

void CancelarES(Handle sistema, void* ov) { CancelIoEx(sistema, static_cast<LPOVERLAPPED>(ov)); }

uint32_t UltimoErro() { return GetLastError(); }

std::string TextoDoErro(uint32_t codigo) {
  wchar_t* buf = nullptr;
  // The system allocates the text, hence the address of buf in place of a buffer and the LocalFree
  // below. Inserts are ignored because no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, codigo, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || !buf) return "Winapi error #" + std::to_string(codigo);
  std::string s = estreito(buf);
  LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string CaminhoBibliotecaUsbDk() {
  // Stays in use when the shell can't give the Program Files folder.
  std::string pasta = "C:\\Program Files";
  PWSTR p = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &p)) && p) pasta = estreito(p);
  if (p) CoTaskMemFree(p);
  return pasta + "\\UsbDk Runtime Library" + "\\UsbDkHelper.dll";
}

}  // namespace kelvara::plataforma::win32
