// O banco do servidor: contas, logins e tokens de cliente (só resumos), nós, diagnósticos, sessões USB.
// Num arquivo SQLite (o padrão, uma máquina só) ou no PostgreSQL (vários servidores no mesmo banco).
// Os comandos são os mesmos nos dois; só a conexão, os tipos e as versões do esquema são de cada um.
// Seguro entre tarefas: um mutex por banco; só comandos preparados com parâmetros.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/erro.h"
#include "protocolo/protocolo.h"

namespace kelvara::servidor {

struct Conta {
  int64_t id = 0;
  std::string email;
  std::string senha;   // texto do scrypt
  std::string codigo;  // código de atendimento atual, mostrado ao técnico
};

struct TokenCliente {
  int64_t conta = 0;
  std::string no;
  std::string codigoHash;  // resumo do código com que o cliente entrou
};

struct NoGuardado {
  protocolo::No no;  // sem Online (isso é da memória)
  int versao = 0;
};

struct Diagnostico {
  int64_t id = 0;
  int64_t conta = 0;
  std::string no;
  std::string papel;
  std::string endereco;
  base::Tempo recebido;
  std::string corpo;
};

// Uma sessão USB em andamento, guardada para sobreviver ao reinício do servidor.
struct SessaoGuardada {
  std::string id;
  int64_t conta = 0;
  std::string tecnico, cliente, dispositivo;
  std::vector<int64_t> canais;  // os canais que já tiveram túnel
};

// A posse de uma conta por um nó: só o dono guarda o estado dos PCs e das sessões dela. A época sobe a
// cada troca de dono; toda escrita feita em nome de uma conta leva a época com que o nó a tem (a cerca) e
// só vale se ela ainda for a atual no banco, no mesmo comando.
struct Dono {
  int64_t conta = 0;
  std::string no;
  std::string endereco;  // "maquina:porta" onde os outros nós o alcançam
  int64_t epoca = 0;
  int64_t ate = 0;       // fim do arrendamento, em ms do relógio de parede
};

// Um nó vivo do cluster e quantas contas ele tem agora.
struct NoVivo {
  std::string no;
  std::string endereco;
  int64_t contas = 0;
};

struct Cerca {
  int64_t conta = 0;
  int64_t epoca = 0;
};

// A escrita cercada não valeu: a conta tem outro dono (ou outra época) no banco.
extern const base::Erro errCercaVencida;

// Quanto tempo os comandos do banco levaram desde a abertura, para as métricas.
struct LatenciaBanco {
  uint64_t comandos = 0;
  double segundos = 0;
};

class Banco {
 public:
  // "postgresql://…" ou "postgres://…" (como o libpq entende): PostgreSQL; o resto é o caminho do
  // arquivo SQLite. Leva o esquema à versão atual; recusa um banco de uma versão mais nova.
  // `nome`: de quem é a conexão (no PostgreSQL, o application_name).
  static base::Resultado<std::unique_ptr<Banco>> Abrir(const std::string& destino, const std::string& nome = "");
  static bool EhPostgres(const std::string& destino);
  virtual ~Banco() = default;
  Banco(const Banco&) = delete;
  Banco& operator=(const Banco&) = delete;

  // Contas. CriarConta devolve nada quando o e-mail já existe.
  base::Resultado<std::optional<Conta>> CriarConta(const std::string& email, const std::string& senha,
                                                   const std::string& codigo);
  base::Resultado<std::optional<Conta>> ContaPorEmail(const std::string& email);
  base::Resultado<std::optional<Conta>> ContaPorId(int64_t id);
  base::Resultado<std::optional<Conta>> ContaPorCodigo(const std::string& codigo);
  base::Status TrocarCodigo(const Cerca& c, const std::string& codigo);

  // Logins de técnico, pelo resumo do token.
  base::Status GuardarLogin(const std::string& resumo, int64_t conta);
  base::Resultado<std::optional<int64_t>> ContaDoLogin(const std::string& resumo);
  base::Status ApagarLogin(const std::string& resumo);

  // Tokens de cliente, pelo resumo (guardados com o nó, em GuardarClienteENo).
  base::Resultado<std::optional<TokenCliente>> Cliente(const std::string& resumo);
  base::Status RevogarClientesDoNo(const Cerca& c, const std::string& no);
  // Revoga os tokens emitidos com aquele código e devolve os nós que os tinham.
  base::Resultado<std::vector<std::string>> RevogarClientesDoCodigo(int64_t conta, const std::string& codigoHash);

  // Nós de uma conta, com o último olá e a última lista de dispositivos.
  base::Status GuardarNo(const Cerca& c, const NoGuardado& n);
  // O token de um cliente novo e o nó dele num comando só (na primeira entrada).
  base::Status GuardarClienteENo(const Cerca& c, const std::string& resumo, const TokenCliente& t, const NoGuardado& n);
  base::Resultado<std::vector<NoGuardado>> Nos(int64_t conta);
  base::Status ApagarNo(const Cerca& c, const std::string& no);

  // Guarda um diagnóstico e mantém só os `manter` mais novos da conta.
  base::Status GuardarDiagnostico(const Diagnostico& d, int manter);
  base::Resultado<std::vector<Diagnostico>> Diagnosticos(int64_t conta);

