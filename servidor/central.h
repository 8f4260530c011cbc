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
class Donos;
class Limitador;
struct Destino;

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
  std::shared_ptr<Membro> membro;  // nulo: recusado ou de outro nó
  protocolo::Mensagem recusa;      // o "erro" a mandar quando recusado
  std::shared_ptr<Destino> repassar;  // a conta é de outro nó: a conexão vai para ele
};

// Onde atender um túnel.
struct RotaTunel {
  bool existe = false;
  std::shared_ptr<Destino> repassar;  // nulo: aqui
};

// O que a central tem agora e o que já aceitou, para as métricas.
struct ContagemCentral {
  size_t online = 0;
  size_t sessoes = 0;
  uint64_t entradas = 0;  // olás aceitos desde o início
  uint64_t recusas = 0;   // olás recusados
};

// Tudo o que fala com o banco (Entrar, Tratar, Sair, AvisarTunel, RotaDoTunel, Perder) roda no
// io_context da central, nunca numa strand que atende conexões. As contas são as deste nó (Donos): cada
// uma com a época em que foi tomada, que cerca toda escrita feita por ela.
class Central {
 public:
  Central(boost::asio::io_context& ioc, Banco& banco, Donos& donos, Limitador& limites);
  ~Central();
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  // O olá de uma conexão nova. Aceito: a resposta já foi posta na saída antes de qualquer outra mensagem.
  // `deNo`: passada por outro nó (que já achou que a conta é daqui; nunca é passada de novo).
  Entrada Entrar(const protocolo::Ola& ola, std::shared_ptr<Saida> saida, const std::string& endereco,
                 bool deNo = false);
  void Tratar(const std::shared_ptr<Membro>& m, const protocolo::Mensagem& msg);
  void Sair(const std::shared_ptr<Membro>& m);

  // Para os túneis. SessaoExiste só olha a memória (pode ser chamada de qualquer tarefa).
  bool SessaoExiste(const std::string& sessao);
  RotaTunel RotaDoTunel(const std::string& sessao, bool deNo);
  void AvisarTunel(const std::string& sessao, int64_t canal);

  // Fecha as conexões de controle abertas com este login (logout).
  void EncerrarLogin(const std::string& resumo);
  // Fecha todas as conexões de controle (parada do servidor).
  void EncerrarTodos();

  ContagemCentral Contagem();

  // A posse da conta nesta época acabou: fecha as conexões dela e esquece as sessões, que seguem no banco
  // para o dono novo.
  void Perder(int64_t conta, int64_t epoca);

  // Chamada (fora do mutex da central) quando uma sessão termina, para fechar os túneis dela.
  void AoEncerrarSessao(std::function<void(const std::string&)> f);

 private:
  struct Impl;
  struct Fim;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::servidor
