// Pastas do usuário e nome do computador, conforme o sistema.
#pragma once

#include <string>

#include "base/erro.h"

namespace kelvara::plataforma {

// A pasta de configuração do usuário (Windows: %AppData%; Linux: $XDG_CONFIG_HOME ou ~/.config);
// vazio quando o sistema não informa.
std::string PastaConfigUsuario();
// Nome do computador; vazio quando não pode ser lido.
std::string NomeDoComputador();
// Cria a pasta e as que faltam acima dela com as permissões dadas (no Linux); as que já
// existiam ficam como estão.
base::Status CriarPastas(const std::string& pasta, unsigned modo);

}  // namespace kelvara::plataforma
