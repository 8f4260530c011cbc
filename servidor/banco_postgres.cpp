// O banco no PostgreSQL, para vários servidores no mesmo banco: os mesmos comandos do SQLite, com os
// "?" trocados por "$n", e a versão do esquema numa tabela. A migração de cada versão roda numa
// transação com uma trava consultiva: dois servidores subindo juntos não migram duas vezes.
#include <libpq-fe.h>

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
)sql"};

// Número fixo da trava consultiva da migração ("kelvara" em ASCII).
constexpr const char* travaMigracao = "SELECT pg_advisory_xact_lock(107101108118097114)";

constexpr Oid oidBytea = 17;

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

  Status Abrir(const std::string& url) {
    url_ = url;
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
      PGresult* r = PQexecParams(pg_, comando.c_str(), static_cast<int>(params.size()), nullptr, valores.data(),
                                 tamanhos.data(), formatos.data(), 0);
      std::unique_ptr<PGresult, void (*)(PGresult*)> guarda(r, PQclear);
      auto st = PQresultStatus(r);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        if (linha) {
          LinhaPg l{r, 0};
          for (int i = 0, n = PQntuples(r); i < n; i++) {
            l.i = i;
            linha(l);
          }
        }
        return {};
      }
      if (PQstatus(pg_) == CONNECTION_BAD && tentativa == 0) {
        PQreset(pg_);
        if (PQstatus(pg_) == CONNECTION_OK) continue;
      }
      return Falha(std::string("banco: ") + (r ? PQresultErrorMessage(r) : PQerrorMessage(pg_)));
    }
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

  Status conectar() {
    pg_ = PQconnectdb(url_.c_str());
    if (!pg_ || PQstatus(pg_) != CONNECTION_OK) {
      // A mensagem do libpq não repete a senha da URL.
      std::string m = pg_ ? PQerrorMessage(pg_) : "sem memória";
      while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
      return Falha("banco PostgreSQL: " + m);
    }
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
  PGconn* pg_ = nullptr;
};

}  // namespace

Resultado<std::unique_ptr<Banco>> AbrirPostgres(const std::string& url) {
  auto b = std::make_unique<BancoPostgres>();
  if (auto s = b->Abrir(url); !s) return Falha(s.error());
  return std::unique_ptr<Banco>(std::move(b));
}

}  // namespace kelvara::servidor
