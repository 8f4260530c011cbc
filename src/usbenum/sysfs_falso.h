// Árvore sysfs falsa numa pasta temporária, para testar a listagem sem aparelhos de verdade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/erro.h"

namespace kelvara::usbenum {

struct InterfaceFalsa {
  uint8_t classe = 0;
  uint8_t subclasse = 0;
  uint8_t protocolo = 0;
  std::string driver;  // vazio: nenhum driver ligado
};

struct AparelhoFalso {
  std::string caminho;  // caminho no barramento ("1-2.3"), ou "usbN" para o hub raiz
  std::string vid;      // como o sysfs mostra: "046d"
  std::string pid;
  uint8_t classe = 0;   // bDeviceClass; 0x09 é hub
  std::string produto;  // vazio: sem arquivo
  std::string fabricante;
  std::optional<std::string> serie;
  std::vector<InterfaceFalsa> interfaces;
  bool viaVhci = false;  // barramento do controlador virtual do USB/IP (vhci_hcd)
};

class SysfsFalso {
 public:
  // Cria uma pasta temporária nova; Raiz() vazia quando não foi possível.
  SysfsFalso();
  ~SysfsFalso();
  SysfsFalso(const SysfsFalso&) = delete;
  SysfsFalso& operator=(const SysfsFalso&) = delete;

  // A raiz a passar para ListarEm.
  const std::string& Raiz() const { return raiz_; }

  // Cria o aparelho (pastas dos ancestrais incluídas) e devolve a pasta real dele.
  base::Resultado<std::string> Acrescentar(const AparelhoFalso& a);
  // Tira o aparelho, suas interfaces e os aparelhos abaixo dele, como numa desconexão.
  base::Status Remover(std::string_view caminho);

 private:
  std::string raiz_;
};

// Ids do exemplo abaixo, como a listagem os mostra.
namespace exemplo {
inline constexpr std::string_view IdTeclado = "USB\\VID_046D&PID_C31C\\1-1";
inline constexpr std::string_view IdComposto = "USB\\VID_0D8C&PID_0014\\1-3";
inline constexpr std::string_view IdHub = "USB\\VID_05E3&PID_0610\\1-2";
inline constexpr std::string_view IdArmazenamento = "USB\\VID_0781&PID_5567\\4C530001230508117513";
}  // namespace exemplo

// Um teclado, um fone composto (áudio e HID), um hub e um pendrive atrás do hub, com o hub raiz
// do barramento.
base::Status MontarTecladoCompostoHubArmazenamento(SysfsFalso& s);

}  // namespace kelvara::usbenum
