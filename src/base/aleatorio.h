// Bytes da fonte segura do sistema.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/erro.h"

namespace kelvara::base {

Status BytesAleatorios(std::span<uint8_t> destino);
// n bytes aleatórios em 2n dígitos hexadecimais minúsculos.
Resultado<std::string> HexAleatorio(size_t n);

}  // namespace kelvara::base
