// Apoio a testes: transportes em memória e transportes que se derrubam de fora.
#pragma once
#include <chrono>

#include <atomic>
#include <functional>
#include <utility>

#include "base/conexao.h"

namespace kelvara::retomavel {

using ParConexoes = std::pair<base::ConexaoPtr, base::ConexaoPtr>;
// Cria um par de transportes já ligados um ao outro; um par vazio quando falha.
using FabricaPares = std::function<ParConexoes()>;

// Duas pontas ligadas como um par de sockets: cada sentido guarda até `capacidade`
// bytes (WriteVSemEsperar escreve só quando cabe tudo); Close de uma ponta faz as chamadas dela falharem e o outro lado ler o fim
// (depois do que já estava a caminho) e falhar ao escrever. Prazos como os do TCP.
ParConexoes ParMemoria(size_t capacidade = 256 * 1024);
FabricaPares FabricaMemoria(size_t capacidade = 256 * 1024);
// Pares TCP em 127.0.0.1 por um ouvinte próprio da fábrica.
FabricaPares FabricaTCP();

// Repassa cada operação a outra conexão; base dos transportes de teste que mudam só uma.
class Repasse : public base::Conexao {
 public:
  explicit Repasse(base::ConexaoPtr c) : c_(std::move(c)) {}
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  base::Resultado<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  base::Resultado<size_t> ReadV(std::span<const std::span<uint8_t>> p) override { return c_->ReadV(p); }
  bool Entregar(Entrega e) override { return c_->Entregar(std::move(e)); }
  base::Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> p) override { return c_->WriteV(p); }
  base::Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> p) override {
    return c_->WriteVSemEsperar(p);
  }
  base::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetDeadline(base::Instante t) override { return c_->SetDeadline(t); }
  base::Status SetReadDeadline(base::Instante t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Instante t) override { return c_->SetWriteDeadline(t); }

 protected:
  base::ConexaoPtr c_;
};

// Entrega direta por uma tarefa própria, em pedaços de tamanhos variados (de um byte a 64 KiB,
// escolhidos pela semente) que cortam os quadros em qualquer ponto: o caminho do túnel WebSocket,
// sem ele. Close fecha o de baixo, e a tarefa sai na leitura seguinte.
class Entregador final : public Repasse {
 public:
  Entregador(base::ConexaoPtr c, uint64_t semente) : Repasse(std::move(c)), semente_(semente) {}
  ~Entregador() override { c_->Close(); }
  bool Entregar(Entrega e) override;

 private:
  uint64_t semente_;
};
// Os pares da fábrica com as duas pontas num Entregador.
FabricaPares FabricaEntrega(FabricaPares fabrica, uint64_t semente);
// Espera (até `limite`) as tarefas de entrega terminarem: elas correm soltas, e o fim do processo não
// pode destruir o que uma delas ainda usa. Devolve se todas terminaram.
bool EsperarEntregas(std::chrono::milliseconds limite);

// Transporte que pode ser cortado de fora a qualquer momento: Cortar fecha o de baixo,
// o que derruba as chamadas pendentes e faz o outro lado ver o fim.
class Cortavel final : public Repasse {
 public:
  using Repasse::Repasse;
  void Cortar();
  bool Cortado() const { return cortado_.load(); }
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override;
  base::Resultado<size_t> Write(std::span<const uint8_t> buf) override;
  base::Resultado<size_t> ReadV(std::span<const std::span<uint8_t>> p) override;
  base::Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> p) override;
  base::Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> p) override;

 private:
  std::atomic<bool> cortado_{false};
};

}  // namespace kelvara::retomavel
