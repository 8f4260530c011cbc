#include "base/sinais.h"

namespace kelvara::base {

namespace {
template <class Pred>
bool esperarAte(std::condition_variable_any& cv, std::unique_lock<std::mutex>& l, std::stop_token st,
                Instante prazo, Pred pred) {
  if (prazo == Instante{}) return cv.wait(l, st, pred);
  return cv.wait_until(l, st, prazo, pred);
}
}  // namespace

void SinalUnico::Postar() {
  {
    std::lock_guard l(mu_);
    pendente_ = true;
  }
  cv_.notify_one();
}

bool SinalUnico::Tentar() {
  std::lock_guard l(mu_);
  return std::exchange(pendente_, false);
}

bool SinalUnico::Esperar(std::stop_token st, Instante prazo) {
  std::unique_lock l(mu_);
  if (!esperarAte(cv_, l, st, prazo, [&] { return pendente_; })) return false;
  pendente_ = false;
  return true;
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
  std::unique_lock l(mu_);
  return esperarAte(cv_, l, st, prazo, [&] { return disparado_; });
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
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace kelvara::base
