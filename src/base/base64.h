// Base64 padrão (com '=' de preenchimento).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/erro.h"

namespace kelvara::base {

std::string Base64(std::span<const uint8_t> b);
Resultado<std::vector<uint8_t>> DeBase64(std::string_view s);

}  // namespace kelvara::base
