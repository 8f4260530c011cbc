// O agente: a conexão de controle com o servidor, o estado mostrado à página, a varredura de
// dispositivos e as operações que o usuário pede (login, código, comandos).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agente/config.h"
#include "base/erro.h"
#include "base/sinais.h"
#include "base/tarefas.h"
#include "protocolo/protocolo.h"

namespace kelvara::retomavel {
class Fluxo;
}

namespace kelvara::agente {

using namespace std::chrono_literals;

// O retrato do agente entregue à página.
struct Estado {
  bool Conectado = false;
  std::string Erro;
  bool PrecisaCredencial = false;
  std::optional<protocolo::InfoConta> Conta;
  std::string Aviso;
  int64_t AvisoNum = 0;
  std::string MeuID;
  std::string MeuNome;
  protocolo::Papel Papel;
  std::string Servidor;
  std::vector<protocolo::No> Nos;
  std::map<std::string, int64_t> Latencias;
};
// JSON do retrato (todas as chaves sempre presentes).
std::string CodificarEstado(const Estado& e);

// Falha que só o usuário resolve (sem servidor, sem credencial, credencial recusada).
const base::Erro& ErrCredencialBase();
base::Erro errCredencial(std::string texto);

// Ponto de ligação com as sessões USB (compartilhar no cliente, usar no técnico).
class Agente;

class SessoesUSB {
 public:
  virtual ~SessoesUSB() = default;
  // O agente dono, chamado pelo construtor dele.
  virtual void ligar(Agente*) {}
  // Fim do programa (ou do agente): solta tudo o que bloqueia e espera as tarefas.
  virtual void Fechar() {}
  virtual void comecarCompartilhamento(const std::string& sessao, const std::string& dispositivo) = 0;
  virtual void pararCompartilhamento(const std::string& sessao) = 0;
  virtual void atenderTunel(const std::string& sessao, int64_t canal) = 0;
  virtual void comecarUso(const std::string& sessao, const std::string& no, const std::string& dispositivo) = 0;
  virtual void pararUso(const std::string& sessao) = 0;
  // Chamado com o mutex do agente seguro: só lê e agenda.
  virtual void reconciliarSessoes(const std::vector<std::string>& sessoes) = 0;
  virtual void PararTudo() = 0;
  virtual int Ativas() = 0;
  // Dispositivos compartilhados agora (para a varredura manter visíveis).
  virtual std::vector<protocolo::Dispositivo> Compartilhados() = 0;
  // Ida e volta atual de cada sessão em ms ("no|dispositivo"), sem as que não têm medida.
  virtual std::map<std::string, int64_t> Latencias(const std::string&) { return {}; }
};

// Sem sessões USB neste build: registra o pedido e responde ao servidor que não há sessão.
class SemSessoesUSB final : public SessoesUSB {
 public:
  void comecarCompartilhamento(const std::string& sessao, const std::string& dispositivo) override;
  void pararCompartilhamento(const std::string& sessao) override;
  void atenderTunel(const std::string& sessao, int64_t canal) override;
  void comecarUso(const std::string& sessao, const std::string& no, const std::string& dispositivo) override;
  void pararUso(const std::string& sessao) override;
  void reconciliarSessoes(const std::vector<std::string>&) override {}
  void PararTudo() override {}
  int Ativas() override { return 0; }
  std::vector<protocolo::Dispositivo> Compartilhados() override { return {}; }
};

// Endereço do túnel a partir do servidor de controle ("…/ws" vira "…/tunel?…").
std::string enderecoTunel(std::string servidor, const std::string& sessao, int64_t canal, const std::string& lado);
// Queda simulada (KELVARA_TESTE_QUEDA): o atraso até derrubar um túnel novo, ou nada quando o valor não
// é um inteiro de 1 em diante que caiba na conta.
std::optional<std::chrono::milliseconds> atrasoQueda(std::string_view valor, int64_t agoraNs);

struct OpcoesAgente {
  std::chrono::nanoseconds primeiraEspera = 1s;
  std::chrono::nanoseconds esperaMaxima = 5s;
  std::chrono::nanoseconds conexaoLonga = 60s;
  std::chrono::nanoseconds limiteAbertura = 10s;
  std::chrono::nanoseconds limiteResposta = 10s;
  std::chrono::nanoseconds graca = 75s;
  std::chrono::nanoseconds intervaloVarredura = 2s;
  std::chrono::nanoseconds intervaloLatencia = 2s;
  std::chrono::nanoseconds pausaEncerrar = 300ms;
  std::chrono::nanoseconds limiteConta = 15s;
  // Certificado fixado (hexadecimal); nulo = o do build.
  std::optional<std::string> fixado;
  // Listagem dos dispositivos deste PC; vazia = a do sistema.
  std::function<base::Resultado<std::vector<protocolo::Dispositivo>>()> listar;
};

class Agente {
 public:
  Agente(std::shared_ptr<Config> cfg, std::unique_ptr<SessoesUSB> sessoes, OpcoesAgente o = {});
  ~Agente();
  Agente(const Agente&) = delete;
  Agente& operator=(const Agente&) = delete;

