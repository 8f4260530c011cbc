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

struct Lider {
  std::string no;
  std::string endereco;  // "maquina:porta" onde os outros nós o alcançam
  int64_t ate = 0;
};

// Quanto tempo os comandos do banco levaram desde a abertura, para as métricas.
struct LatenciaBanco {
  uint64_t comandos = 0;
  double segundos = 0;
};

class Banco {
 public:
  // "postgresql://…" ou "postgres://…" (como o libpq entende): PostgreSQL; o resto é o caminho do
  // arquivo SQLite. Leva o esquema à versão atual; recusa um banco de uma versão mais nova.
  static base::Resultado<std::unique_ptr<Banco>> Abrir(const std::string& destino);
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
  base::Status TrocarCodigo(int64_t conta, const std::string& codigo);

  // Logins de técnico, pelo resumo do token.
  base::Status GuardarLogin(const std::string& resumo, int64_t conta);
  base::Resultado<std::optional<int64_t>> ContaDoLogin(const std::string& resumo);
  base::Status ApagarLogin(const std::string& resumo);

  // Tokens de cliente, pelo resumo (guardados com o nó, em GuardarClienteENo).
  base::Resultado<std::optional<TokenCliente>> Cliente(const std::string& resumo);
  base::Status RevogarClientesDoNo(int64_t conta, const std::string& no);
  // Revoga os tokens emitidos com aquele código e devolve os nós que os tinham.
  base::Resultado<std::vector<std::string>> RevogarClientesDoCodigo(int64_t conta, const std::string& codigoHash);

  // Nós de uma conta, com o último olá e a última lista de dispositivos.
  base::Status GuardarNo(int64_t conta, const NoGuardado& n);
  // O token de um cliente novo e o nó dele numa transação só (na primeira entrada).
  base::Status GuardarClienteENo(const std::string& resumo, const TokenCliente& t, const NoGuardado& n);
  base::Resultado<std::vector<NoGuardado>> Nos(int64_t conta);
  base::Status ApagarNo(int64_t conta, const std::string& no);

  // Guarda um diagnóstico e mantém só os `manter` mais novos da conta.
  base::Status GuardarDiagnostico(const Diagnostico& d, int manter);
  base::Resultado<std::vector<Diagnostico>> Diagnosticos(int64_t conta);

  // Sessões USB (os canais vão com a sessão: apagá-la apaga os canais).
  base::Status GuardarSessao(const SessaoGuardada& s);
  base::Status GuardarCanal(const std::string& sessao, int64_t canal);
  base::Status ApagarSessao(const std::string& id);
  base::Status ApagarSessoes();
  base::Resultado<std::vector<SessaoGuardada>> Sessoes();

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

  // Liderança do cluster: quem tem o arrendamento até `ate` (ms do relógio de parede). Renova o de `no` ou
  // toma o vencido e devolve quem ficou com ele.
  base::Resultado<Lider> Liderar(const std::string& no, const std::string& endereco, int64_t agora, int64_t ate);
  // Solta o arrendamento de `no` (parada educada: outro nó assume na hora).
  base::Status SoltarLideranca(const std::string& no);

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

 private:
  base::Status rodar(const char* sql, const std::vector<Valor>& params, const AoLer& linha = {});
  base::Resultado<std::optional<Conta>> conta(const char* sql, const std::vector<Valor>& params);
  // Os comandos sem trava, para quem já tem mu_ (as transações).
  base::Status guardarCliente(const std::string& resumo, const TokenCliente& t);
  static std::vector<Valor> paramsCliente(const std::string& resumo, const TokenCliente& t);
  static std::vector<Valor> paramsNo(int64_t conta, const NoGuardado& n);
  base::Status guardarNo(int64_t conta, const NoGuardado& n);

  std::mutex mu_;
  std::atomic<uint64_t> comandos_{0}, nanos_{0};
};

base::Resultado<std::unique_ptr<Banco>> AbrirSqlite(const std::string& caminho);
base::Resultado<std::unique_ptr<Banco>> AbrirPostgres(const std::string& url);


}  // namespace kelvara::servidor
