// Conexões TCP bloqueantes com prazos exatos (poll + eventfd no Linux, WSAPoll + socket de aviso
// no Windows) e o ouvinte TCP.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>

#include "base/conexao.h"

namespace kelvara::base {

#ifdef _WIN32
using Soquete = uintptr_t;  // SOCKET
#else
using Soquete = int;
#endif

// Conecta a host:porta; prazo zero = sem prazo.
Resultado<ConexaoPtr> DiscarTCP(const std::string& host, uint16_t porta, Instante prazo = {});

// Envolve um descritor de socket TCP já conectado (assume a posse).
ConexaoPtr ConexaoDeSocket(Soquete fd);

// Escreve numa conexão TCP o que couber agora, sem esperar, e devolve quanto escreveu (0 quando não
// cabe nada, quando outra escrita está em curso, no erro e em conexões que não são TCP).
size_t EscreverSemEsperar(Conexao& c, std::span<const uint8_t> b);

class OuvinteTCP {
 public:
  // Escuta em host:porta (porta 0 = escolhida pelo sistema).
  static Resultado<std::unique_ptr<OuvinteTCP>> Escutar(const std::string& host, uint16_t porta);
  ~OuvinteTCP();
  OuvinteTCP(const OuvinteTCP&) = delete;
  OuvinteTCP& operator=(const OuvinteTCP&) = delete;

  // Espera a próxima conexão; depois de Close devolve ErrFechada.
  Resultado<ConexaoPtr> Aceitar();
  // Acorda um Aceitar pendente; pode ser chamado de qualquer tarefa.
  void Close();
  uint16_t Porta() const { return porta_; }
  std::string Endereco() const;

 private:
  OuvinteTCP(Soquete fd, Soquete acordar, std::string host, uint16_t porta);
  Soquete fd_;
  Soquete acordar_;
  std::string host_;
  uint16_t porta_;
  std::atomic<bool> fechado_{false};
  // No Windows o socket de escuta só para de aceitar fechado: Close espera o Aceitar sair.
  std::mutex muAceitar_;
};

}  // namespace kelvara::base
