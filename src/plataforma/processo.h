// Processos: o caminho do próprio executável, o id, o início de outro programa sem esperar por ele
// e a espera pelo fim de um processo (a troca de versão depende dos quatro).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/erro.h"

namespace kelvara::plataforma {

// Caminho do executável em execução, com as ligações simbólicas resolvidas.
base::Resultado<std::string> ExecutavelAtual();
int64_t IdDoProcesso();
// Inicia exe com os argumentos (sem o nome do programa) e não espera; devolve o id do processo.
base::Resultado<int64_t> IniciarProcesso(const std::string& exe, const std::vector<std::string>& args);
// Espera o processo terminar, no máximo `limite`; processo inexistente ou sem acesso volta na hora.
void EsperarFimDoProcesso(int64_t pid, std::chrono::milliseconds limite);

}  // namespace kelvara::plataforma
