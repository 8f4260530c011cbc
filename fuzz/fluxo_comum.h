// O que os alvos do fluxo retomável têm igual: o fluxo sem tarefas, com bytes já escritos antes do
// primeiro aperto de mão (0, 10, 1000 ou 40000, pelos bits 0-1 das opções).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "retomavel/fluxo.h"

namespace kelvara::fuzz {

inline std::shared_ptr<retomavel::Fluxo> FluxoComEscritosAntes(uint8_t op) {
  using namespace std::chrono_literals;
  static constexpr size_t antes[] = {0, 10, 1000, 40000};
  retomavel::Opcoes opcoes;
  opcoes.vigia = false;
  auto f = retomavel::Fluxo::Novo(60s, opcoes);
  if (size_t n = antes[op & 3]) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
    (void)f->Write(v);
  }
  return f;
}

}  // namespace kelvara::fuzz
