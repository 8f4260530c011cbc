// Funções extras da biblioteca simulada do UsbDk, para testes e ferramentas (procuradas com dlsym).
//
// Os aparelhos vêm do arquivo JSON em KELVARA_USBDK_SIM (lido na primeira chamada), ou de
// KelvaraSim_Configurar:
//   {"listar_recusado": false,
//    "aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001",   // ou "instancia": "1-3"
//                   "velocidade": 3, "porta": 1, "bcd": "0100",
//                   "captura_recusada": false, "captura_segundos": 0,
//                   "transferencia_eterna": 129,     // endpoint cujas transferências nunca terminam
//                   "concluir_na_hora": false}]}     // resultado 1 quando termina já na chamada
// Cada aparelho é o aparelho simulado de simusb (eco, fonte, interrupção, stall).
#pragma once

extern "C" {
// Troca os aparelhos (os capturados continuam vivos até a devolução); 1 no sucesso.
using FnSimConfigurar = int (*)(const char* json);
// O simusb::AparelhoSimulado do aparelho i da configuração atual, ou nulo.
using FnSimAparelho = void* (*)(int i);
// Contadores: "listas", "listas_liberadas", "configuracoes", "configuracoes_liberadas",
// "capturas", "devolucoes", "capturados", "transferencias", "em_andamento".
using FnSimContador = long (*)(const char* nome);
}
