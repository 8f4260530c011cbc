// Os aparelhos USB deste PC que o cliente pode ceder ao técnico.
#pragma once

#include <string>
#include <vector>

#include "base/erro.h"
#include "protocolo/protocolo.h"
#include "usbenum/regras.h"

namespace kelvara::usbenum {

// Aparelhos USB inteiros presentes agora, ordenados pelo nome. Só falha quando a lista do
// sistema não pode ser aberta; nenhum aparelho é uma lista vazia sem erro.
base::Resultado<std::vector<protocolo::Dispositivo>> Listar();

#ifndef _WIN32
// O mesmo, lendo <raizSys>/bus/usb/devices (Listar usa "/sys").
base::Resultado<std::vector<protocolo::Dispositivo>> ListarEm(const std::string& raizSys);
#endif

}  // namespace kelvara::usbenum
