#include "app/falhas.h"

namespace kelvara::app {

// Provisório até o registro de falhas existir.
void esperarVersaoAnterior(std::span<const std::string>) {}
std::string prepararRegistroDeFalhas(const std::string&) { return ""; }

}  // namespace kelvara::app
