/*
 * Gives sentinels unique numbers and carries that number through wrapping.
 */
#include "base/erro.h"

#include <atomic>

namespace kelvara::base {

Erro Erro::Sentinela(std::string msg) {
  // Starts at 1 because Eh treats 0 as no identity.
  static std::atomic<uint64_t> proximo{1};
  Erro e(std::move(msg));
  e.id_ = proximo.fetch_add(1);
  return e;
}

Erro Erro::Envolver(std::string_view prefixo) const {
  Erro e(std::string(prefixo) + ": " + msg_);
  e.id_ = id_;
  return e;
}

}  // namespace kelvara::base