  // Sessões USB (os canais vão com a sessão: apagá-la apaga os canais).
  base::Status GuardarSessao(const Cerca& c, const SessaoGuardada& s);
  base::Status GuardarCanal(const Cerca& c, const std::string& sessao, int64_t canal);
  base::Status ApagarSessao(const Cerca& c, const std::string& id);
  base::Status ApagarSessoes();
  // As sessões de uma conta (conta 0: todas).
  base::Resultado<std::vector<SessaoGuardada>> Sessoes(int64_t conta = 0);
  base::Resultado<std::optional<int64_t>> ContaDaSessao(const std::string& id);

  // Quando o servidor esteve de pé pela última vez (as sessões de um servidor parado por muito tempo
  // já foram encerradas pelos PCs).
  base::Status MarcarVivo(base::Tempo t);
  base::Resultado<std::optional<base::Tempo>> VistoPorUltimo();

  // Falhas de login e de olá por chave (o resumo do endereço ou do e-mail), em ms do relógio de parede.
  // RegistrarFalha também apaga as da chave anteriores a `descartarAte`.
  base::Status RegistrarFalha(const std::string& chave, int64_t quando, int64_t descartarAte);
  base::Resultado<int64_t> FalhasDesde(const std::string& chave, int64_t desde);
  base::Status LimparFalhas(const std::string& chave);
  // Apaga as falhas de todas as chaves anteriores a `ate` (as que nenhuma janela alcança mais).
  base::Status PodarFalhas(int64_t ate);

  // Posse das contas. Tomar: `no` fica com a conta até `ate` (ms do relógio de parede) se ela não tem dono
  // ou o arrendamento venceu (a época sobe); devolve quem ficou com ela.
  base::Resultado<Dono> Tomar(int64_t conta, const std::string& no, const std::string& endereco, int64_t agora,
                              int64_t ate);
  base::Resultado<std::optional<Dono>> DonoDe(int64_t conta);
  // Estende até `ate` os arrendamentos ainda vigentes de `no`; devolve as contas renovadas (com a época).
  base::Resultado<std::vector<Dono>> Renovar(const std::string& no, int64_t agora, int64_t ate);
  // Os donos de todas as contas com arrendamento vigente.
  base::Resultado<std::vector<Dono>> Donos(int64_t agora);
  // Solta as contas de `no` e o tira dos vivos (parada educada: outro nó assume na hora). A época fica:
  // nunca se repete.
  base::Status Soltar(const std::string& no);
  // `no` segue vivo até `ate`, alcançável em `endereco`.
  base::Status Anunciar(const std::string& no, const std::string& endereco, int64_t ate);
  // Os nós vivos, com as contas vigentes de cada um.
  base::Resultado<std::vector<NoVivo>> NosVivos(int64_t agora);
  // Solta as contas de todos (um servidor sozinho, ao subir, é o único nó).
  base::Status SoltarTodas();
  // Uma ida e volta ao banco (a saúde do nó).
  base::Status Pingar();

  LatenciaBanco Latencia() const;

 protected:
  Banco() = default;

  // Os valores dos parâmetros (marcados com "?" no comando) e uma linha do resultado.
  struct Bytes {
    std::string b;
  };
  using Valor = std::variant<int64_t, std::string, Bytes>;
  class Linha {
   public:
    virtual ~Linha() = default;
    virtual int64_t Inteiro(int col) const = 0;
    virtual std::string Texto(int col) const = 0;  // texto ou bytes, como foram gravados
  };
  using AoLer = std::function<void(const Linha&)>;
  // O banco aceita um INSERT dentro de um WITH (o PostgreSQL): duas escritas num comando só.
  virtual bool EscritaComposta() const { return false; }
  // Um comando com os parâmetros; `linha` para cada linha do resultado. Chamado com mu_ preso.
  virtual base::Status Executar(const char* sql, const std::vector<Valor>& params, const AoLer& linha) = 0;
  // Escritas que só valem se a cerca for a atual, tudo ou nada. Cada escrita usa a tabela `cerca` (uma
  // linha quando a época vale, nenhuma quando não) e os parâmetros vêm na ordem das escritas.
  virtual base::Status Cercado(const Cerca& c, const std::vector<const char*>& escritas,
                               const std::vector<Valor>& params);

 protected:
  base::Status rodar(const char* sql, const std::vector<Valor>& params, const AoLer& linha = {});

 private:
  base::Resultado<std::optional<Conta>> conta(const char* sql, const std::vector<Valor>& params);
  // Os comandos sem trava, para quem já tem mu_ (as transações).
  static std::vector<Valor> paramsCliente(const std::string& resumo, const TokenCliente& t);
  static std::vector<Valor> paramsNo(int64_t conta, const NoGuardado& n);
  base::Resultado<std::vector<Dono>> donos(const char* sql, const std::vector<Valor>& params);

  std::mutex mu_;
  std::atomic<uint64_t> comandos_{0}, nanos_{0};
};

base::Resultado<std::unique_ptr<Banco>> AbrirSqlite(const std::string& caminho);
base::Resultado<std::unique_ptr<Banco>> AbrirPostgres(const std::string& url, const std::string& nome);


}  // namespace kelvara::servidor
