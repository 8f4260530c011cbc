#include "servidor/banco.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <variant>

#include "protocolo/json.h"
#include "servidor/segredos.h"

namespace kelvara::servidor {

using base::Erro;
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
)sql"};

// Bytes que vão como BLOB (o resto dos textos vai como TEXT).
struct Bytes {
  std::string b;
};
using Valor = std::variant<int64_t, std::string, Bytes>;

std::string agora() { return base::RFC3339(base::Tempo::Agora()); }

}  // namespace

struct Banco::Impl {
  sqlite3* db = nullptr;
  std::mutex mu;
  std::atomic<uint64_t> comandos{0}, nanos{0};

  ~Impl() {
    if (db) sqlite3_close_v2(db);
  }

  Erro erro(const char* onde) const { return Erro(std::string("banco: ") + onde + ": " + sqlite3_errmsg(db)); }

  // Um comando preparado com os parâmetros ligados; `linha` é chamada para cada linha do resultado.
  Status executar(const char* sql, const std::vector<Valor>& params,
                  const std::function<void(sqlite3_stmt*)>& linha = {}) {
    auto inicio = std::chrono::steady_clock::now();
    struct Medir {
      Impl& i;
      std::chrono::steady_clock::time_point t;
      ~Medir() {
        i.comandos.fetch_add(1, std::memory_order_relaxed);
        i.nanos.fetch_add(static_cast<uint64_t>((std::chrono::steady_clock::now() - t).count()), std::memory_order_relaxed);
      }
    } medir{*this, inicio};
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return Falha(erro("preparar"));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guarda(st, sqlite3_finalize);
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
    for (;;) {
      int r = sqlite3_step(st);
      if (r == SQLITE_DONE) return {};
      if (r != SQLITE_ROW) return Falha(erro("executar"));
      if (linha) linha(st);
    }
  }

  // Os bytes como foram gravados (texto ou blob).
  static std::string texto(sqlite3_stmt* st, int col) {
    const void* p = sqlite3_column_blob(st, col);
    int n = sqlite3_column_bytes(st, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

  Status exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    return Falha("banco: " + m);
  }

  // Leva o arquivo à versão atual, uma versão por transação. Um arquivo de um servidor mais novo é
  // recusado: esta versão não sabe o que as tabelas dele significam.
  Status migrar() {
    int64_t atual = 0;
    if (auto s = executar("PRAGMA user_version", {}, [&](sqlite3_stmt* st) { atual = sqlite3_column_int64(st, 0); }); !s)
      return s;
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

  Resultado<std::optional<Conta>> conta(const char* sql, const std::vector<Valor>& params) {
    std::optional<Conta> c;
    auto s = executar(sql, params, [&](sqlite3_stmt* st) {
      c = Conta{sqlite3_column_int64(st, 0), texto(st, 1), texto(st, 2), texto(st, 3)};
    });
    if (!s) return Falha(s.error());
    return c;
  }
};

Banco::Banco(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Banco::~Banco() = default;

Resultado<std::unique_ptr<Banco>> Banco::Abrir(const std::string& caminho) {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(caminho.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = impl->db ? sqlite3_errmsg(impl->db) : "sem memória";
    return Falha("banco " + caminho + ": " + msg);
  }
  sqlite3_busy_timeout(impl->db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    if (auto s = impl->executar(sql, {}); !s) return Falha(s.error());
  }
  if (auto s = impl->migrar(); !s) return Falha(s.error());
  return std::unique_ptr<Banco>(new Banco(std::move(impl)));
}

Resultado<std::optional<Conta>> Banco::CriarConta(const std::string& email, const std::string& senha,
                                                  const std::string& codigo) {
  std::lock_guard l(impl_->mu);
  auto existe = impl_->conta("SELECT id, email, senha, codigo FROM contas WHERE email = ?", {email});
  if (!existe) return Falha(existe.error());
  if (*existe) return std::optional<Conta>{};
  auto s = impl_->executar("INSERT INTO contas (email, senha, codigo, codigo_hash, criada) VALUES (?, ?, ?, ?, ?)",
                           {email, senha, codigo, Resumo(codigo), agora()});
  if (!s) return Falha(s.error());
  return std::optional<Conta>(Conta{sqlite3_last_insert_rowid(impl_->db), email, senha, codigo});
}

Resultado<std::optional<Conta>> Banco::ContaPorEmail(const std::string& email) {
  std::lock_guard l(impl_->mu);
  return impl_->conta("SELECT id, email, senha, codigo FROM contas WHERE email = ?", {email});
}

Resultado<std::optional<Conta>> Banco::ContaPorId(int64_t id) {
  std::lock_guard l(impl_->mu);
  return impl_->conta("SELECT id, email, senha, codigo FROM contas WHERE id = ?", {id});
}

Resultado<std::optional<Conta>> Banco::ContaPorCodigo(const std::string& codigo) {
  std::lock_guard l(impl_->mu);
  // Procura pelo resumo: o código digitado não passa por comparação byte a byte.
  return impl_->conta("SELECT id, email, senha, codigo FROM contas WHERE codigo_hash = ?", {Resumo(codigo)});
}

Status Banco::TrocarCodigo(int64_t conta, const std::string& codigo) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("UPDATE contas SET codigo = ?, codigo_hash = ? WHERE id = ?", {codigo, Resumo(codigo), conta});
}

Status Banco::GuardarLogin(const std::string& resumo, int64_t conta) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("INSERT INTO logins (hash, conta, criado) VALUES (?, ?, ?)", {resumo, conta, agora()});
}

Resultado<std::optional<int64_t>> Banco::ContaDoLogin(const std::string& resumo) {
  std::lock_guard l(impl_->mu);
  std::optional<int64_t> c;
  auto s = impl_->executar("SELECT conta FROM logins WHERE hash = ?", {resumo},
                           [&](sqlite3_stmt* st) { c = sqlite3_column_int64(st, 0); });
  if (!s) return Falha(s.error());
  return c;
}

Status Banco::ApagarLogin(const std::string& resumo) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("DELETE FROM logins WHERE hash = ?", {resumo});
}

