// USB/IP: comandos soltos e a sessão de exportação inteira, com o aparelho simulado, alimentada
// pela entrada como se fosse o cliente.
#include "bytes.h"
#include "simusb/aparelho_simulado.h"
#include "usbip/formato.h"
#include "usbip/registro.h"
#include "usbip/sessao.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  using namespace kelvara;
  std::span<const uint8_t> entrada(dados, tamanho);
  {
    fuzz::ConexaoBytes c(entrada);
    usbip::Leitor r(c);
    while (usbip::lerComando(r)) {
    }
  }
  {
    simusb::AparelhoSimulado ap;
    fuzz::ConexaoBytes c(entrada);
    auto reg = usbip::NovoRegistro();
    (void)usbip::ServirComRegistro(c, ap, reg.get(), ap.Exportar("1-1"), false);
  }
  return 0;
}
