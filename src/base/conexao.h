// A conexão de rede com oito operações, bloqueante, segura para um leitor,
// um escritor e Close de qualquer tarefa.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/erro.h"

namespace kelvara::base {

using Relogio = std::chrono::steady_clock;
// Prazo absoluto; Instante{} (zero) significa sem prazo.
using Instante = Relogio::time_point;

// O relógio monotônico lido pela versão grossa (a do último tique do sistema): bem mais
// barata, atrasada no máximo ErroAproximado(). Serve para prazos de segundos renovados a
// cada quadro e para saber, longe de um prazo, que ele ainda não venceu.
Instante AgoraAproximado();
std::chrono::nanoseconds ErroAproximado();

// Erros comuns das conexões, comparados por identidade.
const Erro& ErrPrazo();    // prazo vencido
const Erro& ErrFechada();  // conexão fechada por este lado
const Erro& ErrFim();      // o outro lado encerrou (fim do fluxo)
const Erro& ErrOcupada();  // a escrita teria de esperar (WriteVSemEsperar)

class Conexao {
 public:
  virtual ~Conexao() = default;
  // Lê ao menos um byte; no fim do fluxo devolve ErrFim.
  virtual Resultado<size_t> Read(std::span<uint8_t> buf) = 0;
  // Escreve tudo ou devolve erro (bytes de uma chamada nunca se misturam com os de outra).
  virtual Resultado<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Escreve as partes em ordem como uma única escrita (os bytes ficam juntos). O padrão
  // junta tudo num buffer e chama Write; quem pode escrever direto das partes sobrescreve.
  virtual Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> partes);
  // Como WriteV, mas só quando sai sem esperar pelo outro lado; senão devolve ErrOcupada sem ter
  // escrito nada. O padrão nunca escreve: só quem enfileira sem bloquear sobrescreve.
  virtual Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> partes);
  // Lê ao menos um byte, enchendo as partes em ordem. O padrão lê só na primeira não vazia.
  virtual Resultado<size_t> ReadV(std::span<const std::span<uint8_t>> partes);
  // Entrega direta: o que chega vai a `dados`, em pedaços de qualquer tamanho e na ordem, na própria
  // tarefa de E/S da conexão (nenhuma tarefa bloqueada em Read, nenhuma passagem de uma para outra a
  // cada mensagem). `dados` devolve false para parar de ler; `fim` vem uma vez, quando a leitura
  // acaba. Devolve false, sem efeito, quando a conexão não sabe entregar (o padrão): fica o Read.
  // Depois de aceita, Read não é mais chamado. As funções não podem esperar pela própria conexão.
  struct Entrega {
    std::function<bool(std::span<const uint8_t>)> dados;
    std::function<void(const Erro&)> fim;
  };
  virtual bool Entregar(Entrega e);
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Status SetDeadline(Instante t) = 0;
  virtual Status SetReadDeadline(Instante t) = 0;
  virtual Status SetWriteDeadline(Instante t) = 0;
};

using ConexaoPtr = std::shared_ptr<Conexao>;

// Lê exatamente buf.size() bytes.
Status LerTudo(Conexao& c, std::span<uint8_t> buf);

}  // namespace kelvara::base
