// Estado da atualização mostrado à página e o fluxo de atualização do App.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/tarefas.h"

namespace kelvara::app {

struct EstadoAtualizacao {
  std::string Fase;  // "", "disponivel", "baixando", "instalando" ou "erro"
  std::string Versao;
  double Progresso = 0;
  std::string Erro;
  std::string Atual;
};
// JSON com as chaves "fase", "versao", "progresso", "erro", "atual".
std::string CodificarAtualizacao(const EstadoAtualizacao& e);

// Guarda do estado da atualização dentro do App.
struct Atualizador {
  std::mutex mu;
  EstadoAtualizacao estado;
  bool rodando = false;

  // Caminho do programa que a atualização troca; vazio: o executável em execução. Os testes no
  // próprio processo apontam para uma cópia, nunca para o executável de testes.
  std::string exe;
  // Intervalo da verificação periódica.
  std::chrono::milliseconds intervalo = std::chrono::hours(6);
  // Tarefas de "Atualizar agora". Parar também cancela o download de qualquer busca em andamento
  // (inclusive a do início) e impede a troca e o reinício: o fechamento chama antes da janela sumir.
  base::GrupoTarefas tarefas;
};

}  // namespace kelvara::app
