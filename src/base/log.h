// O registro do processo: uma linha inteira por evento, "AAAA/MM/DD HH:MM:SS mensagem".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/erro.h"

namespace kelvara::base {

// Escreve uma linha (o carimbo de data e hora local é posto aqui).
void Log(std::string_view msg);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  Log(fmt::format(f, std::forward<A>(a)...));
}

// Acrescenta as linhas a este arquivo (criado com 0600) em vez da saída de erro.
Status LogParaArquivo(const std::string& caminho);
// Desvia cada linha já carimbada (com '\n') para uma função; vazio volta à saída de erro.
void LogParaFuncao(std::function<void(std::string_view)> f);

// Carimbo local "AAAA/MM/DD HH:MM:SS".
std::string CarimboLocal();

}  // namespace kelvara::base
