// Registro da execução, arquivo de falha e relatório da execução anterior.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::app {

inline constexpr const char* LinhaFechadoNormalmente = "== fechado normalmente";
inline constexpr const char* TituloFalhaAnterior = "programa fechou inesperadamente na ultima vez";

// Antes de tudo: espera o processo substituído por uma atualização e limpa o executável antigo.
void esperarVersaoAnterior(std::span<const std::string> args);

// Lê o registro e o arquivo de falha da execução anterior, abre os desta execução e devolve o
// relatório da execução anterior (vazio quando ela terminou normalmente).
std::string prepararRegistroDeFalhas(const std::string& modo);

// Os últimos n bytes, começando depois da primeira quebra de linha quando houve corte.
std::string ultimos(std::string_view bytes, size_t n);
// O relatório a partir do texto de falha e do registro anterior (nulo: não pôde ser lido).
std::string montarRelatorio(std::string_view falha, const std::optional<std::string>& registro);

}  // namespace kelvara::app
