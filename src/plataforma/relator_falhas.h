// Relator de erros fatais: um sinal fatal, std::terminate ou (no Windows) uma exceção não tratada
// grava a mensagem e a pilha no arquivo de falha, além da saída de erro.
#pragma once

#include <string>

#include "base/erro.h"

namespace kelvara::plataforma {

// Abre (cria e trunca) o arquivo de falha e instala o relator; falhando a abertura, o relator
// escreve só na saída de erro e o erro volta.
base::Status InstalarRelatorDeFalhas(const std::string& arquivo);

}  // namespace kelvara::plataforma
