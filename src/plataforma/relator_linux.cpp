// Só funções seguras em tratador de sinal depois de instalado: write, backtrace já carregado,
// backtrace_symbols_fd, raise.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "plataforma/relator_falhas.h"

namespace kelvara::plataforma {

namespace {

std::atomic<int> fdFalha{-1};
std::atomic<bool> relatando{false};

void escrever(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Texto para os dois destinos: o arquivo de falha e a saída de erro.
void emAmbos(const char* s, size_t n) {
  int fd = fdFalha.load();
  if (fd >= 0) escrever(fd, s, n);
  escrever(2, s, n);
}
void emAmbos(const char* s) { emAmbos(s, std::strlen(s)); }

// Número sem printf (não é seguro num tratador de sinal).
void numero(unsigned long v, int base) {
  char buf[32];
  size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v && i > 0);
  if (base == 16) emAmbos("0x");
  emAmbos(buf + i, sizeof buf - i);
}

void pilha() {
  void* quadros[64];
  int n = ::backtrace(quadros, 64);
  emAmbos("pilha da tarefa que falhou:\n");
  int fd = fdFalha.load();
  if (fd >= 0) ::backtrace_symbols_fd(quadros, n, fd);
  ::backtrace_symbols_fd(quadros, n, 2);
}

// Só o primeiro erro fatal escreve; outra tarefa que falhe junto espera o fim do processo.
bool primeiro() {
  if (!relatando.exchange(true)) return true;
  for (;;) ::pause();
}

const char* nomeDoSinal(int s) {
  switch (s) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
  }
  return "sinal";
}

constexpr int sinaisFatais[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void aoSinal(int s, siginfo_t* info, void*) {
  primeiro();
  emAmbos("erro fatal: ");
  emAmbos(nomeDoSinal(s));
  emAmbos(" (sinal ");
  numero(static_cast<unsigned long>(s), 10);
  emAmbos(")");
  if (info && (s == SIGSEGV || s == SIGBUS || s == SIGFPE || s == SIGILL) && info->si_code > 0) {
    emAmbos(" no endereco ");
    numero(reinterpret_cast<unsigned long>(info->si_addr), 16);
  }
  emAmbos("\n");
  pilha();
  int fd = fdFalha.load();
  if (fd >= 0) ::fsync(fd);
  // O tratador padrão (posto por SA_RESETHAND) termina o processo como o sinal mandaria.
  ::raise(s);
}

void aoTerminar() {
  primeiro();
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
  int fd = fdFalha.load();
  if (fd >= 0) ::fsync(fd);
  // O abort não deve passar de novo pelo relator.
  ::signal(SIGABRT, SIG_DFL);
  ::abort();
}

}  // namespace

base::Status InstalarRelatorDeFalhas(const std::string& arquivo) {
  // Carrega o desenrolador agora: a primeira chamada de backtrace pode alocar memória.
  void* q[2];
  ::backtrace(q, 2);

  static bool pilhaAlternativa = false;
  if (!pilhaAlternativa) {
    // Uma pilha própria para o tratador: um estouro de pilha ainda é relatado.
    static char pilhaSinal[64 * 1024];
    stack_t ss{};
    ss.ss_sp = pilhaSinal;
    ss.ss_size = sizeof pilhaSinal;
    pilhaAlternativa = ::sigaltstack(&ss, nullptr) == 0;
  }
  struct sigaction sa {};
  sa.sa_sigaction = aoSinal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : sinaisFatais) ::sigaction(s, &sa, nullptr);
  std::set_terminate(aoTerminar);

  int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int antigo = fdFalha.exchange(fd);
  if (antigo >= 0) ::close(antigo);
  if (fd < 0) return base::Falha("abrir " + arquivo + ": " + std::strerror(errno));
  return {};
}

}  // namespace kelvara::plataforma
