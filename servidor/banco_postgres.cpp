// O banco no PostgreSQL, para vários servidores no mesmo banco: os mesmos comandos do SQLite, com os
// "?" trocados por "$n", e a versão do esquema numa tabela. A migração de cada versão roda numa
// transação com uma trava consultiva: dois servidores subindo juntos não migram duas vezes.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <charconv>

#include "servidor/banco.h"

namespace kelvara::servidor {

using base::Falha;
using base::Resultado;
using base::Status;

namespace {

// As versões têm os mesmos números das do SQLite. A coluna rowid dá a ordem de inserção que o
// SQLite tem de graça (as listas saem na ordem em que os PCs apareceram).
const char* const versoes[] = {R"sql(
CREATE TABLE contas (
  id          BIGSERIAL PRIMARY KEY,
  email       TEXT NOT NULL UNIQUE,
  senha       TEXT NOT NULL,
  codigo      TEXT NOT NULL,
  codigo_hash TEXT NOT NULL UNIQUE,
  criada      TEXT NOT NULL
);
CREATE TABLE logins (
  hash   TEXT PRIMARY KEY,
  conta  BIGINT NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  criado TEXT NOT NULL
);
CREATE TABLE clientes (
  hash        TEXT PRIMARY KEY,
  conta       BIGINT NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no          TEXT NOT NULL,
  codigo_hash TEXT NOT NULL,
  criado      TEXT NOT NULL
);
CREATE INDEX clientes_no ON clientes(conta, no);
CREATE TABLE nos (
  rowid          BIGSERIAL,
  conta          BIGINT NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  id             TEXT NOT NULL,
  nome           TEXT NOT NULL,
  papel          TEXT NOT NULL,
  modo           TEXT NOT NULL,
  versao         BIGINT NOT NULL,
  ultimo_contato TEXT NOT NULL,
  dispositivos   TEXT NOT NULL,
  PRIMARY KEY (conta, id)
);
CREATE TABLE diagnosticos (
  id       BIGSERIAL PRIMARY KEY,
  conta    BIGINT NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no       TEXT NOT NULL,
  papel    TEXT NOT NULL,
  endereco TEXT NOT NULL,
  recebido TEXT NOT NULL,
  corpo    BYTEA NOT NULL
);
CREATE INDEX diagnosticos_conta ON diagnosticos(conta, id);
)sql",
                               R"sql(
CREATE TABLE sessoes (
  rowid       BIGSERIAL,
  id          TEXT PRIMARY KEY,
  conta       BIGINT NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  tecnico     TEXT NOT NULL,
  cliente     TEXT NOT NULL,
  dispositivo TEXT NOT NULL,
  criada      TEXT NOT NULL
);
CREATE TABLE sessao_canais (
  sessao TEXT NOT NULL REFERENCES sessoes(id) ON DELETE CASCADE,
  canal  BIGINT NOT NULL,
  PRIMARY KEY (sessao, canal)
);
CREATE TABLE servidor (
  chave TEXT PRIMARY KEY,
  valor TEXT NOT NULL
);
)sql",
                               R"sql(
CREATE TABLE falhas (
  chave  TEXT NOT NULL,
  quando BIGINT NOT NULL
);
CREATE INDEX falhas_chave ON falhas(chave, quando);
)sql",
                               R"sql(
CREATE TABLE lider (
  id       INTEGER PRIMARY KEY,
  no       TEXT NOT NULL,
  endereco TEXT NOT NULL,
  ate      BIGINT NOT NULL
);
)sql",
                               // A posse de cada conta por um nó do cluster, com a época que cerca as escritas.
                               R"sql(
CREATE TABLE donos (
  conta    BIGINT PRIMARY KEY,
  no       TEXT NOT NULL,
  endereco TEXT NOT NULL,
  epoca    BIGINT NOT NULL,
  ate      BIGINT NOT NULL
);
CREATE INDEX donos_no ON donos(no);
CREATE TABLE nos_cluster (
  no       TEXT PRIMARY KEY,
  endereco TEXT NOT NULL,
  ate      BIGINT NOT NULL
);
CREATE INDEX sessoes_conta ON sessoes(conta);
DROP TABLE lider;
)sql"};

// Número fixo da trava consultiva da migração ("kelvara" em ASCII).
constexpr const char* travaMigracao = "SELECT pg_advisory_xact_lock(107101108118097114)";

constexpr Oid oidBytea = 17;

// Nenhum comando segura quem chama por mais que isto: um banco parado ou um backend travado não prende o
// nó (quem renova os arrendamentos precisa desistir antes de eles vencerem). O banco corta o comando
// pelo statement_timeout; um backend que nem isso faz (parado) é abandonado por aqui.
constexpr auto prazoComando = std::chrono::milliseconds(2000);
constexpr const char* prazoConexao = "2";  // segundos (o mínimo do libpq)

