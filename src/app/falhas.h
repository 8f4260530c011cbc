// Registro da execução, arquivo de falha e relatório da execução anterior.
#pragma once

#include <span>
#include <string>

namespace kelvara::app {

// Antes de tudo: espera o processo substituído por uma atualização e limpa o executável antigo.
void esperarVersaoAnterior(std::span<const std::string> args);

// Lê o registro e o arquivo de falha da execução anterior, abre os desta execução e devolve o
// relatório da execução anterior (vazio quando ela terminou normalmente).
std::string prepararRegistroDeFalhas(const std::string& modo);

}  // namespace kelvara::app
