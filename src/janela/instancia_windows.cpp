// Instância única no Windows: um mutex nomeado com o id; um evento nomeado leva o pedido de trazer a
// janela à execução que já roda.
#include <windows.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "janela/janela.h"

namespace kelvara::janela {
namespace {

// Mixes in one byte at a time, wrapping modulo 2^64. Two executions meet only if they compute the
// same value, so changing it would let an old and a new build run side by side.
uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The first call measures and the second converts. The explicit length leaves the terminator out
// of n; wstring supplies its own.
std::wstring largo(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Owns the three handles and a thread that waits for requests from later executions.
class InstanciaWindows final : public Instancia {
 public:
  InstanciaWindows(HANDLE mutex, HANDLE evento) : mutex_(mutex), evento_(evento), fim_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    t_ = std::thread([this] {
      HANDLE h[2] = {evento_, fim_};
      // Any result other than evento_, be it fim_ or a failed wait, ends the thread.
      while (WaitForMultipleObjects(2, h, FALSE, INFINITE) == WAIT_OBJECT_0) {
        std::function<void()> f;
        {
          std::lock_guard l(mu_);
          // Copied so the callback runs without the lock and may itself call AoTrazer. A request
          // that arrives before one is set is dropped.
          f = trazer_;
        }
        if (f) f();
      }
    });
  }
  ~InstanciaWindows() override {
    SetEvent(fim_);
    // The thread waits on these handles, so it must finish before they are closed.
    t_.join();
    CloseHandle(fim_);
    CloseHandle(evento_);
    CloseHandle(mutex_);
  }
  void AoTrazer(std::function<void()> f) override {
    std::lock_guard l(mu_);
    trazer_ = std::move(f);
  }

 private:
  HANDLE mutex_, evento_, fim_;
  std::mutex mu_;
  std::function<void()> trazer_;
  std::thread t_;
};

}  // namespace

base::Resultado<std::unique_ptr<Instancia>> TomarInstancia(const std::string& id, const std::string& escopo,
                                                             bool& outraAberta) {
  outraAberta = false;
  std::string nome = fmt::format("Local\\{}-{:016x}", id, fnv(escopo));
  HANDLE m = CreateMutexW(nullptr, FALSE, largo(nome).c_str());
  if (!m) return base::Falha(fmt::format("instância única: erro {}", GetLastError()));
  // CreateMutexW also succeeds when the name is taken; only the last error tells the cases apart.
  bool existia = GetLastError() == ERROR_ALREADY_EXISTS;
  // Auto-reset: one SetEvent wakes the waiting thread once, and stays pending if it is busy.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, largo(nome + "-trazer").c_str());
  if (existia) {
    // Outra execução tem o mutex: pede que ela traga a janela.
    outraAberta = true;
    if (ev) {
      SetEvent(ev);
      CloseHandle(ev);
    }
    CloseHandle(m);
    return std::unique_ptr<Instancia>();
  }
  return std::unique_ptr<Instancia>(new InstanciaWindows(m, ev));
}

}  // namespace kelvara::janela
