// A posse das contas entre os nós: cada conta tem um dono (um nó, com um arrendamento no banco e uma
// época), e só ele guarda o estado dos PCs e das sessões dela. Aqui ficam as regras do cluster: quem
// toma uma conta, a renovação, a desistência de quem não renova a tempo e as conexões passadas a outro
// dono, derrubadas quando ele muda. Um servidor sozinho é um cluster de um nó só.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/erro.h"

namespace kelvara::servidor {

class Banco;

// Um arrendamento dura prazoPosse e é renovado a cada intervaloPosse. O dono deixa de servir margemPosse
// antes do fim (o prazo conta de quando a renovação saiu): quem assume depois do fim nunca divide a conta.
inline constexpr std::chrono::milliseconds prazoPosse{5000};
inline constexpr std::chrono::milliseconds intervaloPosse{1000};
inline constexpr std::chrono::milliseconds margemPosse{1000};
// O passo da tarefa dos arrendamentos: a saúde do banco e as conexões passadas são vistas nele.
inline constexpr std::chrono::milliseconds passoPosse{250};

// Quem serve uma conta.
struct Destino {
  bool local = false;
  int64_t conta = 0;
  int64_t epoca = 0;
  std::string no;        // o dono (remoto)
  std::string endereco;  // onde alcançá-lo
};

struct ContagemDonos {
  std::vector<std::pair<int64_t, int64_t>> contas;  // as deste nó, com a época
  size_t pcsPassados = 0;
  size_t tuneisPassados = 0;
  bool saudavel = false;
};

class Donos {
 public:
  // `no`: o id deste nó; `endereco`: onde os outros o alcançam.
  Donos(Banco& banco, std::string no, std::string endereco);
  ~Donos();
  Donos(const Donos&) = delete;
  Donos& operator=(const Donos&) = delete;

  // Começa a tarefa que renova e confere (sem ela, os arrendamentos vencem: só para o fuzzing, que não
  // tem tarefas e cujos arrendamentos são tomados com prazo longo).
  void Iniciar();
  void SemTarefa();
  // Para a tarefa e solta as contas deste nó no banco (outro nó assume já).
  void Parar();

  // Quem serve a conta agora: este nó ou outro. Uma conta sem dono vigente vai para o nó vivo com menos
  // contas (este, no empate), já dada a ele no banco (`escolher` falso: fica aqui, como quem recebe de
  // outro nó). Fala com o banco: nunca numa strand que atende conexões.
  base::Resultado<Destino> Resolver(int64_t conta, bool escolher = true);
  // A posse desta época ainda vale aqui.
  bool Vale(int64_t conta, int64_t epoca) const;
  // A cerca venceu: esta época não vale mais (outro nó tomou a conta).
  void Vencida(int64_t conta, int64_t epoca);
  // Chamada (na tarefa dos arrendamentos) para cada posse perdida: não renovada a tempo ou tomada.
  void AoPerder(std::function<void(int64_t conta, int64_t epoca)> f);

  // Uma conexão passada ao dono `d` da conta: `derrubar` é chamada quando o dono ou a época mudam.
  uint64_t Passar(const Destino& d, bool tunel, std::function<void()> derrubar);
  void Largar(uint64_t id);

  ContagemDonos Contagem() const;
  // O banco respondeu há pouco.
  bool Saudavel() const;
  const std::string& No() const { return no_; }

 private:
  using Relogio = std::chrono::steady_clock;
  // `desde`: quando entrou. Uma renovação ou conferência pedida antes disso ainda não a via no banco.
  struct Posse {
    int64_t epoca = 0;
    Relogio::time_point ate;  // até quando este nó serve a conta
    Relogio::time_point desde;
  };
  struct Passada {
    Destino destino;
    bool tunel = false;
    std::function<void()> derrubar;
    Relogio::time_point desde;
  };

  void rodar(std::stop_token st);
  void renovar();
  void conferirPassadas();
  void perder(std::vector<std::pair<int64_t, int64_t>> perdidas);

  Banco& banco_;
  std::string no_, endereco_;
  bool semTarefa_ = false;
  mutable std::mutex mu_;
  std::map<int64_t, Posse> posses_;
  std::map<int64_t, int64_t> largadas_;  // conta -> a última época que este nó largou
  std::map<uint64_t, Passada> passadas_;
  uint64_t proxima_ = 0;
  Relogio::time_point ultimaResposta_{};
  Relogio::time_point ultimaRenovacao_{};
  Relogio::time_point ultimoAnuncio_{};  // só na tarefa
  std::function<void(int64_t, int64_t)> aoPerder_;
  std::condition_variable_any cv_;
  std::jthread tarefa_;
};

}  // namespace kelvara::servidor
