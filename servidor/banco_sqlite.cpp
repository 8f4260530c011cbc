// O banco num arquivo SQLite: uma conexão, WAL, versões do esquema no user_version.
#include <sqlite3.h>

#include <unordered_map>

#include "servidor/banco.h"

namespace kelvara::servidor {

using base::Falha;
using base::Resultado;
using base::Status;

namespace {

// As versões do esquema, em ordem; o número de cada uma fica no user_version do arquivo. A primeira é a
// de antes das versões (por isso IF NOT EXISTS: um banco antigo já tem as tabelas).
const char* const versoes[] = {R"sql(
CREATE TABLE IF NOT EXISTS contas (
  id          INTEGER PRIMARY KEY,
  email       TEXT NOT NULL UNIQUE,
  senha       TEXT NOT NULL,
  codigo      TEXT NOT NULL,
  codigo_hash TEXT NOT NULL UNIQUE,
  criada      TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS logins (
  hash   TEXT PRIMARY KEY,
  conta  INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  criado TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS clientes (
  hash        TEXT PRIMARY KEY,
  conta       INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no          TEXT NOT NULL,
  codigo_hash TEXT NOT NULL,
  criado      TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS clientes_no ON clientes(conta, no);
CREATE TABLE IF NOT EXISTS nos (
  conta          INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  id             TEXT NOT NULL,
  nome           TEXT NOT NULL,
  papel          TEXT NOT NULL,
  modo           TEXT NOT NULL,
  versao         INTEGER NOT NULL,
  ultimo_contato TEXT NOT NULL,
  dispositivos   TEXT NOT NULL,
  PRIMARY KEY (conta, id)
);
CREATE TABLE IF NOT EXISTS diagnosticos (
  id       INTEGER PRIMARY KEY,
  conta    INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no       TEXT NOT NULL,
  papel    TEXT NOT NULL,
  endereco TEXT NOT NULL,
  recebido TEXT NOT NULL,
  corpo    BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS diagnosticos_conta ON diagnosticos(conta, id);
)sql",
                               // Sessões USB que sobrevivem ao reinício do servidor.
                               R"sql(
CREATE TABLE sessoes (
  id          TEXT PRIMARY KEY,
  conta       INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  tecnico     TEXT NOT NULL,
  cliente     TEXT NOT NULL,
  dispositivo TEXT NOT NULL,
  criada      TEXT NOT NULL
);
CREATE TABLE sessao_canais (
  sessao TEXT NOT NULL REFERENCES sessoes(id) ON DELETE CASCADE,
  canal  INTEGER NOT NULL,
  PRIMARY KEY (sessao, canal)
);
CREATE TABLE servidor (
  chave TEXT PRIMARY KEY,
  valor TEXT NOT NULL
);
)sql",
                               // Tentativas erradas de login e de olá, valendo para todos os servidores do banco.
                               R"sql(
CREATE TABLE falhas (
  chave  TEXT NOT NULL,
  quando BIGINT NOT NULL
);
CREATE INDEX falhas_chave ON falhas(chave, quando);
)sql",
                               // O líder de um cluster (no SQLite nunca há outro servidor, mas o esquema é um só).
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

class BancoSqlite final : public Banco {
 public:
  ~BancoSqlite() override {
    for (auto& [sql, st] : preparados_) sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
  }

  Status Abrir(const std::string& caminho) {
    if (sqlite3_open_v2(caminho.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
      return Falha("banco " + caminho + ": " + (db_ ? sqlite3_errmsg(db_) : "sem memória"));
    sqlite3_busy_timeout(db_, 5000);
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
      if (auto s = Executar(sql, {}, {}); !s) return s;
    return migrar();
  }

 protected:
  Status Executar(const char* sql, const std::vector<Valor>& params, const AoLer& linha) override {
    // Cada comando é preparado uma vez só: preparar custava tanto quanto executar numa entrada de PC.
    auto& st = preparados_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      auto e = erro("preparar");
      preparados_.erase(sql);
      return Falha(e);
    }
    struct Reinicio {
      sqlite3_stmt* st;
      ~Reinicio() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reinicio{st};
    for (size_t i = 0; i < params.size(); i++) {
      int idx = static_cast<int>(i + 1);
      int r = SQLITE_OK;
      if (auto* n = std::get_if<int64_t>(&params[i])) r = sqlite3_bind_int64(st, idx, *n);
      else if (auto* t = std::get_if<std::string>(&params[i]))
        r = sqlite3_bind_text64(st, idx, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      else {
        const auto& b = std::get<Bytes>(params[i]).b;
        r = sqlite3_bind_blob64(st, idx, b.data(), b.size(), SQLITE_TRANSIENT);
      }
      if (r != SQLITE_OK) return Falha(erro("ligar"));
    }
    LinhaSqlite l{st};
    for (;;) {
      int r = sqlite3_step(st);
      if (r == SQLITE_DONE) return {};
      if (r != SQLITE_ROW) return Falha(erro("executar"));
      if (linha) linha(l);
    }
  }

 private:
  struct LinhaSqlite final : Linha {
    sqlite3_stmt* st;
    explicit LinhaSqlite(sqlite3_stmt* s) : st(s) {}
    int64_t Inteiro(int col) const override { return sqlite3_column_int64(st, col); }
    std::string Texto(int col) const override {
      const void* p = sqlite3_column_blob(st, col);
      int n = sqlite3_column_bytes(st, col);
      return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
  };

  base::Erro erro(const char* onde) const { return base::Erro(std::string("banco: ") + onde + ": " + sqlite3_errmsg(db_)); }

  Status exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    return Falha("banco: " + m);
  }

  // Leva o arquivo à versão atual, uma versão por transação. Um arquivo de um servidor mais novo é
  // recusado: esta versão não sabe o que as tabelas dele significam.
  Status migrar() {
    int64_t atual = 0;
    if (auto s = Executar("PRAGMA user_version", {}, [&](const Linha& l) { atual = l.Inteiro(0); }); !s) return s;
    constexpr int64_t ultima = std::size(versoes);
    if (atual > ultima)
      return Falha("banco: o arquivo é da versão " + std::to_string(atual) + " do esquema, mais nova que a " +
                   std::to_string(ultima) + " deste servidor; atualize o kelvara-servidor");
    for (int64_t v = atual; v < ultima; v++) {
      auto s = exec("BEGIN IMMEDIATE");
      if (s) s = exec(versoes[v]);
      if (s) s = exec("PRAGMA user_version = " + std::to_string(v + 1));
      if (s) s = exec("COMMIT");
      if (!s) {
        (void)exec("ROLLBACK");
        return Falha("banco: migrar para a versão " + std::to_string(v + 1) + ": " + s.error().Texto());
      }
    }
    return {};
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> preparados_;  // tocado só com o mutex do banco
};

}  // namespace

Resultado<std::unique_ptr<Banco>> AbrirSqlite(const std::string& caminho) {
  auto b = std::make_unique<BancoSqlite>();
  if (auto s = b->Abrir(caminho); !s) return Falha(s.error());
  return std::unique_ptr<Banco>(std::move(b));
}

}  // namespace kelvara::servidor
