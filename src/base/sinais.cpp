#include "base/sinais.h"

namespace kelvara::base {

namespace {
// Espera pred sob mu até o prazo (zero = sem prazo) ou o cancelamento; devolve pred().
// Usa condition_variable simples, não a _any: esta acorda quem espera sob a trava
// interna dela, e o acordado volta a dormir nessa trava antes de poder seguir.
template <class Pred>
bool esperarAte(std::mutex& mu, std::condition_variable& cv, std::stop_token st, Instante prazo, Pred pred) {
  // Registrado antes da trava: com o cancelamento já pedido, roda aqui mesmo.
  std::stop_callback aoCancelar(st, [&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock l(mu);
  auto pronto = [&] { return pred() || st.stop_requested(); };
  if (prazo == Instante{})
    cv.wait(l, pronto);
  else
    cv.wait_until(l, prazo, pronto);
  return pred();
}
}  // namespace

void SinalUnico::Postar() {
  if (pendente_.exchange(true)) return;  // já havia um pendente: este se perde
  // Quem espera incrementa `esperando_` sob a trava antes de olhar o sinal; passando
  // pela trava, o aviso só sai depois de ele já estar dormindo (ou de ter visto o sinal).
  if (esperando_.load() == 0) return;
  { std::lock_guard l(mu_); }
  cv_.notify_one();
}

bool SinalUnico::Tentar() { return pendente_.exchange(false); }

bool SinalUnico::Esperar(std::stop_token st, Instante prazo) {
  if (Tentar()) return true;
  std::stop_callback aoCancelar(st, [&] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  esperando_++;
  auto pronto = [&] { return pendente_.load() || st.stop_requested(); };
  if (prazo == Instante{})
    cv_.wait(l, pronto);
  else
    cv_.wait_until(l, prazo, pronto);
  esperando_--;
  return pendente_.exchange(false);
}

void Disparo::Disparar() {
  {
    std::lock_guard l(mu_);
    disparado_ = true;
  }
  cv_.notify_all();
}

bool Disparo::Disparado() const {
  std::lock_guard l(mu_);
  return disparado_;
}

bool Disparo::Esperar(std::stop_token st, Instante prazo) const {
  return esperarAte(mu_, cv_, st, prazo, [&] { return disparado_; });
}

void ContadorTarefas::Entrar() {
  std::lock_guard l(mu_);
  ++n_;
}

void ContadorTarefas::Sair() {
  std::lock_guard l(mu_);
  if (--n_ == 0) cv_.notify_all();
}

int ContadorTarefas::Quantas() const {
  std::lock_guard l(mu_);
  return n_;
}

bool ContadorTarefas::Esperar(std::chrono::nanoseconds limite) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limite, [&] { return n_ == 0; });
}

void ContadorTarefas::EsperarTodas() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return n_ == 0; });
}

bool Dormir(std::stop_token st, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  // Uma duração enorme vira espera sem prazo, em vez de estourar a soma.
  auto agora = Relogio::now();
  Instante prazo = d < Instante::max() - agora ? agora + d : Instante{};
  esperarAte(mu, cv, st, prazo, [] { return false; });
  return !st.stop_requested();
}

}  // namespace kelvara::base
