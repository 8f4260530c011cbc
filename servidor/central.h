// A central das conexões de controle: quem está online em cada conta, os nós, as sessões USB e as
// mensagens que cada mudança provoca. Não faz E/S de rede: manda tudo pelas filas (`Saida`) das conexões.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocolo/protocolo.h"

namespace boost::asio {
class io_context;
}

namespace kelvara::servidor {

class Banco;
class Limitador;

// A fila de saída de uma conexão de controle.
class Saida {
 public:
  virtual ~Saida() = default;
  // Nunca espera; false quando a fila está cheia (a conexão é derrubada).
  virtual bool Enviar(std::string json) = 0;
  // Manda o que já está na fila e fecha com o status e o motivo.
  virtual void Encerrar(uint16_t status, std::string motivo) = 0;
};

struct Membro;

struct Entrada {
  std::shared_ptr<Membro> membro;  // nulo: recusado
  protocolo::Mensagem recusa;      // o "erro" a mandar quando recusado
};

// O que a central tem agora e o que já aceitou, para as métricas.
struct ContagemCentral {
  size_t online = 0;
  size_t sessoes = 0;
  uint64_t entradas = 0;  // olás aceitos desde o início
  uint64_t recusas = 0;   // olás recusados
};

class Central {
 public:
  // `ativa`: restaura as sessões guardadas e começa a varredura já. Num cluster só o líder fica ativo; os
  // outros nós não tocam nas sessões até assumirem (Ativar).
  Central(boost::asio::io_context& ioc, Banco& banco, Limitador& limites, bool ativa = true);
  ~Central();
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  // O olá de uma conexão nova. Aceito: a resposta já foi posta na saída antes de qualquer outra mensagem.
  Entrada Entrar(const protocolo::Ola& ola, std::shared_ptr<Saida> saida, const std::string& endereco);
  void Tratar(const std::shared_ptr<Membro>& m, const protocolo::Mensagem& msg);
  void Sair(const std::shared_ptr<Membro>& m);

  // Para os túneis.
  bool SessaoExiste(const std::string& sessao);
  void AvisarTunel(const std::string& sessao, int64_t canal);

  // Fecha as conexões de controle abertas com este login (logout).
  void EncerrarLogin(const std::string& resumo);
  // Fecha todas as conexões de controle (parada do servidor).
  void EncerrarTodos();

  ContagemCentral Contagem();

  // Assume as sessões guardadas (este nó virou o líder).
  void Ativar();
  // Deixa de ser o dono do estado (outro nó virou o líder): fecha as conexões e esquece as sessões,
  // que seguem no banco para o líder novo.
  void Desativar();

  // Chamada (fora do mutex da central) quando uma sessão termina, para fechar os túneis dela.
  void AoEncerrarSessao(std::function<void(const std::string&)> f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::servidor
