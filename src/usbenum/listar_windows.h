// Peças da listagem no Windows usadas também pela verificação do aparelho virtual.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <devpropdef.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <string>

namespace kelvara::usbenum {

// Entradas do cfgmgr32.dll, resolvidas no primeiro uso; nulas quando a DLL não carrega.
struct Cfgmgr {
  CONFIGRET(WINAPI* Pai)(PDEVINST, DEVINST, ULONG) = nullptr;                // CM_Get_Parent
  CONFIGRET(WINAPI* Id)(DEVINST, PWSTR, ULONG, ULONG) = nullptr;             // CM_Get_Device_IDW
  CONFIGRET(WINAPI* Estado)(PULONG, PULONG, DEVINST, ULONG) = nullptr;       // CM_Get_DevNode_Status
};
const Cfgmgr& cfgmgr();

// O nó está abaixo do controlador virtual do USB/IP (um ancestral "ROOT\USB\...").
bool eVirtual(DEVINST no);
// Id de instância do nó, ou vazio.
std::string idDoNo(DEVINST no);
// Propriedade de registro em texto, ou vazio quando falha ou não é texto.
std::string propriedadeTexto(HDEVINFO conjunto, SP_DEVINFO_DATA& aparelho, DWORD codigo);

}  // namespace kelvara::usbenum
