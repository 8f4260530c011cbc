// Pastas do usuário e nome do computador, conforme o sistema.
#pragma once

#include <string>

namespace kelvara::plataforma {

// A pasta de configuração do usuário (Windows: %AppData%; Linux: $XDG_CONFIG_HOME ou ~/.config);
// vazio quando o sistema não informa.
std::string PastaConfigUsuario();
// Nome do computador; vazio quando não pode ser lido.
std::string NomeDoComputador();

}  // namespace kelvara::plataforma
