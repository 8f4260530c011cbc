// Reconhecimento de mouse e teclado numa interface HID, como o sistema faz: pelo descritor de
// relatório (coleção de aplicação no topo com uso Mouse ou Teclado da página Generic Desktop)
// ou pelas capacidades dos dispositivos de entrada ligados à interface.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvara::usbenum {

// Verdadeiro quando o descritor de relatório tem no nível de cima uma coleção de aplicação com
// uso Generic Desktop Mouse (0x01:0x02) ou Keyboard (0x01:0x06). Descritor malformado vale até
// onde se lê.
bool DescritorMouseOuTeclado(std::span<const uint8_t> descritor);

// Capacidades de um dispositivo de entrada como o sysfs mostra (capabilities/key e
// capabilities/rel: palavras hexadecimais, a mais alta primeiro). Teclado: as teclas de Esc a D
// todas presentes; mouse: eixos relativos X e Y e o botão esquerdo.
bool CapacidadesMouseOuTeclado(std::string_view teclas, std::string_view relativos);

}  // namespace kelvara::usbenum
