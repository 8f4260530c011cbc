/*
 * Covers process start, wait and identity through the wide-character Win32 API, converting UTF-8
 * strings on the way in and out. A start joins all arguments into one quoted command line and
 * returns only the process id. The wait later opens its own handle from that id, so no handle is
 * shared between calls.
 */
#include <windows.h>

#include <string>

#include "plataforma/processo.h"

namespace kelvara::plataforma {

using base::Falha;

namespace {
std::string utf8(const std::wstring& w) {
  if (w.empty()) return "";
  // The first call only measures the result in bytes; the second fills a string of exactly that
  // size. A failed conversion yields an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring larga(const std::string& s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string erroWin(DWORD e) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, e, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : L"";
  // FormatMessageW allocated this buffer itself, so it is released with LocalFree after the text
  // has been copied.
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
  return w.empty() ? "erro " + std::to_string(e) : utf8(w);
}

// Um argumento entre aspas pelas regras do CommandLineToArgvW (barras antes de aspas dobradas).
void acrescentarArgumento(std::wstring& linha, const std::wstring& a) {
  if (!linha.empty()) linha += L' ';
  // An empty argument needs quotes too, otherwise it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    linha += a;
    return;
  }
  linha += L'"';
  size_t barras = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      barras++;
      continue;
    }
    // Backslashes are special only before a quote: for a\"b, the one pending backslash becomes 1 *
    // 2 + 1 = 3, followed by the quote.
    if (c == L'"') linha.append(barras * 2 + 1, L'\\');
    else linha.append(barras, L'\\');
    barras = 0;
    linha += c;
  }
  // Backslashes at the end meet the closing quote, so they are doubled: the single one ending
  // "C:\my dir\" becomes two and the quote still closes.
  linha.append(barras * 2, L'\\');
  linha += L'"';
}
}  // namespace

base::Resultado<std::string> ExecutavelAtual() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Falha("caminho do executavel: " + erroWin(GetLastError()));
    // A truncated path returns the full buffer size, so only a smaller n proves it fitted;
    // otherwise the buffer doubles, 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Ligações simbólicas resolvidas pelo próprio sistema de arquivos.
  HANDLE h = CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Falha("caminho do executavel: " + erroWin(GetLastError()));
  // The size query counts the terminating null, while a successful second call does not, so
  // success means 0 < m < n.
  DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
  std::wstring final(n, L'\0');
  DWORD m = n ? GetFinalPathNameByHandleW(h, final.data(), n, FILE_NAME_NORMALIZED) : 0;
  // Saved before CloseHandle, which may overwrite the last error.
  DWORD erro = GetLastError();
  CloseHandle(h);
  if (m == 0 || m >= n) return Falha("caminho do executavel: " + erroWin(erro));
  final.resize(m);
  // The UNC form must be tested first because the shorter prefix matches it too: \\?\UNC\srv\x
  // becomes \\srv\x, and \\?\C:\x becomes C:\x.
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) final = L"\\\\" + final.substr(8);
  else if (final.rfind(L"\\\\?\\", 0) == 0) final = final.substr(4);
  return utf8(final);
}

int64_t IdDoProcesso() { return static_cast<int64_t>(GetCurrentProcessId()); }

base::Resultado<int64_t> IniciarProcesso(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring linha;
  acrescentarArgumento(linha, larga(exe));
  for (const auto& a : args) acrescentarArgumento(linha, larga(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring caminho = larga(exe);
  // CreateProcessW may modify the command line, hence the writable buffer; the separate path
  // prevents it from guessing the program from that line.
  if (!CreateProcessW(caminho.c_str(), linha.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return Falha(erroWin(GetLastError()));
  // Closing these handles does not end the new process.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int64_t>(pi.dwProcessId);
}

void EsperarFimDoProcesso(int64_t pid, std::chrono::milliseconds limite) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;  // não existe ou sem acesso
  WaitForSingleObject(h, static_cast<DWORD>(limite.count()));
  CloseHandle(h);
}

}  // namespace kelvara::plataforma