Status Banco::GuardarCliente(const std::string& resumo, const TokenCliente& t) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("INSERT INTO clientes (hash, conta, no, codigo_hash, criado) VALUES (?, ?, ?, ?, ?)",
                         {resumo, t.conta, t.no, t.codigoHash, agora()});
}

Resultado<std::optional<TokenCliente>> Banco::Cliente(const std::string& resumo) {
  std::lock_guard l(impl_->mu);
  std::optional<TokenCliente> t;
  auto s = impl_->executar("SELECT conta, no, codigo_hash FROM clientes WHERE hash = ?", {resumo}, [&](sqlite3_stmt* st) {
    t = TokenCliente{sqlite3_column_int64(st, 0), Impl::texto(st, 1), Impl::texto(st, 2)};
  });
  if (!s) return Falha(s.error());
  return t;
}

Status Banco::RevogarClientesDoNo(int64_t conta, const std::string& no) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("DELETE FROM clientes WHERE conta = ? AND no = ?", {conta, no});
}

Resultado<std::vector<std::string>> Banco::RevogarClientesDoCodigo(int64_t conta, const std::string& codigoHash) {
  std::lock_guard l(impl_->mu);
  std::vector<std::string> nos;
  auto s = impl_->executar("SELECT DISTINCT no FROM clientes WHERE conta = ? AND codigo_hash = ?", {conta, codigoHash},
                           [&](sqlite3_stmt* st) { nos.push_back(Impl::texto(st, 0)); });
  if (!s) return Falha(s.error());
  s = impl_->executar("DELETE FROM clientes WHERE conta = ? AND codigo_hash = ?", {conta, codigoHash});
  if (!s) return Falha(s.error());
  return nos;
}

Status Banco::GuardarNo(int64_t conta, const NoGuardado& n) {
  std::lock_guard l(impl_->mu);
  std::string disp = protocolo::Compacto(protocolo::ListaParaJson(n.no.Dispositivos));
  return impl_->executar(
      "INSERT INTO nos (conta, id, nome, papel, modo, versao, ultimo_contato, dispositivos) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (conta, id) DO UPDATE SET nome = excluded.nome, papel = excluded.papel, modo = excluded.modo, "
      "versao = excluded.versao, ultimo_contato = excluded.ultimo_contato, dispositivos = excluded.dispositivos",
      {conta, n.no.ID, n.no.Nome, n.no.Papel, n.no.Modo, int64_t{n.versao}, base::RFC3339(n.no.UltimoContato), disp});
}

Resultado<std::vector<NoGuardado>> Banco::Nos(int64_t conta) {
  std::lock_guard l(impl_->mu);
  std::vector<NoGuardado> v;
  std::optional<Erro> falha;
  auto s = impl_->executar(
      "SELECT id, nome, papel, modo, versao, ultimo_contato, dispositivos FROM nos WHERE conta = ? ORDER BY rowid",
      {conta}, [&](sqlite3_stmt* st) {
        NoGuardado n;
        n.no.ID = Impl::texto(st, 0);
        n.no.Nome = Impl::texto(st, 1);
        n.no.Papel = Impl::texto(st, 2);
        n.no.Modo = Impl::texto(st, 3);
        n.versao = static_cast<int>(sqlite3_column_int64(st, 4));
        if (auto t = base::LerRFC3339(Impl::texto(st, 5))) n.no.UltimoContato = *t;
        // A lista foi gravada por este servidor; uma ilegível vira vazia em vez de derrubar a conta.
        auto j = nlohmann::json::parse(Impl::texto(st, 6), nullptr, false);
        if (j.is_array()) {
          for (const auto& d : j) {
            protocolo::Dispositivo disp;
            if (protocolo::DeJson(d, disp)) n.no.Dispositivos.push_back(std::move(disp));
          }
        }
        v.push_back(std::move(n));
      });
  if (!s) return Falha(s.error());
  return v;
}

