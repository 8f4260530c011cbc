// O id de instância que a listagem do Linux dá a um aparelho, num arquivo só: a biblioteca
// auxiliar sobre a libusb monta o mesmo id, byte a byte, para o cliente achar o aparelho.
#pragma once

#include <string>
#include <string_view>

namespace kelvara::usbenum {

// Número de série que pode compor um id de instância: ASCII visível, sem vírgula nem barra
// invertida (o Windows também recusa os demais e usa outro id).
bool SerieValida(std::string_view s);

// "USB\VID_xxxx&PID_yyyy\<série ou nome da pasta no sysfs>", com VID e PID em maiúsculas.
std::string IdInstancia(std::string_view vid, std::string_view pid, std::string_view serie, std::string_view nome);

// Abaixo do controlador virtual do USB/IP (algum trecho do caminho real começa por vhci_hcd).
bool AbaixoDeVhci(std::string_view caminhoReal);

}  // namespace kelvara::usbenum
