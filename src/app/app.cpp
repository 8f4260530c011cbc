/*
 * Turns the calls made by the page into agent calls and the agent's results into text: an empty
 * string on success, otherwise the message to show. NovoApp loads the configuration of the mode,
 * settles role and server, saves it and hands it to the agent, so the action methods can count on
 * the agent being there. The server address, the sign-up key and the PC name are trimmed and
 * checked before the agent sees them.
 */
#include "app/app.h"

#include "agente/sessoes.h"

#include <filesystem>

#include "base/texto.h"

namespace kelvara::app {

// A default other than "cliente", even an empty one, means "tecnico". The argument must match
// exactly, and no argument leads back: "--tecnico" leaves a client build as it is.
std::string escolherModo(std::string_view padrao, std::span<const std::string> args) {
  std::string modo(padrao == ModoCliente ? ModoCliente : ModoTecnico);
  for (const auto& a : args) {
    if (a == "--cliente") modo = ModoCliente;
  }
  return modo;
}

namespace {
std::string aparar(std::string_view s) { return base::Aparar(s); }
}  // namespace

std::string normalizarServidor(std::string_view texto) {
  std::string s = aparar(texto);
  if (s.empty()) return "";
  if (!s.starts_with("ws://") && !s.starts_with("wss://")) s = "wss://" + s;
  if (s.ends_with("/ws")) return s;
  if (s.ends_with("/")) s.pop_back();
  return s + "/ws";
}

base::Resultado<std::unique_ptr<App>> NovoApp(const std::string& modo, const std::string& servidorPadrao,
                                              agente::OpcoesAgente opcoes) {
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
    // The technician's saved address wins; the build's default only fills an empty one.
    if (c.Servidor.empty()) c.Servidor = servidorPadrao;
  }
  // Saved before the agent exists, so a failed write returns its error with no agent created.
  if (auto s = c.Salvar(); !s) return base::Falha(s.error());
  auto app = std::make_unique<App>();
  app->modo = modo;
  app->agente = std::make_unique<agente::Agente>(*carregado, std::make_unique<agente::Sessoes>(),
                                                  std::move(opcoes));
  return app;
}

namespace {
std::string texto(const base::Status& s) { return s ? "" : s.error().Texto(); }

// Caracteres (pontos de código) de um texto UTF-8.
size_t caracteres(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9 and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

std::string App::Entrar(const std::string& servidor, const std::string& email, const std::string& senha) {
  std::string url = normalizarServidor(servidor);
  if (url.empty()) return "informe o endereço do servidor";
  return texto(agente->Entrar(url, email, senha, ""));
}

std::string App::CriarConta(const std::string& servidor, const std::string& email, const std::string& senha,
                            const std::string& chave) {
  std::string url = normalizarServidor(servidor);
  if (url.empty()) return "informe o endereço do servidor";
  std::string k = aparar(chave);
  // An empty key would make the call below identical to the one in Entrar.
  if (k.empty()) return "informe a chave de cadastro do servidor";
  return texto(agente->Entrar(url, email, senha, k));
}

std::string App::NovoCodigo() { return texto(agente->NovoCodigo()); }

std::string App::ServidorAtual() {
  auto& c = agente->cfg();
  // The lock is held until the returned copy has been made.
  std::lock_guard l(c.mu);
  return c.Servidor;
}

std::string App::DefinirCodigo(const std::string& codigo) { return texto(agente->DefinirCodigo(codigo)); }
std::string App::EncerrarCliente(const std::string& no) { return texto(agente->EncerrarCliente(no)); }
std::string App::Conectar(const std::string& no, const std::string& d) { return texto(agente->Conectar(no, d)); }
std::string App::Desconectar(const std::string& no, const std::string& d) {
  return texto(agente->Desconectar(no, d));
}
std::string App::Bloquear(const std::string& d, bool bloquear) { return texto(agente->Bloquear(d, bloquear)); }
std::string App::Esquecer(const std::string& no) { return texto(agente->Esquecer(no)); }
std::string App::NomeDoPC() { return agente->cfg().Atual().nome; }

std::string App::RenomearPC(const std::string& nome) {
  std::string n = aparar(nome);
  if (n.empty() || caracteres(n) > 60) return "o nome precisa ter de 1 a 60 caracteres";
  if (auto s = agente->cfg().Renomear(n); !s) return s.error().Texto();
  // Reached only after Renomear succeeded, so a refused name leaves the connection alone.
  agente->Reconectar();
  return "";
}

}  // namespace kelvara::app
