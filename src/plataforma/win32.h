// As chamadas do Windows que a ligação com o UsbDk faz, com o mesmo contrato nos dois sistemas:
// no Windows são as de verdade; no Linux, uma camada equivalente (dlopen/dlsym, eventos que uma
// biblioteca auxiliar sinaliza de outra tarefa, último erro por tarefa).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvara::plataforma::win32 {

using Handle = void*;
using Modulo = void*;

// Valor de handle inválido (todos os bits ligados).
inline Handle HandleInvalido() { return reinterpret_cast<Handle>(~uintptr_t{0}); }

// Carrega a biblioteca pelo caminho completo; nulo na falha (com o último erro posto).
Modulo CarregarBiblioteca(const std::string& caminho);
// Endereço da função exportada com esse nome; nulo quando não existe.
void* ProcurarFuncao(Modulo m, const char* nome);

// Bloco fixo, zerado (LocalAlloc com LPTR); nulo na falha.
void* AlocarLocal(size_t n);
void LiberarLocal(void* p);

// Evento de reinício manual, não sinalizado, sem nome; nulo na falha.
Handle CriarEvento();
void SinalizarEvento(Handle e);
// Espera o evento sem limite de tempo.
void EsperarObjeto(Handle e);
void FecharHandle(Handle h);

// GetOverlappedResult (com espera) e CancelIoEx sobre o handle de sistema do redirecionador.
void ResultadoSobreposto(Handle sistema, void* ov);
void CancelarES(Handle sistema, void* ov);

// Último erro do sistema desta tarefa e o seu texto.
uint32_t UltimoErro();
std::string TextoDoErro(uint32_t codigo);

// Caminho da biblioteca auxiliar do UsbDk: no Windows, na pasta de instalação do UsbDk;
// no Linux, KELVARA_USBDK ou ao lado do executável.
std::string CaminhoBibliotecaUsbDk();

}  // namespace kelvara::plataforma::win32
