// Árvore sysfs falsa numa pasta temporária, para testar a listagem sem aparelhos de verdade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/erro.h"

namespace kelvara::usbenum {

// Um dispositivo de entrada sob o HID da interface: capabilities/key e capabilities/rel.
struct EntradaFalsa {
  std::string teclas;
  std::string relativos;
};

struct InterfaceFalsa {
  uint8_t classe = 0;
  uint8_t subclasse = 0;
  uint8_t protocolo = 0;
  std::string driver;  // vazio: nenhum driver ligado
  // Dispositivo HID sob a interface ("0003:VVVV:PPPP.NNNN"), criado quando um dos dois não é vazio.
  std::vector<uint8_t> descritorHid;  // report_descriptor
  std::vector<EntradaFalsa> entradas;  // input/inputN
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
  int hids_ = 0;  // numeração dos dispositivos HID, como a do kernel
};

// Ids do exemplo abaixo, como a listagem os mostra.
namespace exemplo {
inline constexpr std::string_view IdTeclado = "USB\\VID_046D&PID_C31C\\1-1";
inline constexpr std::string_view IdComposto = "USB\\VID_0D8C&PID_0014\\1-3";
inline constexpr std::string_view IdHub = "USB\\VID_05E3&PID_0610\\1-2";
inline constexpr std::string_view IdArmazenamento = "USB\\VID_0781&PID_5567\\4C530001230508117513";
}  // namespace exemplo

// Entradas sem o protocolo de boot: um teclado, um receptor sem fio com teclado e mouse, um
// mouse que só se mostra pelo dispositivo de entrada, um controle de jogo e um nobreak; os dois
// últimos não são mouse nem teclado.
namespace exemplo {
inline constexpr std::string_view IdTecladoSemBoot = "USB\\VID_04D9&PID_A0F8\\2-1";
inline constexpr std::string_view IdReceptor = "USB\\VID_046D&PID_C52B\\2-2";
inline constexpr std::string_view IdMouseSoEntrada = "USB\\VID_093A&PID_2510\\2-3";
inline constexpr std::string_view IdControle = "USB\\VID_0079&PID_0011\\2-4";
inline constexpr std::string_view IdNobreak = "USB\\VID_0764&PID_0501\\2-5";
}  // namespace exemplo
base::Status MontarEntradasSemBoot(SysfsFalso& s);

// Um teclado, um fone composto (áudio e HID), um hub e um pendrive atrás do hub, com o hub raiz
// do barramento.
base::Status MontarTecladoCompostoHubArmazenamento(SysfsFalso& s);

}  // namespace kelvara::usbenum
