// O cliente HTTPS/WebSocket de toda conexão ao servidor: com certificado fixado exige TLS 1.3,
// confere o SHA-256 do certificado apresentado e recusa conexões sem criptografia antes de conectar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "base/conexao.h"
#include "base/erro.h"
#include "protocolo/protocolo.h"

namespace kelvara::agente {

inline constexpr const char* ErrSemCertificado = "servidor sem certificado";
inline constexpr const char* ErrCertificadoNaoConfere =
    "certificado do servidor nao confere (servidor falso ou interceptacao)";
inline constexpr const char* ErrSemCriptografia = "conexao sem criptografia recusada (use wss://)";
// Requisição ou abertura interrompida pelo pedido de parada (o programa fechando).
inline constexpr const char* ErrCancelado = "cancelado";

// Endereço HTTP base de um servidor dado pela URL do WebSocket de controle.
std::string BaseHTTP(std::string servidor);

struct RespostaHTTP {
  int status = 0;
  std::string corpo;
};

struct MensagemWS {
  bool binaria = false;
  std::string dados;
};

// Uma conexão WebSocket já aberta. Segura para um leitor, um escritor e Fechar/Abortar de qualquer tarefa;
// os prazos (zero = nenhum) valem também para a chamada pendente.
class ConexaoWS {
 public:
  struct Impl;
  explicit ConexaoWS(std::shared_ptr<Impl> impl);
  ~ConexaoWS();  // aborta a conexão se ainda estiver aberta
  ConexaoWS(const ConexaoWS&) = delete;
  ConexaoWS& operator=(const ConexaoWS&) = delete;

  base::Resultado<MensagemWS> Ler();
  // Daqui em diante as mensagens (os bytes de `antes` primeiro) vão direto a `e`, no strand da
  // conexão, em vez de esperar um Ler; `e.fim` vem uma vez quando a leitura acaba.
  void Entregar(std::string antes, base::Conexao::Entrega e);
  base::Status Escrever(std::span<const uint8_t> dados, bool binaria);
  // As partes numa mensagem só, sem juntá-las antes; semEsperar: com a fila de envio cheia,
  // devolve base::ErrOcupada() em vez de esperar.
  base::Status EscreverPartes(std::span<const std::span<const uint8_t>> partes, bool binaria, bool semEsperar);
  base::Status EscreverTexto(std::string_view texto);
  // Fechamento normal com status e motivo (espera a resposta do outro lado por no máximo 2 s).
  base::Status Fechar(uint16_t status, std::string_view motivo);
  // Espera sair tudo o que já foi escrito (Escrever só enfileira); devolve o erro da escrita que
  // falhou, o de prazo ou ErrCancelado quando `st` pede o fim.
  base::Status Esvaziar(base::Instante prazo, std::stop_token st = {});
  // Fechamento ordenado sem esperar: o que já foi escrito sai e vai o fechamento normal, em segundo
  // plano e em até 10 s (depois, aborta). Com o prazo de escrita já vencido, aborta na hora.
  void Terminar();
  // Fechamento abrupto: as chamadas pendentes falham na hora.
  void Abortar();
  void DefinirLimiteLeitura(size_t bytes);
  void DefinirPrazoLeitura(base::Instante t);
  void DefinirPrazoEscrita(base::Instante t);
  std::string EnderecoLocal() const;
  std::string EnderecoRemoto() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using Cabecalhos = std::map<std::string, std::string>;

// Apertos de mão de WebSocket que retomaram uma sessão TLS guardada, desde o início do processo.
int SessoesTLSRetomadas();

class Cliente {
 public:
  // limite: tempo total de uma requisição (zero = nenhum); fixado: SHA-256 em hexadecimal do
  // certificado do servidor, vazio para a verificação normal.
  Cliente(std::chrono::nanoseconds limite, std::string fixado);

  base::Resultado<RespostaHTTP> Post(const std::string& url, std::string corpo, const std::string& tipo,
                                     const Cabecalhos& extra = {}) const;
  // Corpo limitado a `limiteCorpo` bytes.
  base::Resultado<RespostaHTTP> Get(const std::string& url, size_t limiteCorpo = 8 << 20) const;
  // Corpo entregue em partes (download grande); `status` recebe o status antes da primeira parte.
  // Uma parte que falha encerra a requisição com o erro dela.
  base::Status GetEmPartes(const std::string& url, const std::function<base::Status(int status)>& aoStatus,
                           const std::function<base::Status(std::span<const uint8_t>)>& porParte) const;
  // Abre um WebSocket (wss:// ou ws://); `limiteAbertura` cobre todo o aperto de mão de abertura, e
  // `parada` o interrompe.
  base::Resultado<std::unique_ptr<ConexaoWS>> DiscarWS(const std::string& url, std::chrono::nanoseconds limiteAbertura,
                                                       std::stop_token parada = {}) const;
  // As requisições seguintes desistem (ErrCancelado) quando `parada` é pedida.
  Cliente& ComParada(std::stop_token parada) {
    parada_ = std::move(parada);
    return *this;
  }

  bool Fixado() const { return !fixado_.empty(); }
  const std::string& FixadoHex() const { return fixado_; }

 private:
  std::chrono::nanoseconds limite_;
  std::string fixado_;  // aparado e em minúsculas
  std::stop_token parada_;
};

// O cliente com o certificado fixado no build; ClienteHTTP é o mesmo, oferecido à aplicação.
Cliente clienteHTTP(std::chrono::nanoseconds limite);
Cliente ClienteHTTP(std::chrono::nanoseconds limite);

// Conexão de controle: uma mensagem JSON de texto por vez.
class ConexaoControle {
 public:
  explicit ConexaoControle(std::unique_ptr<ConexaoWS> ws) : ws_(std::move(ws)) {}
  base::Status Enviar(const protocolo::Mensagem& m);
  // Mensagem que não decodifica fecha a conexão com 1007 e vira erro.
  base::Resultado<protocolo::Mensagem> Receber();
  ConexaoWS& WS() { return *ws_; }

 private:
  std::unique_ptr<ConexaoWS> ws_;
};

// O túnel como conexão de bytes: cada Write é uma mensagem binária; as leituras entregam as
// mensagens recebidas como um fluxo contínuo; Close fecha o WebSocket normalmente depois de sair o que
// já foi escrito (em segundo plano), ou aborta quando o prazo de escrita já venceu.
class ConexaoTunel final : public base::Conexao {
 public:
  explicit ConexaoTunel(std::unique_ptr<ConexaoWS> ws) : ws_(std::move(ws)) {}
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override;
  base::Resultado<size_t> Write(std::span<const uint8_t> buf) override;
  // Um quadro do fluxo em partes vira uma mensagem só, copiada uma vez.
  base::Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> partes) override;
  base::Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> partes) override;
  // Cada mensagem vai ao fluxo na própria tarefa de E/S, sem passar por um Read bloqueado.
  bool Entregar(Entrega e) override;
  base::Status Close() override;
  std::string LocalAddr() const override { return ws_->EnderecoLocal(); }
  std::string RemoteAddr() const override { return ws_->EnderecoRemoto(); }
  base::Status SetDeadline(base::Instante t) override;
  base::Status SetReadDeadline(base::Instante t) override;
  base::Status SetWriteDeadline(base::Instante t) override;

 private:
  std::unique_ptr<ConexaoWS> ws_;
  // O fluxo escreve de duas tarefas (o escritor e o quadroFim do fechamento): uma por vez.
  std::mutex muEscrita_;
  std::string resto_;  // o que sobrou da última mensagem (só o leitor toca)
  size_t pos_ = 0;
};

}  // namespace kelvara::agente
