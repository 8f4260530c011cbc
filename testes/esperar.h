// Espera uma condição por no máximo `limite` (a condição é o que se testa, não o tempo).
#pragma once

#include <chrono>
#include <thread>

namespace kelvara::teste {

template <class F>
bool esperarQue(F f, std::chrono::milliseconds limite = std::chrono::seconds(15)) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace kelvara::teste
