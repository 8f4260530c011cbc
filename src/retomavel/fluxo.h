// Fluxo retomável: um fluxo de bytes confiável e ordenado que sobrevive à troca do
// transporte por baixo. Cada lado guarda o que escreveu até o outro confirmar; no
// aperto de mão os dois contam quanto já receberam e a transmissão continua dali.
// A confirmação conta o que já foi lido (não só recebido), e ninguém manda além do confirmado
// mais kJanela: quem não lê segura quem escreve, e a memória de quem recebe tem limite.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/conexao.h"
#include "base/sinais.h"
#include "base/tarefas.h"
#include "retomavel/buffer.h"
#include "retomavel/quadro.h"

namespace kelvara::retomavel {

using namespace std::chrono_literals;

// Fim ordenado: Close local ou quadroFim do outro lado.
const base::Erro& errFluxoEncerrado();
// Sem transporte por mais tempo que a tolerância.
const base::Erro& errTempoEsgotado();

// Write espera enquanto há mais que isto sem confirmação.
inline constexpr size_t kMarcaPendente = 16'777'216;
// Quem recebe guarda no máximo isto sem ser lido: quem manda não passa do que o outro lado já
// confirmou mais isto.
inline constexpr size_t kJanela = 16'777'216;
// Bytes lidos e ainda não informados que antecipam a confirmação.
inline constexpr uint64_t kConfirmarCedo = 32'768;
inline constexpr size_t kMaxPongs = 8;
// A partir disto Read e Write copiam fora da trava (cópias menores custam menos que retravar).
inline constexpr size_t kCopiaSemTrava = 8192;
inline constexpr std::chrono::nanoseconds kMaiorIdaVolta = 60s;
// O fluxo não tem endereço próprio: LocalAddr e RemoteAddr dão sempre isto.
inline constexpr std::string_view enderecoFluxo = "retomavel";

// Durações do fluxo. Os padrões são os do produto; testes usam valores menores.
struct Opcoes {
  std::chrono::nanoseconds tique = 2s;             // confirmação e ping incondicionais
  std::chrono::nanoseconds prazoEscrita = 6s;      // antes de cada quadro escrito
  std::chrono::nanoseconds prazoLeitura = 6s;      // antes de cada quadro lido
  std::chrono::nanoseconds prazoAperto = 10s;      // troca de quadroOla
  std::chrono::nanoseconds prazoFim = 2s;          // escrita do quadroFim
  std::chrono::nanoseconds prazoDreno = 2s;        // sem nada chegando, depois de a escrita falhar
  std::chrono::nanoseconds periodoVigia = 1s;      // vigia da tolerância
  std::chrono::nanoseconds validadeLatencia = 6s;  // idade máxima de uma medida
  // Sem a vigia, nada aplica a tolerância: só para conduzir o fluxo sem tarefas (testes e fuzzing).
  bool vigia = true;
};

// Retrato dos contadores, para testes e diagnóstico.
struct Contagem {
  uint64_t basePend, totalEnv, enviadoTr, totalRec, ackEnviado;
  size_t pendente, entrada;
  size_t anel;  // bytes guardados no anel de envio: os pendentes e os confirmados ainda presos
  uint64_t geracao;
  bool comTransporte;
  int lendo;  // Reads à espera de dados
};

class Fluxo final : public base::Conexao {
 public:
  static std::shared_ptr<Fluxo> Novo(std::chrono::nanoseconds tolerancia, Opcoes op = {});
  // Soltar a última referência equivale a Close e espera as tarefas do fluxo terminarem.
  ~Fluxo() override;
  Fluxo(const Fluxo&) = delete;
  Fluxo& operator=(const Fluxo&) = delete;

  // Aperto de mão sobre um transporte novo; o fluxo fica com ele em qualquer caso.
  base::Status Conectar(base::ConexaoPtr t);

  // Um transporte adotado sem tarefas: quem chama faz a leitura, um quadro por vez.
  struct Aperto {
    base::ConexaoPtr t;
    std::shared_ptr<LeitorBuffer> leitor;  // o mesmo que leu o olá: o que veio atrás dele não se perde
    uint64_t g = 0;                        // geração do transporte
    uint64_t p = 0;                        // o que o outro lado disse já ter recebido
    Quadro q;                              // memória reaproveitada entre quadros
  };
  // O aperto de mão e a adoção do Conectar, sem iniciar as tarefas de leitura e escrita (testes e
  // fuzzing conduzem o fluxo na própria tarefa): o envio só sai pelos Write (e as
  // confirmações do lido, pelos Read).
  base::Resultado<Aperto> ConectarSemTarefas(base::ConexaoPtr t);
  // Lê e trata um quadro como a tarefa de leitura; false quando ela terminaria.
  bool Receber(Aperto& a);
  // Pede ao transporte adotado sem tarefas a entrega direta, como a tarefa de leitura pede: o que o
  // aperto já leu além do olá vai antes, e os pedaços que o transporte passar depois (fora do
  // Entregar dele) são remontados em quadros ali mesmo. Sem a vigia, nada aplica os prazos de
  // leitura. False quando o transporte não sabe entregar (fica o Receber).
  bool EntregarSemTarefas(Aperto& a);

