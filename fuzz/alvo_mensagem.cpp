// Mensagens de controle e os corpos de login: todo registro passa pelo decodificador de JSON.
#include <cstdlib>
#include <string_view>

#include "protocolo/protocolo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  using namespace kelvara;
  std::string_view s(reinterpret_cast<const char*>(dados), tamanho);
  if (auto m = protocolo::DecodificarMensagem(s)) {
    // O que foi aceito tem de sobreviver à ida e volta.
    if (!protocolo::DecodificarMensagem(protocolo::Codificar(*m))) std::abort();
  }
  (void)protocolo::DecodificarPedidoLogin(s);
  (void)protocolo::DecodificarRespostaLogin(s);
  return 0;
}
