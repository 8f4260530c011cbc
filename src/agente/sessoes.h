// As sessões USB de verdade: no cliente, o aparelho capturado pelo UsbDk servido por USB/IP em
// um fluxo por canal; no técnico, o controlador virtual plugado num ouvinte local cujas conexões
// viram canais. Os túneis de cada fluxo são mantidos pelo agente.
#pragma once

#include <atomic>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "agente/agente.h"
#include "agente/vhci.h"
#include "base/sinais.h"
#include "base/tarefas.h"
#include "base/tcp.h"
#include "retomavel/fluxo.h"
#include "usbdk/usbdk.h"
#include "usbenum/usbenum.h"
#include "usbip/registro.h"
#include "usbip/usbdk.h"

namespace kelvara::agente {

struct OpcoesSessoes {
  // Lista do UsbDk; vazia = a da biblioteca do sistema.
  std::function<base::Resultado<std::vector<usbdk::Info>>()> listarUsbDk;
  // Controlador virtual do técnico; nulo = ControladorPadrao().
  std::shared_ptr<ControladorVirtual> vhci;
  // Verificação do aparelho virtual; vazia = usbenum::VerificarVirtual.
  std::function<usbenum::Verificacao(const std::string& vid, const std::string& pid)> verificar;
  std::chrono::nanoseconds esperaPronto = std::chrono::seconds(15);
  std::chrono::nanoseconds esperaInicio = std::chrono::seconds(10);
  std::chrono::nanoseconds esperaServindo = std::chrono::seconds(8);
  std::chrono::nanoseconds esperaDevolvendo = std::chrono::seconds(15);
  std::chrono::nanoseconds pausaVarrer = std::chrono::seconds(1);
  std::chrono::nanoseconds pausaVerificacao = std::chrono::seconds(10);
  std::chrono::nanoseconds tolerancia = std::chrono::seconds(60);
  retomavel::Opcoes fluxo;
};

class Sessoes final : public SessoesUSB {
 public:
  explicit Sessoes(OpcoesSessoes o = {});
  ~Sessoes() override;

  void ligar(Agente* ag) override { ag_ = ag; }
  void Fechar() override;

  void comecarCompartilhamento(const std::string& sessao, const std::string& dispositivo) override;
  void pararCompartilhamento(const std::string& sessao) override;
  void atenderTunel(const std::string& sessao, int64_t canal) override;
  void comecarUso(const std::string& sessao, const std::string& no, const std::string& dispositivo) override;
  void pararUso(const std::string& sessao) override;
  void reconciliarSessoes(const std::vector<std::string>& sessoes) override;
  void PararTudo() override;
  int Ativas() override;
  std::vector<protocolo::Dispositivo> Compartilhados() override;
  std::map<std::string, int64_t> Latencias(const std::string& meuID) override;

  // Acha o aparelho no UsbDk pelo id completo ou, sem série, só por VID e PID.
  base::Resultado<usbdk::Info> acharNoUsbDk(const std::string& id);

  struct compartilhamento;
  struct uso;

 private:
  void iniciar(const std::shared_ptr<compartilhamento>& c);
  void encerrar(compartilhamento& c);
  void firmwareIdentificado(const std::shared_ptr<compartilhamento>& c, const std::string& f);
  void aparelhoSumiu(const std::shared_ptr<compartilhamento>& c);
  void aceitarLocal(const std::shared_ptr<uso>& u, std::shared_ptr<base::OuvinteTCP> l);
  void repassar(const std::shared_ptr<uso>& u, base::ConexaoPtr c, int n);
  void verificarNoWindows(const std::shared_ptr<uso>& u, const std::string& d, std::stop_token st);
  bool iniciarTarefa(std::function<void(std::stop_token)> f);
  std::shared_ptr<retomavel::Fluxo> novoFluxo();

  OpcoesSessoes o_;
  Agente* ag_ = nullptr;
  // Faz o papel do mutex do agente para os mapas e o `dispositivo` de cada compartilhamento;
  // tomado depois do mutex do agente, nunca antes.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<compartilhamento>> compart;
  std::map<std::string, std::shared_ptr<uso>> usos;
  // Sessões cujo "parar" chegou antes do uso existir (as duas mensagens correm em tarefas
  // próprias): as últimas, para o uso que chegar depois nem começar.
  std::deque<std::string> paradasAntes;
  base::ContadorTarefas devolvendo;
  // Tudo o que ainda pode bloquear uma tarefa, para o fechamento do programa soltar.
  std::mutex muVivos;
  std::set<std::shared_ptr<base::Conexao>> vivos;
  bool fechado = false;
  base::GrupoTarefas tarefas_;
};

}  // namespace kelvara::agente