  // Bloqueia até haver dados; no fim ordenado devolve base::ErrFim().
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override;
  // Aceita tudo ou nada; nunca espera por transporte, só pela marca de pendentes.
  base::Resultado<size_t> Write(std::span<const uint8_t> b) override;
  base::Status Close() override;
  // Saída direta: com um Read à espera e nada guardado, o que chega pela entrega direta vai a `f`
  // ali mesmo, na tarefa de E/S, sem acordar quem lê. `f` escreve o que couber sem esperar e devolve
  // quanto escreveu; o resto fica para o Read. Só para quem escreve tudo o que lê antes de ler de
  // novo (assim a ordem se mantém). Definir antes do primeiro Conectar.
  void DefinirSaidaDireta(std::function<size_t(std::span<const uint8_t>)> f) { saidaDireta = std::move(f); }
  std::string LocalAddr() const override { return std::string(enderecoFluxo); }
  std::string RemoteAddr() const override { return std::string(enderecoFluxo); }
  // Leituras e escritas do fluxo não têm prazo.
  base::Status SetDeadline(base::Instante) override { return {}; }
  base::Status SetReadDeadline(base::Instante) override { return {}; }
  base::Status SetWriteDeadline(base::Instante) override { return {}; }

  // O erro do fim, ou nada enquanto aberto.
  std::optional<base::Erro> Encerrado() const;
  // Postado na perda do transporte e no fim; só o mantenedor do fluxo consome.
  base::SinalUnico& Caiu() { return caiu; }
  // Última ida e volta medida, ou 0 quando não há medida atual.
  std::chrono::nanoseconds Latencia() const;
  Contagem Contadores() const;

 private:
  Fluxo(std::chrono::nanoseconds tolerancia, Opcoes op);

  // Com mu travado: o outro lado tem tudo antes de `a`. Devolve se liberou espaço, e quem chamou
  // acorda condEscrita depois de soltar a trava (acordar antes só faria o Write acordado esperar
  // por ela).
  bool confirmar(uint64_t a);
  // Com mu travado: o que quem lê já tirou da entrada (ou a saída direta levou).
  uint64_t consumido() const { return totalRec - entrada.Tamanho(); }
  // Com mu travado: até onde o envio pode ir agora.
  uint64_t limiteEnvio() const { return std::min(totalEnv, confirmado + kJanela); }
  void perdeuTransporte(const base::ConexaoPtr& t, uint64_t g);
  // A escrita falhou: a leitora ainda lê o que já chegou, e é ela quem larga o transporte.
  void escritaFalhou(const base::ConexaoPtr& t, uint64_t g);
  void prazoDeLeitura(const base::ConexaoPtr& t, uint64_t g);
  void acordarEscritor() { escreveu.Postar(); }
  void escrever(const base::ConexaoPtr& t, uint64_t g, std::stop_token st);
  // Um lote: os quadros de tudo o que falta mandar, montados sob mu e escritos sem ela.
  struct quadroSaida;
  enum class envio { ok, ocupada, falhou };
  std::shared_ptr<const uint8_t[]> montarLote(uint64_t g, std::vector<quadroSaida>& lote);  // com mu travado
  envio escreverLote(const base::ConexaoPtr& t, uint64_t g, const std::vector<quadroSaida>& lote, bool semEsperar);
  void devolver(uint64_t g, std::optional<uint64_t> desde);  // com mu travado
  // Write manda os quadros ele mesmo quando ninguém está mandando e o transporte aceita sem
  // esperar: poupa acordar o escritor. Devolve false quando o escritor precisa seguir.
  bool enviarDaqui();
  // As duas metades do Conectar, em volta do início das tarefas: o olá trocado e a adoção do
  // transporte. `soltar` libera (ou dispensa) as tarefas já iniciadas.
  base::Resultado<Aperto> apertar(base::ConexaoPtr t);
  base::Status adotar(const Aperto& a, const std::function<void(bool)>& soltar);
  void ler(const base::ConexaoPtr& t, LeitorBuffer& r, uint64_t g);
  bool lerUm(const base::ConexaoPtr& t, LeitorBuffer& r, uint64_t g, Quadro& q);
  bool receberDados(const base::ConexaoPtr& t, LeitorBuffer& r, uint64_t g, size_t n);
  // Um quadro de controle já lido inteiro; false quando a leitura acaba (o fim do outro lado).
  bool tratarControle(uint64_t g, uint8_t tipo, std::span<const uint8_t> c);
  // Com mu travado: de n bytes de dados na posição pos, quantos pular antes dos novos (n: o quadro
  // todo é ignorado).
  size_t partesDados(uint64_t pos, size_t n) const;
  // Acrescenta à entrada os bytes de d, que começam na posição pos, ainda não recebidos (na geração
  // g); false quando ela já passou ou o outro lado passou da janela.
  bool guardarDados(const base::ConexaoPtr& t, uint64_t g, uint64_t pos, std::span<const uint8_t> d,
                    bool& confirmarCedo);
  // Entrega direta (o transporte chama o fluxo na tarefa de E/S dele): os quadros remontados de
  // pedaços de qualquer tamanho, sem tarefa de leitura no caminho. False quando não sabe entregar.
  struct Porta;
  bool entregarDireto(const base::ConexaoPtr& t, LeitorBuffer& r, uint64_t g);
  bool alimentar(Porta& p, std::span<const uint8_t> b);
  void soltarPendente();  // com mu travado
  void vigiarTolerancia(std::stop_token st);
  void encerrar(const base::Erro& e, bool mandarFim);

