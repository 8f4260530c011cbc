// Regras de texto em Unicode (UTF-8): o que o usuário cola ou digita pode trazer qualquer espaço.
#pragma once

#include <string>
#include <string_view>

namespace kelvara::base {

// Tira do começo e do fim todo espaço Unicode (inclusive o espaço sem quebra, U+00A0).
std::string Aparar(std::string_view s);
// Maiúsculas pelo mapeamento simples do Unicode; bytes que não são UTF-8 válido ficam como estão.
std::string Maiusculas(std::string_view s);

}  // namespace kelvara::base
