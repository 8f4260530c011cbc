#include "app/app.h"

#include <filesystem>

namespace kelvara::app {

std::string escolherModo(std::string_view padrao, std::span<const std::string> args) {
  std::string modo(padrao == ModoCliente ? ModoCliente : ModoTecnico);
  for (const auto& a : args) {
    if (a == "--cliente") modo = ModoCliente;
  }
  return modo;
}

std::string normalizarServidor(std::string_view texto) {
  const char* brancos = " \t\n\r\f\v";
  auto ini = texto.find_first_not_of(brancos);
  if (ini == std::string_view::npos) return "";
  std::string s(texto.substr(ini, texto.find_last_not_of(brancos) - ini + 1));
  if (!s.starts_with("ws://") && !s.starts_with("wss://")) s = "wss://" + s;
  if (s.ends_with("/ws")) return s;
  if (s.ends_with("/")) s.pop_back();
  return s + "/ws";
}

base::Resultado<std::unique_ptr<App>> NovoApp(const std::string& modo, const std::string& servidorPadrao) {
  std::string arquivo = (std::filesystem::path(agente::PastaDoUsuario()) / (modo + ".json")).string();
  auto carregado = agente::CarregarConfig(arquivo);
  if (!carregado) return base::Falha(carregado.error());
  auto& c = **carregado;
  c.Modo = "app";
  if (modo == ModoCliente) {
    c.Papel = protocolo::PapelCliente;
    // O servidor do cliente sempre segue o build.
    if (!servidorPadrao.empty()) c.Servidor = servidorPadrao;
  } else {
    c.Papel = protocolo::PapelTecnico;
    if (c.Servidor.empty()) c.Servidor = servidorPadrao;
  }
  if (auto s = c.Salvar(); !s) return base::Falha(s.error());
  auto app = std::make_unique<App>();
  app->modo = modo;
  app->config = *carregado;
  return app;
}

}  // namespace kelvara::app