  const std::chrono::nanoseconds tolerancia;
  const Opcoes op_;
  mutable std::mutex mu;
  // Um Read e um Write por vez, cada um com a sua trava, tomada antes de mu.
  std::mutex muRead;
  std::mutex muWrite;
  // Read espera em condLeitura (e a leitora, pela reserva); Write, na marca, em condEscrita.
  std::condition_variable condLeitura;
  std::condition_variable condEscrita;
  // Um byte confirmado só sai do anel quando nenhum escritor ainda vai lê-lo sem a
  // trava: `lendoDesde` guarda, por escritor com lote em curso, a posição do primeiro
  // byte que ele ainda não entregou ao transporte. Até lá o anel começa em `baseAnel`.
  Anel pendente;
  uint64_t basePend = 0;
  uint64_t baseAnel = 0;
  std::vector<std::pair<uint64_t, uint64_t>> lendoDesde;  // (geração, posição)
  uint64_t totalEnv = 0;
  uint64_t enviadoTr = 0;
  // O que o outro lado disse já ter lido: o envio não passa disto mais kJanela. O olá não mexe
  // aqui, porque conta o recebido, não o lido.
  uint64_t confirmado = 0;
  // Um lote está sendo escrito (pelo escritor ou por um Write): os quadros de dados saem de
  // um de cada vez, em ordem.
  bool enviando = false;
  // A tarefa de leitura enche o espaço livre de `entrada` sem a trava; `reservada`
  // diz que uma delas está fazendo isso.
  Anel entrada;
  bool reservada = false;
  int lendoEsperando = 0;    // Reads à espera de dados
  int esperandoReserva = 0;  // leitoras à espera de outra soltar a reserva
  std::function<size_t(std::span<const uint8_t>)> saidaDireta;
  uint64_t totalRec = 0;
  uint64_t ackEnviado = 0;  // o lido já informado ao outro lado por este transporte
  base::ConexaoPtr transporte;
  uint64_t geracao = 0;
  base::Instante semDesde;
  std::optional<base::Erro> fim;
  base::SinalUnico escreveu;
  base::SinalUnico caiu;
  std::vector<std::array<uint8_t, 8>> pongs;
  std::chrono::nanoseconds latencia{0};
  base::Instante medidaEm;
  // Geração cuja escrita falhou: a leitora dela só lê o que ainda chega (fora de mu: ela renova o
  // prazo a cada quadro sem travar).
  std::atomic<uint64_t> drenando{0};
  // Transporte atual com entrega direta: a vigia aplica os prazos de leitura pela última chegada
  // (nanossegundos do relógio aproximado) e pelo momento em que a escrita falhou.
  bool empurrado = false;
  std::atomic<int64_t> ultimaChegada{0};
  base::Instante escritaFalhouEm{};
  std::vector<std::shared_ptr<Porta>> portas;  // soltas pelo destrutor antes de o fluxo sumir
  // Por último: as tarefas param antes de qualquer outro campo sumir.
  base::GrupoTarefas tarefas;
};

}  // namespace kelvara::retomavel
