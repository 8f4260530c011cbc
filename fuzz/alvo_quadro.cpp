// Quadros do fluxo retomável e o aperto de mão: a entrada é o que o outro lado manda.
#include <chrono>

#include "bytes.h"
#include "retomavel/fluxo.h"
#include "retomavel/quadro.h"

using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  using namespace kelvara;
  std::span<const uint8_t> entrada(dados, tamanho);
  {
    // Quadros soltos, um atrás do outro, até o primeiro erro.
    fuzz::ConexaoBytes c(entrada);
    retomavel::LeitorBuffer r(c);
    retomavel::Quadro q;
    while (retomavel::lerQuadro(r, q)) {
    }
  }
  {
    // O olá e o caminho de dados inteiro: o transporte entrega a entrada e acaba.
    auto f = retomavel::Fluxo::Novo(60s);
    auto t = std::make_shared<fuzz::ConexaoBytes>(entrada);
    if (f->Conectar(t)) {
      // A leitora termina no fim da entrada (transporte perdido) ou num quadroFim.
      f->Caiu().Esperar({}, base::Relogio::now() + 10s);
    }
    f->Close();
  }
  return 0;
}
