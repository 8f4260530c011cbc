// Grupo de tarefas: cada tarefa recebe o stop_token do grupo; Parar pede o fim e junta todas.
#pragma once

#include <functional>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelvara::base {

class GrupoTarefas {
 public:
  GrupoTarefas() = default;
  ~GrupoTarefas() { Parar(); }
  GrupoTarefas(const GrupoTarefas&) = delete;
  GrupoTarefas& operator=(const GrupoTarefas&) = delete;

  // Inicia uma tarefa; depois de Parar não inicia mais nada e devolve false.
  bool Iniciar(std::function<void(std::stop_token)> f);
  // Pede o fim de todas e espera cada uma terminar.
  void Parar();
  // Só espera (sem pedir o fim).
  void Juntar();
  std::stop_token Token() const { return fonte_.get_token(); }

 private:
  std::mutex mu_;
  std::stop_source fonte_;
  struct Tarefa {
    std::shared_ptr<std::atomic<bool>> fim;
    std::jthread t;
  };
  std::list<Tarefa> tarefas_;
  bool parado_ = false;
};

}  // namespace kelvara::base
