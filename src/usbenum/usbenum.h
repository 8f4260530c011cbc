// Os aparelhos USB deste PC que o cliente pode ceder ao técnico.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/erro.h"
#include "protocolo/protocolo.h"
#include "usbenum/regras.h"

namespace kelvara::usbenum {

// Aparelhos USB inteiros presentes agora, ordenados pelo nome. Só falha quando a lista do
// sistema não pode ser aberta; nenhum aparelho é uma lista vazia sem erro.
base::Resultado<std::vector<protocolo::Dispositivo>> Listar();

// Um nó do aparelho virtual que o controlador do USB/IP criou neste PC.
struct NoVirtual {
  std::string ID;
  std::string Nome;
  std::string Classe;
  std::string Driver;
  uint32_t Problema = 0;  // código de problema do nó (Windows: CM_PROB_*); 0 sem problema
};

struct Verificacao {
  bool achou = false;
  std::vector<NoVirtual> nos;
  uint32_t problema = 0;  // o primeiro código diferente de zero entre os nós
};

// Os nós abaixo do controlador virtual com esse VID e PID (quatro dígitos hex, qualquer caixa).
// Sem erro: o que não pode ser lido vira "não achou" ou campos vazios.
Verificacao VerificarVirtual(const std::string& vid, const std::string& pid);

#ifndef _WIN32
// O mesmo, lendo <raizSys>/bus/usb/devices (Listar usa "/sys").
base::Resultado<std::vector<protocolo::Dispositivo>> ListarEm(const std::string& raizSys);
// No Linux o nó conta como iniciado quando alguma interface tem driver; sem driver, problema 28
// (o do Windows para "drivers não instalados").
Verificacao VerificarVirtualEm(const std::string& raizSys, const std::string& vid, const std::string& pid);
#endif

}  // namespace kelvara::usbenum
