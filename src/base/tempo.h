// Instantes de relógio de parede com o "zero" do ano 1, e seus textos RFC 3339.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace kelvara::base {

struct Tempo {
  // Segundos desde 1970-01-01T00:00:00Z; o valor padrão é o instante zero (0001-01-01T00:00:00Z).
  int64_t unix = -62135596800;
  int32_t nano = 0;

  static Tempo Agora();
  static Tempo DeSistema(std::chrono::system_clock::time_point t);
  bool Zero() const { return unix == Tempo{}.unix && nano == 0; }
  auto operator<=>(const Tempo&) const = default;
};

// "2006-01-02T15:04:05.5Z": em UTC, fração só quando não é zero e sem zeros finais.
std::string RFC3339(const Tempo& t);
// Aceita "Z" ou deslocamento "+hh:mm"/"-hh:mm" e fração de até 9 dígitos.
Resultado<Tempo> LerRFC3339(std::string_view s);

}  // namespace kelvara::base
