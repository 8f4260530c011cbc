// kelvara-servidor: o servidor de retransmissão (controle, túneis, contas, diagnósticos, atualizações).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/erro.h"

namespace kelvara::servidor {

struct Opcoes {
  std::string endereco = "0.0.0.0";
  uint16_t porta = 8443;
  std::string dados = "dados";  // pasta do banco e do certificado gerado
  std::string banco;            // "postgresql://…"; vazio: o arquivo SQLite kelvara.db na pasta de dados
  std::string cert;             // cadeia PEM (o primeiro é o do servidor); vazio: gerado na pasta de dados
  std::string chave;            // chave privada PEM
  std::string chaveCadastro;    // vazio: ninguém cria conta
  std::string atualizacoes;     // pasta dos arquivos de atualização; vazio: nada publicado
  bool semTLS = false;          // só para testes locais
  int tarefas = 0;              // tarefas de E/S; 0: uma por núcleo
  int limiteConexoes = 20000;
  // Apertos de mão TLS em andamento ao mesmo tempo; 0: handshakesPorNucleo por núcleo. Os outros
  // esperam na fila do kernel, e o prazo do aperto só começa quando ele é admitido.
  int handshakes = 0;
  int filaConexoes = 16384;  // backlog do listen (o kernel corta em net.core.somaxconn)
  std::string metricas;      // "PORTA" (em 127.0.0.1) ou "ENDERECO:PORTA" de /metricas e /saude; vazio: nada
  // Cluster (vários nós num PostgreSQL): o segredo comum dos nós; vazio: nó sozinho.
  std::string chaveCluster;
  std::string anunciar;             // "maquina:porta" onde os outros nós alcançam este; vazio: endereco:porta
  std::vector<std::string> proxyDe; // endereços (o balanceador) cujas conexões começam com o cabeçalho PROXY
};

inline constexpr int handshakesPorNucleo = 64;
// Quanto um olá espera pelo dono da conta que não atende (morto, com o arrendamento ainda vigente) antes
// de desistir: mais que o arrendamento, menos que os 10 s em que o PC espera a resposta.
inline constexpr std::chrono::milliseconds esperaDono{7000};

// Os apertos de mão TLS, para testes e medições.
struct ContagemHandshakes {
  int emCurso = 0;
  int maximo = 0;              // o maior número em andamento ao mesmo tempo desde o início
  uint64_t iniciados = 0;
  uint64_t desistentes = 0;    // aceitas da fila já fechadas pelo cliente: nenhum aperto gasto nelas
};

// Lê a linha de comando; a chave de cadastro também vem de KELVARA_CHAVE_CADASTRO.
// `ajuda` fica verdadeiro quando pediram --help (o texto vem em TextoAjuda).
base::Resultado<Opcoes> LerOpcoes(const std::vector<std::string>& args, bool& ajuda);
std::string TextoAjuda();

class Servidor {
 public:
  // Abre o banco, prepara o TLS, escuta e começa a atender.
  static base::Resultado<std::unique_ptr<Servidor>> Iniciar(const Opcoes& o);
  ~Servidor();  // Parar
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  // Sem escuta e sem tarefas (fuzzing e testes): as conexões chegam por Atender e quem chama roda o
  // atendimento na própria tarefa com Rodar, até Conexoes chegar a zero.
  static base::Resultado<std::unique_ptr<Servidor>> IniciarSemTarefas(const Opcoes& o);
  // Atende como aceita a conexão já aberta em fd (fica com ela), vinda de `endereco`.
  void Atender(int fd, const std::string& endereco);
  // Roda o que está pronto; sem nada pronto, espera até `espera` por um passo. Devolve os passos.
  size_t Rodar(std::chrono::nanoseconds espera = {});
  size_t Conexoes() const;

  // Fecha todas as conexões e espera as tarefas terminarem.
  void Parar();
  uint16_t Porta() const;
  uint16_t PortaMetricas() const;  // 0 sem --metricas
  // SHA-256 do DER do certificado, em hexadecimal; vazio sem TLS.
  std::string Fixado() const;
  // "wss://endereço:porta/ws" (ou ws:// sem TLS).
  std::string URL() const;
  ContagemHandshakes Handshakes() const;
  // As contas de que este nó é o dono agora.
  std::vector<int64_t> Contas() const;

 private:
  struct Impl;
  explicit Servidor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::servidor
