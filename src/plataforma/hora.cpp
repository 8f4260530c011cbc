/*
 * Builds the current local time, to the second, with its offset from UTC appended.
 */
#include "plataforma/hora.h"

#include <ctime>

#include <fmt/format.h>

namespace kelvara::plataforma {

std::string HoraLocalRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  long deslocamento = 0;  // segundos a leste de UTC
#ifdef _WIN32
  localtime_s(&local, &t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  // mktime reads both values as local time, so sharing tm_isdst leaves only the zone offset: 09:00
  // against 12:00 UTC gives -10800.
  utc.tm_isdst = local.tm_isdst;
  deslocamento = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
#else
  localtime_r(&t, &local);
  deslocamento = local.tm_gmtoff;
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  if (deslocamento == 0) return std::string(buf) + "Z";
  char sinal = deslocamento < 0 ? '-' : '+';
  long a = deslocamento < 0 ? -deslocamento : deslocamento;
  // 12600 seconds gives 12600 / 3600 = 3 and 210 % 60 = 30, so 03:30.
  return fmt::format("{}{}{:02}:{:02}", buf, sinal, a / 3600, a / 60 % 60);
}

}  // namespace kelvara::plataforma
