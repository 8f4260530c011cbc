// O objeto da aplicação: o modo, o agente e os métodos que a página chama.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "agente/agente.h"
#include "agente/config.h"
#include "app/atualizador.h"
#include "base/erro.h"
#include "base/tarefas.h"

namespace kelvara::app {

inline constexpr std::string_view ModoTecnico = "tecnico";
inline constexpr std::string_view ModoCliente = "cliente";

// Modo pelo padrão do build e pelos argumentos (sem o caminho do programa).
std::string escolherModo(std::string_view padrao, std::span<const std::string> args);

// O que o usuário digitou como servidor, como URL de WebSocket.
std::string normalizarServidor(std::string_view texto);

// Cada método de ação devolve o texto vazio no sucesso ou o erro, em português, para mostrar.
struct App {
  // Serviços da janela: emitir um evento à página (nome, JSON) e pedir o fechamento. Postos antes de
  // startup, ou por LigarJanela; chamados só por Emitir e SairDaJanela.
  std::function<void(const std::string& evento, const std::string& json)> emitir;
  std::function<void()> sairDaJanela;
  void LigarJanela(std::function<void(const std::string&, const std::string&)> e, std::function<void()> sair);
  // A janela acabou: depois de voltar, nenhuma tarefa ainda viva (do agente, da atualização) a chama.
  void SoltarJanela();
  void Emitir(const std::string& evento, const std::string& json);
  void SairDaJanela();
  std::mutex muJanela;
  // Cancela o agente; chamado uma vez, no fechamento.
  std::function<void()> parar;
  std::string modo;
  std::unique_ptr<agente::Agente> agente;
  Atualizador atu;
  std::string falhaAnterior;
  // Argumentos do processo sem o nome do programa (o reinício depois da atualização os repassa).
  std::vector<std::string> args;

  // Atualização (a página chama as duas primeiras).
  EstadoAtualizacao Atualizacao();
  std::string AtualizarAgora();
  // Verdadeiro quando o programa vai reabrir numa versão nova.
  bool procurarEInstalar();
  // Verificação periódica (só no modo técnico); volta quando st é cancelado.
  void procurarSempre(std::stop_token st);
  // Manda o relatório da execução anterior ao servidor (tentativas a cada 10 s).
  void enviarFalhaPendente(const std::string& relatorio, std::stop_token st);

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

  // Janela aberta: agente, atualização e relatório em tarefas próprias; volta logo.
  // definirTitulo muda o título da janela.
  void startup(std::function<void(const std::string&)> definirTitulo);
  // Janela fechando: encerra as sessões USB e o agente; volta quando tudo parou.
  void shutdown();

  // Tarefas de startup (a de início e as que ela começa); o cancelamento do agente é à parte.
  base::GrupoTarefas tarefas;
  std::stop_source paradaAgente;
};

// Método ligado chamado pela página: nome e argumentos (lista JSON) → resposta JSON.
// Nome desconhecido ou argumentos de tipo errado: erro, e nada roda.
base::Resultado<std::string> ChamarMetodo(App& a, const std::string& metodo, const std::string& args);

// Carrega a configuração do modo, aplica as regras do modo, grava e cria o agente.
base::Resultado<std::unique_ptr<App>> NovoApp(const std::string& modo, const std::string& servidorPadrao,
                                              agente::OpcoesAgente opcoes = {});

}  // namespace kelvara::app
