// O objeto da aplicação: modo, configuração (e, com o agente, o que a janela precisa).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "agente/config.h"
#include "base/erro.h"

namespace kelvara::app {

inline constexpr std::string_view ModoTecnico = "tecnico";
inline constexpr std::string_view ModoCliente = "cliente";

// Modo pelo padrão do build e pelos argumentos (sem o caminho do programa).
std::string escolherModo(std::string_view padrao, std::span<const std::string> args);

// O que o usuário digitou como servidor, como URL de WebSocket.
std::string normalizarServidor(std::string_view texto);

struct App {
  std::string modo;
  std::shared_ptr<agente::Config> config;
  std::string falhaAnterior;
};

// Carrega a configuração do modo, aplica as regras do modo e grava.
base::Resultado<std::unique_ptr<App>> NovoApp(const std::string& modo, const std::string& servidorPadrao);

}  // namespace kelvara::app