  Config& cfg() { return *cfg_; }
  // Recebe cada retrato; definido antes de Executar.
  std::function<void(const Estado&)> AoMudar;
  // Troca AoMudar com tarefas do agente ainda rodando: depois de voltar, o anterior não é mais chamado.
  void DefinirAoMudar(std::function<void(const Estado&)> f);

  void Executar(std::stop_token st);
  base::Status sessao(std::stop_token st);
  void tratar(const protocolo::Mensagem& m);
  bool mandar(protocolo::Mensagem m);
  void aoDesconectar(const std::optional<base::Erro>& e);
  void Reconectar();
  void avisar(const std::string& texto);
  void esquecerCredencial();
  void encerradoPeloTecnico(const std::string& texto);
  void EncerrarAtendimento();

  agente::Estado Estado();
  void notificar();
  int SessoesAtivas();

  void varrerSempre(std::stop_token st);
  void medirLatencias(std::stop_token st);
  // Uma rodada da medição; devolve se o mapa mudou (e notificou).
  bool medirUmaVez();
  void varrer();
  void varrerForcado();
  static bool iguais(const std::optional<std::vector<protocolo::Dispositivo>>& a,
                     const std::optional<std::vector<protocolo::Dispositivo>>& b);
  base::Status Bloquear(const std::string& dispositivo, bool bloquear);

  base::Status Entrar(const std::string& servidor, const std::string& email, const std::string& senha,
                      const std::string& chave);
  void Sair();
  base::Status DefinirCodigo(const std::string& codigo);
  base::Status Conectar(const std::string& no, const std::string& dispositivo);
  base::Status Desconectar(const std::string& no, const std::string& dispositivo);
  base::Status Esquecer(const std::string& no);
  base::Status NovoCodigo();
  base::Status EncerrarCliente(const std::string& no);
  void EncerrarTudo();
  // Encerra toda sessão USB deste PC (fechamento do programa).
  void PararTudo() { usb_->PararTudo(); }
  // Cópia do dispositivo da última varredura com esse id, se houver.
  std::optional<protocolo::Dispositivo> local(const std::string& id);
  // Túneis: um WebSocket do fluxo até o servidor, e o mantenedor que o redisca a cada queda.
  // `acabou` diz se a sessão já terminou neste PC: aí o fluxo sem túnel fecha em vez de rediscar
  // (o servidor não aceita mais túneis dela).
  base::Resultado<base::ConexaoPtr> dialTunel(const std::string& sessao, int64_t canal, const std::string& lado);
  void manterFluxo(const std::shared_ptr<retomavel::Fluxo>& f, const std::string& sessao, int64_t canal,
                   const std::string& lado, std::stop_token st, std::function<bool()> acabou = {});
  std::string fixado() const;
  // Manda um relatório em texto ao servidor (POST /api/diagnostico); bloqueia até 30 s, ou até `st` pedir o fim.
  base::Status EnviarDiagnostico(const std::string& titulo, const std::string& texto, std::stop_token st = {});
  // O certificado fixado das conexões deste agente (o das opções ou o do build).
  std::string FixadoServidor() const { return fixado(); }
  base::Status postar(const std::string& servidor, const std::string& caminho, const std::string& token,
                      const std::optional<protocolo::PedidoLogin>& corpo, protocolo::RespostaLogin* resposta);

  // Fila de envio de uma conexão (capacidade 16).
  class Fila {
   public:
    bool Por(protocolo::Mensagem m);
    void Fechar();
    // Espera a próxima; nulo quando fechada e vazia, ou quando st é cancelado.
    std::optional<protocolo::Mensagem> Tirar(std::stop_token st);

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<protocolo::Mensagem> q_;
    bool fechada_ = false;
  };

 private:
  void expirarGraca(const std::shared_ptr<std::stop_source>& marca);

  std::shared_ptr<Config> cfg_;
  std::unique_ptr<SessoesUSB> usb_;
  OpcoesAgente o_;

  std::mutex mu;
  agente::Estado estado;
  std::optional<std::vector<protocolo::Dispositivo>> locais;
  std::map<std::string, std::string> compartilhado;
  std::mutex muNotificar;
  std::shared_ptr<Fila> envio;
  base::SinalUnico reiniciar;
  std::shared_ptr<std::stop_source> graca;

  base::GrupoTarefas tarefas_;
};

}  // namespace kelvara::agente
