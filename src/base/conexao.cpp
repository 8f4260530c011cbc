/*
 * Supplies the error identities shared by connections, a cheap monotonic clock reading, and the
 * fallback behaviour of Conexao. The default vector calls reduce to the plain Read and Write of
 * the derived class, so a new connection type works before it overrides them.
 */
#include "base/conexao.h"

#include <algorithm>
#include <vector>

#include <time.h>

namespace kelvara::base {

const Erro& ErrPrazo() {
  // Sentinela gives a new identity on each call, so the static is what keeps comparisons by
  // identity working.
  static const Erro e = Erro::Sentinela("prazo esgotado");
  return e;
}
const Erro& ErrFechada() {
  static const Erro e = Erro::Sentinela("conexão fechada");
  return e;
}
const Erro& ErrFim() {
  static const Erro e = Erro::Sentinela("fim da conexão");
  return e;
}
const Erro& ErrOcupada() {
  static const Erro e = Erro::Sentinela("escrita teria de esperar");
  return e;
}

Instante AgoraAproximado() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
    return Instante(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#endif
  return Relogio::now();
}

std::chrono::nanoseconds ErroAproximado() {
  // Folga bem acima do tique (1 a 10 ms), para um tique atrasado não enganar.
  static const std::chrono::nanoseconds erro = [] {
    std::chrono::nanoseconds r = std::chrono::milliseconds(10);
#ifdef CLOCK_MONOTONIC_COARSE
    timespec ts;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &ts) == 0)
      r = std::max(r, std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#endif
    // With a 4 ms tick the 10 ms floor wins and the result is 50 ms.
    return 5 * r;
  }();
  return erro;
}

Resultado<size_t> Conexao::WriteV(std::span<const std::span<const uint8_t>> partes) {
  // A lone part needs no joining, so it skips the copy.
  if (partes.size() == 1) return Write(partes[0]);
  std::vector<uint8_t> junto;
  for (auto p : partes) junto.insert(junto.end(), p.begin(), p.end());
  return Write(junto);
}

Resultado<size_t> Conexao::WriteVSemEsperar(std::span<const std::span<const uint8_t>>) { return Falha(ErrOcupada()); }

bool Conexao::Entregar(Entrega) { return false; }

Resultado<size_t> Conexao::ReadV(std::span<const std::span<uint8_t>> partes) {
  // An empty part is skipped because Read promises at least one byte, which an empty buffer can't
  // hold.
  for (auto p : partes)
    if (!p.empty()) return Read(p);
  return size_t{0};
}

Status LerTudo(Conexao& c, std::span<uint8_t> buf) {
  size_t feito = 0;
  // Read may return fewer bytes than asked, so each turn continues after those already stored; an
  // empty buf succeeds without reading.
  while (feito < buf.size()) {
    auto n = c.Read(buf.subspan(feito));
    if (!n) return Falha(n.error());
    feito += *n;
  }
  return {};
}

}  // namespace kelvara::base
