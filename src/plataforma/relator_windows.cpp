#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Endereços de retorno da tarefa que falhou (sem símbolos: o relatório vai com o executável da versão).
void pilha() {
  void* quadros[62];
  USHORT n = CaptureStackBackTrace(0, 62, quadros, nullptr);
  emAmbos("pilha da tarefa que falhou:\n");
  HMODULE base = GetModuleHandleW(nullptr);
  for (USHORT i = 0; i < n; i++) {
    char linha[64];
    int k = std::snprintf(linha, sizeof linha, "  %p (kelvara.exe+0x%llx)\n", quadros[i],
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(quadros[i]) -
                                                          reinterpret_cast<uintptr_t>(base)));
    if (k > 0) emAmbos(linha, static_cast<size_t>(k));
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
