// Estado da atualização mostrado à página e o fluxo de atualização do App.
#pragma once

#include <mutex>
#include <string>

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
};

}  // namespace kelvara::app
