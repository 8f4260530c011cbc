// O objeto da aplicação: o modo, o agente e os métodos que a página chama.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "agente/agente.h"
#include "agente/config.h"
#include "base/erro.h"

namespace kelvara::app {

inline constexpr std::string_view ModoTecnico = "tecnico";
inline constexpr std::string_view ModoCliente = "cliente";

// Modo pelo padrão do build e pelos argumentos (sem o caminho do programa).
std::string escolherModo(std::string_view padrao, std::span<const std::string> args);

// O que o usuário digitou como servidor, como URL de WebSocket.
std::string normalizarServidor(std::string_view texto);

// Cada método de ação devolve o texto vazio no sucesso ou o erro, em português, para mostrar.
struct App {
  std::string modo;
  std::unique_ptr<agente::Agente> agente;
  std::string falhaAnterior;

  std::string Modo() const { return modo; }
  agente::Estado Estado() { return agente->Estado(); }
  std::string Entrar(const std::string& servidor, const std::string& email, const std::string& senha);
  std::string CriarConta(const std::string& servidor, const std::string& email, const std::string& senha,
                         const std::string& chave);
  void Sair() { agente->Sair(); }
  std::string NovoCodigo();
  std::string ServidorAtual();
  std::string DefinirCodigo(const std::string& codigo);
  void EncerrarAtendimento() { agente->EncerrarAtendimento(); }
  std::string EncerrarCliente(const std::string& no);
  std::string Conectar(const std::string& no, const std::string& dispositivo);
  std::string Desconectar(const std::string& no, const std::string& dispositivo);
  std::string Bloquear(const std::string& dispositivo, bool bloquear);
  std::string Esquecer(const std::string& no);
  std::string NomeDoPC();
  std::string RenomearPC(const std::string& nome);
};

// Carrega a configuração do modo, aplica as regras do modo, grava e cria o agente.
base::Resultado<std::unique_ptr<App>> NovoApp(const std::string& modo, const std::string& servidorPadrao,
                                              agente::OpcoesAgente opcoes = {});

}  // namespace kelvara::app