// "?" fora de aspas vira "$1", "$2"…
std::string numerarParametros(const char* sql) {
  std::string r;
  int n = 0;
  bool aspas = false;
  for (const char* p = sql; *p; p++) {
    if (*p == '\'') aspas = !aspas;
    if (*p == '?' && !aspas) r += "$" + std::to_string(++n);
    else r += *p;
  }
  return r;
}

class BancoPostgres final : public Banco {
 public:
  ~BancoPostgres() override {
    if (pg_) PQfinish(pg_);
  }

  Status Abrir(const std::string& url, const std::string& nome) {
    url_ = url;
    nome_ = nome.empty() ? "kelvara-servidor" : nome;
    if (auto s = conectar(); !s) return s;
    return migrar();
  }

 protected:
  bool EscritaComposta() const override { return true; }
  Status Executar(const char* sql, const std::vector<Valor>& params, const AoLer& linha) override {
    std::string comando = numerarParametros(sql);
    std::vector<std::string> textos(params.size());
    std::vector<const char*> valores(params.size());
    std::vector<int> tamanhos(params.size()), formatos(params.size());
    for (size_t i = 0; i < params.size(); i++) {
      if (auto* n = std::get_if<int64_t>(&params[i])) textos[i] = std::to_string(*n);
      else if (auto* t = std::get_if<std::string>(&params[i])) textos[i] = *t;
      else {
        textos[i] = std::get<Bytes>(params[i]).b;
        formatos[i] = 1;  // bytes crus, sem escape
      }
      valores[i] = textos[i].data();
      tamanhos[i] = static_cast<int>(textos[i].size());
    }
    // Uma conexão perdida (o banco reiniciou, a rede caiu) é refeita uma vez antes de desistir.
    for (int tentativa = 0;; tentativa++) {
      if (!pg_) {
        if (auto c = conectar(); !c) return c;
      }
      auto r = pedir(comando, valores, tamanhos, formatos);
      if (!r) return Falha(r.error());
      std::unique_ptr<PGresult, void (*)(PGresult*)> guarda(*r, PQclear);
      auto st = PQresultStatus(*r);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        if (linha) {
          LinhaPg l{*r, 0};
          for (int i = 0, n = PQntuples(*r); i < n; i++) {
            l.i = i;
            linha(l);
          }
        }
        return {};
      }
      std::string msg = *r ? PQresultErrorMessage(*r) : PQerrorMessage(pg_);
      if (PQstatus(pg_) == CONNECTION_BAD) {
        PQfinish(pg_);
        pg_ = nullptr;
        if (tentativa == 0) continue;
      }
      return Falha("banco: " + msg);
    }
  }

  // As escritas e a cerca num comando só. O FOR SHARE prende a linha do dono até o fim do comando: quem
  // toma a conta espera esta escrita terminar, e uma escrita que começou depois da troca não acha a linha.
  Status Cercado(const Cerca& c, const std::vector<const char*>& escritas, const std::vector<Valor>& params) override {
    std::string sql = "WITH cerca AS (SELECT 1 FROM donos WHERE conta = ? AND epoca = ? FOR SHARE)";
    for (size_t i = 0; i < escritas.size(); i++) sql += fmt::format(", e{} AS ({})", i, escritas[i]);
    sql += " SELECT COUNT(*) FROM cerca";
    std::vector<Valor> p{c.conta, c.epoca};
    p.insert(p.end(), params.begin(), params.end());
    int64_t vale = 0;
    if (auto s = rodar(sql.c_str(), p, [&](const Linha& l) { vale = l.Inteiro(0); }); !s) return s;
    if (!vale) return Falha(errCercaVencida);
    return {};
  }

 private:
  struct LinhaPg final : Linha {
    PGresult* r;
    int i;
    LinhaPg(PGresult* res, int linha) : r(res), i(linha) {}
    int64_t Inteiro(int col) const override {
      const char* v = PQgetvalue(r, i, col);
      int64_t n = 0;
      std::from_chars(v, v + PQgetlength(r, i, col), n);
      return n;
    }
    std::string Texto(int col) const override {
      const char* v = PQgetvalue(r, i, col);
      if (PQftype(r, col) != oidBytea) return std::string(v, static_cast<size_t>(PQgetlength(r, i, col)));
      size_t n = 0;
      unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
      std::string s(reinterpret_cast<const char*>(b), b ? n : 0);
      PQfreemem(b);
      return s;
    }
  };

  // O comando mandado e a resposta esperada até o prazo. Sem resposta a tempo, a conexão é abandonada
  // (a próxima chamada abre outra) e o comando, se ainda rodar, é cortado pelo próprio banco.
  base::Resultado<PGresult*> pedir(const std::string& comando, const std::vector<const char*>& valores,
                                   const std::vector<int>& tamanhos, const std::vector<int>& formatos) {
    auto abandonar = [&](const std::string& por) {
      PQfinish(pg_);
      pg_ = nullptr;
      return Falha("banco: " + por);
    };
    if (!PQsendQueryParams(pg_, comando.c_str(), static_cast<int>(valores.size()), nullptr, valores.data(),
                           tamanhos.data(), formatos.data(), 0))
      return abandonar(PQerrorMessage(pg_));
    auto limite = std::chrono::steady_clock::now() + prazoComando;
    PGresult* ultimo = nullptr;
    for (;;) {
      while (PQisBusy(pg_)) {
        auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        pollfd p{PQsocket(pg_), POLLIN, 0};
        int r = falta.count() > 0 ? ::poll(&p, 1, static_cast<int>(falta.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          if (ultimo) PQclear(ultimo);
          return abandonar(fmt::format("sem resposta do PostgreSQL em {} ms", prazoComando.count()));
        }
        if (!PQconsumeInput(pg_)) {
          if (ultimo) PQclear(ultimo);
          return abandonar(PQerrorMessage(pg_));
        }
      }
      PGresult* r = PQgetResult(pg_);
      if (!r) break;
      if (ultimo) PQclear(ultimo);
      ultimo = r;
    }
    if (!ultimo) return abandonar(PQerrorMessage(pg_));
    return ultimo;
  }

  Status conectar() {
    // A URL primeiro (os valores dela), depois o que este servidor exige de toda conexão.
    const std::string opcoes = fmt::format("-c statement_timeout={} -c lock_timeout={}", prazoComando.count(),
                                           prazoComando.count());
    const char* chaves[] = {"dbname", "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "application_name", "options", nullptr};
    const char* valores[] = {url_.c_str(), prazoConexao, "1", "5", "2", "2", nome_.c_str(), opcoes.c_str(), nullptr};
    pg_ = PQconnectdbParams(chaves, valores, 1);
    if (!pg_ || PQstatus(pg_) != CONNECTION_OK) {
      // A mensagem do libpq não repete a senha da URL.
      std::string m = pg_ ? PQerrorMessage(pg_) : "sem memória";
      while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
      if (pg_) PQfinish(pg_);
      pg_ = nullptr;
      return Falha("banco PostgreSQL: " + m);
    }
    // Os avisos do servidor (o IF NOT EXISTS da migração) não são do registro deste servidor.
    PQsetNoticeProcessor(pg_, [](void*, const char*) {}, nullptr);
    return {};
  }

  // Vários comandos num texto só (o PQexecParams aceita um por vez).
  Status exec(const std::string& sql) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(pg_, sql.c_str()), PQclear);
    auto st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
    return Falha(std::string("banco: ") + (r ? PQresultErrorMessage(r.get()) : PQerrorMessage(pg_)));
  }

  Status migrar() {
    for (;;) {
      auto s = exec("BEGIN");
      if (s) s = exec(travaMigracao);
      if (s) s = exec("CREATE TABLE IF NOT EXISTS kelvara_esquema (versao BIGINT NOT NULL)");
      int64_t atual = 0;
      bool tem = false;
      if (s)
        s = Executar("SELECT versao FROM kelvara_esquema", {}, [&](const Linha& l) {
          atual = l.Inteiro(0);
          tem = true;
        });
      constexpr int64_t ultima = std::size(versoes);
      if (s && atual > ultima)
        s = Falha("banco: o banco é da versão " + std::to_string(atual) + " do esquema, mais nova que a " +
                  std::to_string(ultima) + " deste servidor; atualize o kelvara-servidor");
      if (s && atual < ultima) {
        s = exec(versoes[atual]);
        if (s) s = Executar(tem ? "UPDATE kelvara_esquema SET versao = ?" : "INSERT INTO kelvara_esquema (versao) VALUES (?)",
                            {atual + 1}, {});
        if (!s) s = Falha("banco: migrar para a versão " + std::to_string(atual + 1) + ": " + s.error().Texto());
      }
      if (s) s = exec("COMMIT");
      if (!s) {
        (void)exec("ROLLBACK");
        return s;
      }
      if (atual + 1 >= ultima) return {};
    }
  }

  std::string url_;
  std::string nome_;  // application_name: o operador vê no pg_stat_activity de que nó é cada conexão
  PGconn* pg_ = nullptr;
};

}  // namespace

Resultado<std::unique_ptr<Banco>> AbrirPostgres(const std::string& url, const std::string& nome) {
  auto b = std::make_unique<BancoPostgres>();
  if (auto s = b->Abrir(url, nome); !s) return Falha(s.error());
  return std::unique_ptr<Banco>(std::move(b));
}

}  // namespace kelvara::servidor
