// Abertura e fechamento da janela: o que o programa liga depois que a janela existe e a ordem de
// desligar quando ela fecha.
#include <thread>

#include "app/app.h"
#include "app/falhas.h"
#include "base/log.h"
#include "base/sinais.h"
#include "config_build.h"

namespace kelvara::app {

using namespace std::chrono_literals;

void App::startup(std::function<void(const std::string&)> definirTitulo) {
  parar = [this] { paradaAgente.request_stop(); };
  // O retrato vai à página como evento; o agente chama isto com muNotificar seguro, então só emite.
  agente->DefinirAoMudar([this](const agente::Estado& e) { Emitir("estado", agente::CodificarEstado(e)); });
  if (std::string_view(build::Versao) != "dev" && definirTitulo)
    definirTitulo(std::string(modo == ModoCliente ? "Kelvara - Atendimento" : "Kelvara - Tecnico") + " " +
                  build::Versao);
  tarefas.Iniciar([this](std::stop_token st) {
    // Uma versão nova instalada: este processo não liga o agente; a janela já foi mandada fechar.
    if (procurarEInstalar()) return;
    auto cancelar = paradaAgente.get_token();
    tarefas.Iniciar([this, cancelar](std::stop_token) { agente->Executar(cancelar); });
    if (!falhaAnterior.empty())
      tarefas.Iniciar([this](std::stop_token s) { enviarFalhaPendente(falhaAnterior, s); });
    if (modo == ModoTecnico) procurarSempre(st);
  });
}

void App::LigarJanela(std::function<void(const std::string&, const std::string&)> e, std::function<void()> sair) {
  std::lock_guard l(muJanela);
  emitir = std::move(e);
  sairDaJanela = std::move(sair);
}

void App::SoltarJanela() {
  agente->DefinirAoMudar(nullptr);
  std::lock_guard l(muJanela);
  emitir = nullptr;
  sairDaJanela = nullptr;
}

void App::Emitir(const std::string& evento, const std::string& json) {
  std::lock_guard l(muJanela);
  if (emitir) emitir(evento, json);
}

void App::SairDaJanela() {
  std::lock_guard l(muJanela);
  if (sairDaJanela) sairDaJanela();
}

void App::shutdown() {
  // Um download em andamento para já e não troca nem reabre o programa que está fechando.
  atu.tarefas.Parar();
  agente->EncerrarTudo();
  std::this_thread::sleep_for(300ms);  // as mensagens na fila saem antes do fim
  agente->PararTudo();
  if (parar) parar();
  tarefas.Parar();
  std::this_thread::sleep_for(200ms);
  base::Log(LinhaFechadoNormalmente);
}

}  // namespace kelvara::app
