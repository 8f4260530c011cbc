#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <csignal>
#include <cstdlib>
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

// Endereços de retorno, cada um com o módulo onde cai e o deslocamento nele (sem símbolos: o relatório
// vai com o executável da versão). Fora de qualquer módulo, só o endereço.
void quadrosEmAmbos(void* const* quadros, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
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

// A pilha de outra tarefa, parada, desenrolada pelas tabelas de desenrolamento do x64.
unsigned pilhaDe(HANDLE t, void** quadros, unsigned max) {
  CONTEXT c{};
  c.ContextFlags = CONTEXT_FULL;
  if (!GetThreadContext(t, &c)) return 0;
  unsigned n = 0;
  while (n < max && c.Rip != 0) {
    quadros[n++] = reinterpret_cast<void*>(c.Rip);
    DWORD64 base = 0;
    PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(c.Rip, &base, nullptr);
    if (f) {
      void* dados = nullptr;
      DWORD64 quadro = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, c.Rip, f, &c, &dados, &quadro, nullptr);
    } else {
      // Função folha: o endereço de retorno está no topo da pilha.
      if (c.Rsp == 0 || IsBadReadPtr(reinterpret_cast<void*>(c.Rsp), 8)) break;
      c.Rip = *reinterpret_cast<DWORD64*>(c.Rsp);
      c.Rsp += 8;
    }
  }
  return n;
}

// A tarefa que falhou e depois cada uma das outras do processo (paradas enquanto são lidas).
void pilha() {
  void* quadros[62];
  USHORT n = CaptureStackBackTrace(0, 62, quadros, nullptr);
  emAmbos("pilha da tarefa que falhou:\n");
  quadrosEmAmbos(quadros, n);
  HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (foto == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  DWORD eu = GetCurrentThreadId(), processo = GetCurrentProcessId();
  for (BOOL ok = Thread32First(foto, &te); ok; ok = Thread32Next(foto, &te)) {
    if (te.th32OwnerProcessID != processo || te.th32ThreadID == eu) continue;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
    if (!t) continue;
    char linha[80];
    int k = std::snprintf(linha, sizeof linha, "pilha da tarefa %lu:\n", static_cast<unsigned long>(te.th32ThreadID));
    if (SuspendThread(t) != static_cast<DWORD>(-1)) {
      unsigned m = pilhaDe(t, quadros, 62);
      ResumeThread(t);
      if (k > 0) emAmbos(linha, static_cast<size_t>(k));
      quadrosEmAmbos(quadros, m);
    }
    CloseHandle(t);
  }
  CloseHandle(foto);
}

void fimDoRelato() {
  HANDLE h = arquivoFalha.load();
  if (h != INVALID_HANDLE_VALUE) FlushFileBuffers(h);
}

// Falhas que não passam pelo filtro de exceções: abort, parâmetro inválido e chamada virtual pura
// do runtime C. Cada uma grava a mensagem e as pilhas e encerra o processo com o código 3.
[[noreturn]] void fatal(const char* motivo) {
  if (!relatando.exchange(true)) {
    emAmbos("erro fatal: ");
    emAmbos(motivo);
    emAmbos("\n");
    pilha();
    fimDoRelato();
  }
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) {
  }
}

void aoAbortar(int) { fatal("abort"); }
void aoParametroInvalido(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {
  fatal("parametro invalido numa funcao do runtime C");
}
void aoChamarVirtualPura() { fatal("chamada de funcao virtual pura"); }

// Encerramentos imediatos (fail-fast, estouro de pilha detectado) não chegam ao filtro; onde o sistema
// ainda os entrega aos tratadores vetorados, o relato sai daqui.
LONG WINAPI vetorado(EXCEPTION_POINTERS* e) {
  auto codigo = e && e->ExceptionRecord ? e->ExceptionRecord->ExceptionCode : 0;
  if (codigo != 0xC0000409 /* STATUS_STACK_BUFFER_OVERRUN */ && codigo != 0xC0000602 /* STATUS_FAIL_FAST_EXCEPTION */)
    return EXCEPTION_CONTINUE_SEARCH;
  if (!relatando.exchange(true)) {
    char linha[160];
    int k = std::snprintf(linha, sizeof linha, "erro fatal: encerramento imediato 0x%08lx no endereco %p\n",
                          static_cast<unsigned long>(codigo), e->ExceptionRecord->ExceptionAddress);
    if (k > 0) emAmbos(linha, static_cast<size_t>(k));
    pilha();
    fimDoRelato();
  }
  return EXCEPTION_CONTINUE_SEARCH;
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
  std::signal(SIGABRT, aoAbortar);
  _set_invalid_parameter_handler(aoParametroInvalido);
  _set_purecall_handler(aoChamarVirtualPura);
  // Também os da msvcrt.dll: código de outros módulos (a biblioteca do UsbDk, por exemplo) cai neles.
  if (HMODULE crt = GetModuleHandleW(L"msvcrt.dll")) {
    using Parametro = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
    using Pura = _purecall_handler(__cdecl*)(_purecall_handler);
    if (auto f = reinterpret_cast<Parametro>(GetProcAddress(crt, "_set_invalid_parameter_handler"))) f(aoParametroInvalido);
    if (auto f = reinterpret_cast<Pura>(GetProcAddress(crt, "_set_purecall_handler"))) f(aoChamarVirtualPura);
  }
  AddVectoredExceptionHandler(1, vetorado);
  HANDLE h = CreateFileW(larga(arquivo).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE antigo = arquivoFalha.exchange(h);
  if (antigo != INVALID_HANDLE_VALUE) CloseHandle(antigo);
  if (h == INVALID_HANDLE_VALUE) return base::Falha("abrir " + arquivo + ": erro " + std::to_string(GetLastError()));
  return {};
}

}  // namespace kelvara::plataforma
