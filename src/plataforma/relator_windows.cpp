#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>

#include "plataforma/relator_falhas.h"

namespace kelvara::plataforma {

namespace {

std::atomic<HANDLE> arquivoFalha{INVALID_HANDLE_VALUE};
std::atomic<bool> relatando{false};

void emAmbos(const char* s, size_t n) {
  DWORD w = 0;
  HANDLE h = arquivoFalha.load();
  if (h != INVALID_HANDLE_VALUE) WriteFile(h, s, static_cast<DWORD>(n), &w, nullptr);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) WriteFile(err, s, static_cast<DWORD>(n), &w, nullptr);
}
void emAmbos(const char* s) { emAmbos(s, std::strlen(s)); }

// Endereços de retorno da tarefa que falhou, cada um com o módulo onde cai e o deslocamento nele (sem
// símbolos: o relatório vai com o executável da versão). Fora de qualquer módulo, só o endereço.
void pilha() {
  void* quadros[62];
  USHORT n = CaptureStackBackTrace(0, 62, quadros, nullptr);
  emAmbos("pilha da tarefa que falhou:\n");
  for (USHORT i = 0; i < n; i++) {
    char linha[400];
    int k = 0;
    HMODULE m = nullptr;
    wchar_t caminho[MAX_PATH];
    char nome[MAX_PATH * 3];
    if (quadros[i] != nullptr &&
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(quadros[i]), &m) &&
        m && GetModuleFileNameW(m, caminho, MAX_PATH) > 0) {
      caminho[MAX_PATH - 1] = L'\0';
      const wchar_t* barra = std::wcsrchr(caminho, L'\\');
      int t = WideCharToMultiByte(CP_UTF8, 0, barra ? barra + 1 : caminho, -1, nome, sizeof nome, nullptr, nullptr);
      if (t <= 0) std::snprintf(nome, sizeof nome, "?");
      k = std::snprintf(linha, sizeof linha, "  %p (%s+0x%llx)\n", quadros[i], nome,
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(quadros[i]) -
                                                        reinterpret_cast<uintptr_t>(m)));
    } else {
      k = std::snprintf(linha, sizeof linha, "  %p\n", quadros[i]);
    }
    if (k > 0) emAmbos(linha, static_cast<size_t>(k) < sizeof linha ? static_cast<size_t>(k) : sizeof linha - 1);
  }
}

LONG WINAPI filtro(EXCEPTION_POINTERS* e) {
  if (relatando.exchange(true)) return EXCEPTION_CONTINUE_SEARCH;
  char linha[160];
  auto* r = e ? e->ExceptionRecord : nullptr;
  int k = std::snprintf(linha, sizeof linha, "erro fatal: excecao 0x%08lx no endereco %p\n",
                        r ? static_cast<unsigned long>(r->ExceptionCode) : 0UL, r ? r->ExceptionAddress : nullptr);
  if (k > 0) emAmbos(linha, static_cast<size_t>(k));
  pilha();
  HANDLE h = arquivoFalha.load();
  if (h != INVALID_HANDLE_VALUE) FlushFileBuffers(h);
  return EXCEPTION_CONTINUE_SEARCH;  // o Windows encerra o processo como faria sem o relator
}

void aoTerminar() {
  if (!relatando.exchange(true)) {
    emAmbos("erro fatal: std::terminate");
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        emAmbos(": excecao nao tratada: ");
        emAmbos(x.what());
      } catch (...) {
        emAmbos(": excecao nao tratada de tipo desconhecido");
      }
    }
    emAmbos("\n");
    pilha();
    HANDLE h = arquivoFalha.load();
    if (h != INVALID_HANDLE_VALUE) FlushFileBuffers(h);
  }
  TerminateProcess(GetCurrentProcess(), 3);
}

std::wstring larga(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

base::Status InstalarRelatorDeFalhas(const std::string& arquivo) {
  SetUnhandledExceptionFilter(filtro);
  std::set_terminate(aoTerminar);
  HANDLE h = CreateFileW(larga(arquivo).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE antigo = arquivoFalha.exchange(h);
  if (antigo != INVALID_HANDLE_VALUE) CloseHandle(antigo);
  if (h == INVALID_HANDLE_VALUE) return base::Falha("abrir " + arquivo + ": erro " + std::to_string(GetLastError()));
  return {};
}

}  // namespace kelvara::plataforma