Status Banco::ApagarNo(int64_t conta, const std::string& no) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("DELETE FROM nos WHERE conta = ? AND id = ?", {conta, no});
}

Status Banco::GuardarDiagnostico(const Diagnostico& d, int manter) {
  std::lock_guard l(impl_->mu);
  auto s = impl_->executar(
      "INSERT INTO diagnosticos (conta, no, papel, endereco, recebido, corpo) VALUES (?, ?, ?, ?, ?, ?)",
      {d.conta, d.no, d.papel, d.endereco, base::RFC3339(d.recebido), Bytes{d.corpo}});
  if (!s) return s;
  return impl_->executar(
      "DELETE FROM diagnosticos WHERE conta = ? AND id NOT IN "
      "(SELECT id FROM diagnosticos WHERE conta = ? ORDER BY id DESC LIMIT ?)",
      {d.conta, d.conta, int64_t{manter}});
}

Resultado<std::vector<Diagnostico>> Banco::Diagnosticos(int64_t conta) {
  std::lock_guard l(impl_->mu);
  std::vector<Diagnostico> v;
  auto s = impl_->executar(
      "SELECT id, conta, no, papel, endereco, recebido, corpo FROM diagnosticos WHERE conta = ? ORDER BY id", {conta},
      [&](sqlite3_stmt* st) {
        Diagnostico d;
        d.id = sqlite3_column_int64(st, 0);
        d.conta = sqlite3_column_int64(st, 1);
        d.no = Impl::texto(st, 2);
        d.papel = Impl::texto(st, 3);
        d.endereco = Impl::texto(st, 4);
        if (auto t = base::LerRFC3339(Impl::texto(st, 5))) d.recebido = *t;
        d.corpo = Impl::texto(st, 6);
        v.push_back(std::move(d));
      });
  if (!s) return Falha(s.error());
  return v;
}

Status Banco::GuardarSessao(const SessaoGuardada& s) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("INSERT INTO sessoes (id, conta, tecnico, cliente, dispositivo, criada) VALUES (?, ?, ?, ?, ?, ?)",
                         {s.id, s.conta, s.tecnico, s.cliente, s.dispositivo, agora()});
}

Status Banco::GuardarCanal(const std::string& sessao, int64_t canal) {
  std::lock_guard l(impl_->mu);
  // A sessão pode ter acabado entre o túnel entrar e este registro: aí nada é gravado.
  return impl_->executar(
      "INSERT OR IGNORE INTO sessao_canais (sessao, canal) SELECT id, ? FROM sessoes WHERE id = ?", {canal, sessao});
}

Status Banco::ApagarSessao(const std::string& id) {
  std::lock_guard l(impl_->mu);
  return impl_->executar("DELETE FROM sessoes WHERE id = ?", {id});
}

Status Banco::ApagarSessoes() {
  std::lock_guard l(impl_->mu);
  return impl_->executar("DELETE FROM sessoes", {});
}

Resultado<std::vector<SessaoGuardada>> Banco::Sessoes() {
  std::lock_guard l(impl_->mu);
  std::vector<SessaoGuardada> v;
  auto s = impl_->executar("SELECT id, conta, tecnico, cliente, dispositivo FROM sessoes ORDER BY rowid", {},
                           [&](sqlite3_stmt* st) {
                             v.push_back(SessaoGuardada{Impl::texto(st, 0), sqlite3_column_int64(st, 1),
                                                        Impl::texto(st, 2), Impl::texto(st, 3), Impl::texto(st, 4), {}});
                           });
  if (!s) return Falha(s.error());
  for (auto& se : v) {
    s = impl_->executar("SELECT canal FROM sessao_canais WHERE sessao = ? ORDER BY canal", {se.id},
                        [&](sqlite3_stmt* st) { se.canais.push_back(sqlite3_column_int64(st, 0)); });
    if (!s) return Falha(s.error());
  }
  return v;
}

LatenciaBanco Banco::Latencia() const {
  return {impl_->comandos.load(std::memory_order_relaxed), static_cast<double>(impl_->nanos.load(std::memory_order_relaxed)) / 1e9};
}

Status Banco::MarcarVivo(base::Tempo t) {
  std::lock_guard l(impl_->mu);
  return impl_->executar(
      "INSERT INTO servidor (chave, valor) VALUES ('visto', ?) ON CONFLICT (chave) DO UPDATE SET valor = excluded.valor",
      {base::RFC3339(t)});
}

Resultado<std::optional<base::Tempo>> Banco::VistoPorUltimo() {
  std::lock_guard l(impl_->mu);
  std::optional<base::Tempo> t;
  auto s = impl_->executar("SELECT valor FROM servidor WHERE chave = 'visto'", {},
                           [&](sqlite3_stmt* st) {
                             if (auto r = base::LerRFC3339(Impl::texto(st, 0))) t = *r;
                           });
  if (!s) return Falha(s.error());
  return t;
}

}  // namespace kelvara::servidor
