// Quadros do fluxo retomável e o aperto de mão: a entrada é o que o outro lado manda.
//
// Primeiro byte: opções (bits 0-1: bytes escritos no fluxo antes do primeiro aperto, 0/10/1000/40000;
// bit 2: o que chega volta pelo fluxo; bit 3: o transporte aceita escrita sem esperar). O resto é
// o que chega por transportes sucessivos, separados por "RETOMA": cada um passa pelo aperto de mão e
// pela leitura quadro a quadro, na tarefa do alvo (sem as tarefas do fluxo).
#include <algorithm>
#include <chrono>
#include <string_view>

#include "bytes.h"
#include "fluxo_comum.h"
#include "retomavel/fluxo.h"
#include "retomavel/quadro.h"

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSeparador = "RETOMA";
constexpr size_t kMaxTransportes = 4;

// Tudo o que o fluxo já tem para Read, sem bloquear; devolvido pelo Write com `eco`.
void colher(kelvara::retomavel::Fluxo& f, bool eco) {
  std::vector<uint8_t> buf(4096);
  while (f.Contadores().entrada > 0) {
    auto n = f.Read(buf);
    if (!n) return;
    if (eco && !f.Write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Os sentinelas e o relógio aproximado nascem aqui, não na primeira entrada de cada filho.
  (void)kelvara::retomavel::errFluxoEncerrado();
  (void)kelvara::retomavel::errTempoEsgotado();
  (void)kelvara::base::AgoraAproximado();
  return 0;
}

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
  if (tamanho == 0) return 0;
  uint8_t op = dados[0];
  bool eco = op & 4, livre = op & 8;
  auto f = fuzz::FluxoComEscritosAntes(op);
  std::string_view resto(reinterpret_cast<const char*>(dados) + 1, tamanho - 1);
  for (size_t k = 0; k < kMaxTransportes && !f->Encerrado(); k++) {
    size_t fim = k + 1 < kMaxTransportes ? resto.find(kSeparador) : std::string_view::npos;
    auto trecho = resto.substr(0, fim);
    auto t = std::make_shared<fuzz::ConexaoBytes>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(trecho.data()), trecho.size()), !livre);
    if (auto a = f->ConectarSemTarefas(t)) {
      while (f->Receber(*a)) colher(*f, eco);
      colher(*f, eco);
    }
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + kSeparador.size());
  }
  f->Close();
  return 0;
}
