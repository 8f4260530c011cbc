// Sinais entre tarefas: de uma vaga, de disparo único e o contador de tarefas.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/conexao.h"

namespace kelvara::base {

// Fila de capacidade um, sem dados: postar nunca espera e é descartado quando já há um pendente.
class SinalUnico {
 public:
  void Postar();
  // Consome o sinal pendente, se houver.
  bool Tentar();
  // Espera um sinal até o prazo (zero = sem prazo) ou o cancelamento; devolve se consumiu um.
  bool Esperar(std::stop_token st, Instante prazo = {});

 private:
  // Postar sem ninguém esperando não toca a trava: é o caminho de cada escrita do fluxo.
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> pendente_{false};
  std::atomic<int> esperando_{0};
};

// Disparado uma vez, fica disparado.
class Disparo {
 public:
  void Disparar();
  bool Disparado() const;
  // Devolve true quando disparou; false no prazo ou cancelamento.
  bool Esperar(std::stop_token st = {}, Instante prazo = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool disparado_ = false;
};

// Contador de tarefas em andamento, com espera limitada pelo fim de todas.
class ContadorTarefas {
 public:
  void Entrar();
  void Sair();
  int Quantas() const;
  // Espera o contador chegar a zero por no máximo `limite`; devolve se chegou.
  bool Esperar(std::chrono::nanoseconds limite) const;
  // Espera sem limite.
  void EsperarTodas() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

// Espera interrompível: devolve false quando cancelado antes do fim da duração.
bool Dormir(std::stop_token st, std::chrono::nanoseconds d);

}  // namespace kelvara::base
