// Hora local como texto RFC 3339 com o deslocamento do fuso ("Z" no deslocamento zero).
#pragma once

#include <string>

namespace kelvara::plataforma {

std::string HoraLocalRFC3339();

}  // namespace kelvara::plataforma
