/*
 * Runs functions on their own threads under one shared stop token. The mutex guards the list and
 * the stopped flag, but is released before the final joins.
 */
#include "base/tarefas.h"

namespace kelvara::base {

bool GrupoTarefas::Iniciar(std::function<void(std::stop_token)> f) {
  std::lock_guard l(mu_);
  if (parado_) return false;
  // Junta as que já terminaram, para a lista não crescer num grupo de vida longa.
  tarefas_.remove_if([](Tarefa& t) {
    // fim is set after f returns, so this join has almost nothing left to wait for.
    if (!t.fim->load()) return false;
    t.t.join();
    return true;
  });
  auto fim = std::make_shared<std::atomic<bool>>(false);
  tarefas_.push_back({fim, std::jthread([f = std::move(f), fim, st = fonte_.get_token()] {
                        f(st);
                        fim->store(true);
                      })});
  return true;
}

void GrupoTarefas::Parar() {
  {
    std::lock_guard l(mu_);
    parado_ = true;
  }
  // parado_ is already set, so no task can start after this request.
  fonte_.request_stop();
  Juntar();
}

void GrupoTarefas::Juntar() {
  std::list<Tarefa> todas;
  {
    std::lock_guard l(mu_);
    todas.swap(tarefas_);
  }
  // Joining without mu_ lets a running task call Iniciar without deadlock.
  for (auto& t : todas) {
    if (t.t.joinable()) t.t.join();
  }
}

}  // namespace kelvara::base
