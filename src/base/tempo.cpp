/*
 * Converts between the system clock, Tempo (seconds since 1970 in UTC plus nanoseconds) and RFC
 * 3339 text. Both DeSistema and LerRFC3339 keep nano between 0 and 999999999, even before 1970,
 * and RFC3339 relies on that range to print the fraction.
 */
#include "base/tempo.h"

#include <fmt/format.h>

namespace kelvara::base {

using namespace std::chrono;

Tempo Tempo::Agora() { return DeSistema(system_clock::now()); }

Tempo Tempo::DeSistema(system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  Tempo r;
  r.unix = ns / 1'000'000'000;
  r.nano = static_cast<int32_t>(ns % 1'000'000'000);
  // Division truncates towards zero, so -1 ns gives 0 s and -1 ns; the adjustment turns it into -1
  // s plus 999999999 ns.
  if (r.nano < 0) {
    r.nano += 1'000'000'000;
    r.unix -= 1;
  }
  return r;
}

std::string RFC3339(const Tempo& t) {
  int64_t dias = t.unix / 86400;
  int64_t resto = t.unix % 86400;
  // For unix = -1 this gives resto 86399 and dias -1, printed as 1969-12-31T23:59:59Z.
  if (resto < 0) {
    resto += 86400;
    dias -= 1;
  }
  year_month_day ymd{sys_days{days{dias}}};
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), resto / 3600,
                              (resto / 60) % 60, resto % 60);
  if (t.nano != 0) {
    std::string f = fmt::format("{:09}", t.nano);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

Resultado<Tempo> LerRFC3339(std::string_view s) {
  auto erro = [&] { return Falha("data e hora inválida: \"" + std::string(s) + "\""); };
  auto num = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int ano, mes, dia, h, m, seg;
  // The length test comes before s[4], and || stops at the first failure, so the later indexes
  // stay in range.
  if (!num(0, 4, ano) || s.size() < 19 || s[4] != '-' || !num(5, 2, mes) || s[7] != '-' || !num(8, 2, dia) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, seg))
    return erro();
  year_month_day ymd{year{ano}, month{static_cast<unsigned>(mes)}, day{static_cast<unsigned>(dia)}};
  if (!ymd.ok() || h > 23 || m > 59 || seg > 59) return erro();
  size_t pos = 19;
  int32_t nano = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t ini = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - ini;
    if (n == 0 || n > 9) return erro();
    int v = 0;
    num(ini, n, v);
    // ".25" is read as 25 with n = 2, and seven multiplications give 250000000. The limit of nine
    // digits keeps v within int.
    for (size_t i = n; i < 9; i++) v *= 10;
    nano = v;
  }
  int64_t desloc = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    pos++;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int dh, dm;
    if (!num(pos + 1, 2, dh) || !num(pos + 4, 2, dm) || dh > 23 || dm > 59) return erro();
    desloc = (dh * 3600 + dm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return erro();
  }
  Tempo t;
  // The offset is subtracted to reach UTC: 12:00:00-03:00 has desloc -10800, so 43200 + 10800 =
  // 54000, or 15:00:00Z.
  t.unix = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + m * 60 + seg - desloc;
  t.nano = nano;
  return t;
}

}  // namespace kelvara::base
