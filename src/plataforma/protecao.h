// Proteção por usuário de segredos guardados em arquivo (a credencial).
#pragma once

#include <string>
#include <string_view>

#include "base/erro.h"

namespace kelvara::plataforma {

// Verdadeiro quando o texto está na forma protegida (e não é um valor em claro).
bool Protegido(std::string_view valor);
// Protege `plano` para o usuário atual. No Linux a chave fica num arquivo 0600 em `pasta`
// (criado na primeira vez); no Windows a proteção de dados do sistema no escopo do usuário.
base::Resultado<std::string> Proteger(std::string_view plano, const std::string& pasta);
// Desfaz a proteção; falha quando o valor veio de outro usuário/PC ou foi alterado.
base::Resultado<std::string> Desproteger(std::string_view protegido, const std::string& pasta);

}  // namespace kelvara::plataforma
