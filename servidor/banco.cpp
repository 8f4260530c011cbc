/*
 * Implements the server's queries once for both database kinds, leaving Executar, and where needed
 * Cercado, to the concrete class. Public methods that query take mu_ and then call rodar directly
 * or through conta, donos or Cercado; those helpers do not lock, and since the mutex is not
 * recursive, one public query method must not call another. Lookups return an error when the
 * command fails and an empty optional when there is no row. Writes made in the name of an
 * account's owner go through Cercado, which applies them only if the owner's epoch is still
 * current. Tomar raises that epoch when it takes over an existing row, which invalidates the
 * fences held before.
 */
#include "servidor/banco.h"

#include <chrono>
#include <set>

#include "protocolo/json.h"
#include "servidor/segredos.h"

namespace kelvara::servidor {

using base::Erro;
using base::Falha;
using base::Resultado;
using base::Status;

const base::Erro errCercaVencida = base::Erro::Sentinela("a conta passou a outro no do cluster");

namespace {

// Text timestamp for the creation columns. The int64_t parameters with the same name in Tomar,
// Renovar, Donos and NosVivos are milliseconds and hide this function there.
std::string agora() { return base::RFC3339(base::Tempo::Agora()); }

// Parâmetros ("?") de um comando, fora de aspas.
size_t contarParametros(const char* sql) {
  size_t n = 0;
  bool aspas = false;
  for (const char* p = sql; *p; p++) {
    // Each apostrophe flips the state, so a doubled one inside a literal flips it twice and
    // changes nothing. In "a = ? AND b = '?'" the count is 1.
    if (*p == '\'') aspas = !aspas;
    n += *p == '?' && !aspas;
  }
  return n;
}

}  // namespace

// The match is case-sensitive and covers only these two prefixes; other text is opened as an
// SQLite path.
bool Banco::EhPostgres(const std::string& destino) {
  return destino.starts_with("postgresql://") || destino.starts_with("postgres://");
}

Resultado<std::unique_ptr<Banco>> Banco::Abrir(const std::string& destino, const std::string& nome) {
  return EhPostgres(destino) ? AbrirPostgres(destino, nome) : AbrirSqlite(destino);
}

// The single passage to Executar, so the counters cover every command, including failed ones and
// the BEGIN, COMMIT and ROLLBACK of a transaction. Relaxed order is enough because the counters
// guard no other data.
Status Banco::rodar(const char* sql, const std::vector<Valor>& params, const AoLer& linha) {
  auto inicio = std::chrono::steady_clock::now();
  auto s = Executar(sql, params, linha);
  comandos_.fetch_add(1, std::memory_order_relaxed);
  nanos_.fetch_add(static_cast<uint64_t>((std::chrono::steady_clock::now() - inicio).count()), std::memory_order_relaxed);
  return s;
}

// Reads columns by position, so each query given to it must return id, email, senha, codigo in
// that order. With no row the optional stays empty, and that is a success, not an error.
Resultado<std::optional<Conta>> Banco::conta(const char* sql, const std::vector<Valor>& params) {
  std::optional<Conta> c;
  auto s = rodar(sql, params, [&](const Linha& l) { c = Conta{l.Inteiro(0), l.Texto(1), l.Texto(2), l.Texto(3)}; });
  if (!s) return Falha(s.error());
  return c;
}

// On a duplicate e-mail DO NOTHING skips the insert and RETURNING gives no row, so the result is
// an empty optional. There is no prior SELECT that another server could race with.
Resultado<std::optional<Conta>> Banco::CriarConta(const std::string& email, const std::string& senha,
                                                  const std::string& codigo) {
  std::lock_guard l(mu_);
  // Um e-mail que já existe não insere nada (nem quando outro servidor do banco o criou agora).
  return conta("INSERT INTO contas (email, senha, codigo, codigo_hash, criada) VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT (email) DO NOTHING RETURNING id, email, senha, codigo",
               {email, senha, codigo, Resumo(codigo), agora()});
}

Resultado<std::optional<Conta>> Banco::ContaPorEmail(const std::string& email) {
  std::lock_guard l(mu_);
  return conta("SELECT id, email, senha, codigo FROM contas WHERE email = ?", {email});
}

Resultado<std::optional<Conta>> Banco::ContaPorId(int64_t id) {
  std::lock_guard l(mu_);
  return conta("SELECT id, email, senha, codigo FROM contas WHERE id = ?", {id});
}

Resultado<std::optional<Conta>> Banco::ContaPorCodigo(const std::string& codigo) {
  std::lock_guard l(mu_);
  // Procura pelo resumo: o código digitado não passa por comparação byte a byte.
  return conta("SELECT id, email, senha, codigo FROM contas WHERE codigo_hash = ?", {Resumo(codigo)});
}

// Um comando só por escrita, com a cerca dentro dele: nunca uma leitura da época seguida de uma escrita.
// Aqui (o SQLite, um processo só) a conferência e as escritas vão numa transação com o arquivo travado.
Status Banco::Cercado(const Cerca& c, const std::vector<const char*>& escritas, const std::vector<Valor>& params) {
  // IMMEDIATE takes the write lock before the epoch is read, so no other connection can change the
  // owner between the check and the COMMIT. If it fails there is no transaction to undo.
  if (auto s = rodar("BEGIN IMMEDIATE", {}); !s) return s;
  int64_t vale = 0;
  // The count is 1 when the account still has this epoch, else 0. The end of the lease is not
  // tested: an owner whose lease ran out can still write until another Tomar raises the epoch.
  auto s = rodar("SELECT COUNT(*) FROM donos WHERE conta = ? AND epoca = ?", {c.conta, c.epoca},
                 [&](const Linha& l) { vale = l.Inteiro(0); });
  size_t usado = 0;
  for (const char* e : escritas) {
    // Stops at the first failed write, or before the first one when the epoch is old; the ROLLBACK
    // below then discards whatever was done.
    if (!s || !vale) break;
    size_t n = contarParametros(e);
    // Cuts this write's share from the flat list. For GuardarClienteENo the client insert has 5
    // marks and takes values 0 to 4, then the node upsert has 8 and takes 5 to 12.
    std::vector<Valor> p(params.begin() + static_cast<ptrdiff_t>(usado), params.begin() + static_cast<ptrdiff_t>(usado + n));
    usado += n;
    // The epoch was already checked, so `cerca` is a constant one-row table here; it exists so
    // that statements that mention it run unchanged.
    s = rodar((std::string("WITH cerca AS (SELECT 1) ") + e).c_str(), p);
  }
  if (s && vale) s = rodar("COMMIT", {});
  // Also reached when COMMIT itself fails. The result of the rollback is dropped so that `s` keeps
  // the first error.
  if (!s || !vale) (void)rodar("ROLLBACK", {});
  if (!s) return s;
  // Kept apart from database errors, so the caller can tell a lost account from a failed command.
  if (!vale) return Falha(errCercaVencida);
  return {};
}

// Text and digest change in the same UPDATE, because ContaPorCodigo searches by digest while the
// account shows the text. The account id comes from the fence, so a fence for one account cannot
// change another.
Status Banco::TrocarCodigo(const Cerca& c, const std::string& codigo) {
  std::lock_guard l(mu_);
  return Cercado(c, {"UPDATE contas SET codigo = ?, codigo_hash = ? WHERE id = ? AND EXISTS (SELECT 1 FROM cerca)"},
                 {codigo, Resumo(codigo), c.conta});
}

Status Banco::GuardarLogin(const std::string& resumo, int64_t conta) {
  std::lock_guard l(mu_);
  return rodar("INSERT INTO logins (hash, conta, criado) VALUES (?, ?, ?)", {resumo, conta, agora()});
}

Resultado<std::optional<int64_t>> Banco::ContaDoLogin(const std::string& resumo) {
  std::lock_guard l(mu_);
  std::optional<int64_t> c;
  auto s = rodar("SELECT conta FROM logins WHERE hash = ?", {resumo},
                           [&](const Linha& st) { c = st.Inteiro(0); });
  if (!s) return Falha(s.error());
  return c;
}

// Deleting a digest that is not there affects no row and still succeeds, so a repeated logout is
// harmless.
Status Banco::ApagarLogin(const std::string& resumo) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM logins WHERE hash = ?", {resumo});
}

namespace {
// Os inteiros vão com CAST: num INSERT … SELECT o PostgreSQL tomaria o parâmetro por texto.
constexpr const char* sqlCliente =
    "INSERT INTO clientes (hash, conta, no, codigo_hash, criado) SELECT ?, CAST(? AS BIGINT), ?, ?, ? FROM cerca";
// An empty `cerca` selects no row and so writes nothing. The `WHERE true` is needed by SQLite,
// whose parser would otherwise take the ON of ON CONFLICT for a join condition. The upsert updates
// the existing row instead of replacing it.
constexpr const char* sqlNo =
    "INSERT INTO nos (conta, id, nome, papel, modo, versao, ultimo_contato, dispositivos) "
    "SELECT CAST(? AS BIGINT), ?, ?, ?, ?, CAST(? AS BIGINT), ?, ? FROM cerca WHERE true "
    "ON CONFLICT (conta, id) DO UPDATE SET nome = excluded.nome, papel = excluded.papel, modo = excluded.modo, "
    "versao = excluded.versao, ultimo_contato = excluded.ultimo_contato, dispositivos = excluded.dispositivos";
}  // namespace

// The order must follow the 5 marks of sqlCliente, as Cercado hands values out by position only.
std::vector<Banco::Valor> Banco::paramsCliente(const std::string& resumo, const TokenCliente& t) {
  return {resumo, t.conta, t.no, t.codigoHash, agora()};
}

// Same rule for the 8 marks of sqlNo. The device list goes as compact JSON text in one column,
// which Nos parses back.
std::vector<Banco::Valor> Banco::paramsNo(int64_t conta, const NoGuardado& n) {
  return {conta, n.no.ID, n.no.Nome, n.no.Papel, n.no.Modo, int64_t{n.versao}, base::RFC3339(n.no.UltimoContato),
          protocolo::Compacto(protocolo::ListaParaJson(n.no.Dispositivos))};
}

Resultado<std::optional<TokenCliente>> Banco::Cliente(const std::string& resumo) {
  std::lock_guard l(mu_);
  std::optional<TokenCliente> t;
  auto s = rodar("SELECT conta, no, codigo_hash FROM clientes WHERE hash = ?", {resumo}, [&](const Linha& st) {
    t = TokenCliente{st.Inteiro(0), st.Texto(1), st.Texto(2)};
  });
  if (!s) return Falha(s.error());
  return t;
}

Status Banco::RevogarClientesDoNo(const Cerca& c, const std::string& no) {
  std::lock_guard l(mu_);
  return Cercado(c, {"DELETE FROM clientes WHERE conta = ? AND no = ? AND EXISTS (SELECT 1 FROM cerca)"}, {c.conta, no});
}

// Takes no fence, unlike RevogarClientesDoNo: the account id alone selects the rows.
Resultado<std::vector<std::string>> Banco::RevogarClientesDoCodigo(int64_t conta, const std::string& codigoHash) {
  std::lock_guard l(mu_);
  std::vector<std::string> nos;
  std::set<std::string> vistos;
  auto s = rodar("DELETE FROM clientes WHERE conta = ? AND codigo_hash = ? RETURNING no", {conta, codigoHash},
                 [&](const Linha& st) {
                   // RETURNING gives one row per deleted token, and a node may have several.
                   // Tokens of A, B and A give the list A, B, in order of first appearance.
                   if (auto no = st.Texto(0); vistos.insert(no).second) nos.push_back(std::move(no));
                 });
  if (!s) return Falha(s.error());
  return nos;
}

Status Banco::GuardarNo(const Cerca& c, const NoGuardado& n) {
  std::lock_guard l(mu_);
  return Cercado(c, {sqlNo}, paramsNo(c.conta, n));
}

Status Banco::GuardarClienteENo(const Cerca& c, const std::string& resumo, const TokenCliente& t, const NoGuardado& n) {
  std::lock_guard l(mu_);
  auto params = paramsCliente(resumo, t);
  // The client's values must come before the node's, matching the order of the two statements
  // below.
  for (auto& p : paramsNo(c.conta, n)) params.push_back(std::move(p));
  return Cercado(c, {sqlCliente, sqlNo}, params);
}

Resultado<std::vector<NoGuardado>> Banco::Nos(int64_t conta) {
  std::lock_guard l(mu_);
  std::vector<NoGuardado> v;
  std::optional<Erro> falha;
  auto s = rodar(
      "SELECT id, nome, papel, modo, versao, ultimo_contato, dispositivos FROM nos WHERE conta = ? ORDER BY rowid",
      {conta}, [&](const Linha& st) {
        NoGuardado n;
        n.no.ID = st.Texto(0);
        n.no.Nome = st.Texto(1);
        n.no.Papel = st.Texto(2);
        n.no.Modo = st.Texto(3);
        n.versao = static_cast<int>(st.Inteiro(4));
        // An unreadable time leaves the default value; the node is still returned.
        if (auto t = base::LerRFC3339(st.Texto(5))) n.no.UltimoContato = *t;
        // A lista foi gravada por este servidor; uma ilegível vira vazia em vez de derrubar a conta.
        auto j = nlohmann::json::parse(st.Texto(6), nullptr, false);
        // Parsing runs with exceptions off, so bad text gives a discarded value that is not an
        // array and the list stays empty. Inside a good array, an entry that DeJson refuses is
        // skipped alone.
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

Status Banco::ApagarNo(const Cerca& c, const std::string& no) {
  std::lock_guard l(mu_);
  return Cercado(c, {"DELETE FROM nos WHERE conta = ? AND id = ? AND EXISTS (SELECT 1 FROM cerca)"}, {c.conta, no});
}

Status Banco::GuardarDiagnostico(const Diagnostico& d, int manter) {
  std::lock_guard l(mu_);
  // Bytes marks the body as binary, so it is not bound as text like the other strings.
  auto s = rodar(
      "INSERT INTO diagnosticos (conta, no, papel, endereco, recebido, corpo) VALUES (?, ?, ?, ?, ?, ?)",
      {d.conta, d.no, d.papel, d.endereco, base::RFC3339(d.recebido), Bytes{d.corpo}});
  if (!s) return s;
  // Runs after the insert, so the new row counts among those kept. The highest ids stay: with
  // `manter` at 500 and 501 rows, the lowest id goes. The account is bound twice so that neither
  // the delete nor the inner list touches other accounts.
  return rodar(
      "DELETE FROM diagnosticos WHERE conta = ? AND id NOT IN "
      "(SELECT id FROM diagnosticos WHERE conta = ? ORDER BY id DESC LIMIT ?)",
      {d.conta, d.conta, int64_t{manter}});
}

Resultado<std::vector<Diagnostico>> Banco::Diagnosticos(int64_t conta) {
  std::lock_guard l(mu_);
  std::vector<Diagnostico> v;
  auto s = rodar(
      "SELECT id, conta, no, papel, endereco, recebido, corpo FROM diagnosticos WHERE conta = ? ORDER BY id", {conta},
      [&](const Linha& st) {
        Diagnostico d;
        d.id = st.Inteiro(0);
        d.conta = st.Inteiro(1);
        d.no = st.Texto(2);
        d.papel = st.Texto(3);
        d.endereco = st.Texto(4);
        if (auto t = base::LerRFC3339(st.Texto(5))) d.recebido = *t;
        d.corpo = st.Texto(6);
        v.push_back(std::move(d));
      });
  if (!s) return Falha(s.error());
  return v;
}

// Uses the account of the fence, not `s.conta`, and ignores `s.canais`; channels are added one at
// a time by GuardarCanal.
Status Banco::GuardarSessao(const Cerca& c, const SessaoGuardada& s) {
  std::lock_guard l(mu_);
  return Cercado(c,
                 {"INSERT INTO sessoes (id, conta, tecnico, cliente, dispositivo, criada) "
                  "SELECT ?, CAST(? AS BIGINT), ?, ?, ?, ? FROM cerca"},
                 {s.id, c.conta, s.tecnico, s.cliente, s.dispositivo, agora()});
}

// Selecting from `sessoes` also checks that the session belongs to the fenced account. A missing
// session and a channel already recorded both return success with nothing written, so success does
// not prove that a row was added.
Status Banco::GuardarCanal(const Cerca& c, const std::string& sessao, int64_t canal) {
  std::lock_guard l(mu_);
  // A sessão pode ter acabado entre o túnel entrar e este registro: aí nada é gravado.
  return Cercado(c,
                 {"INSERT INTO sessao_canais (sessao, canal) SELECT id, CAST(? AS BIGINT) FROM sessoes "
                  "WHERE id = ? AND conta = ? AND EXISTS (SELECT 1 FROM cerca) ON CONFLICT DO NOTHING"},
                 {canal, sessao, c.conta});
}

Status Banco::ApagarSessao(const Cerca& c, const std::string& id) {
  std::lock_guard l(mu_);
  return Cercado(c, {"DELETE FROM sessoes WHERE id = ? AND conta = ? AND EXISTS (SELECT 1 FROM cerca)"}, {id, c.conta});
}

Resultado<std::optional<int64_t>> Banco::ContaDaSessao(const std::string& id) {
  std::lock_guard l(mu_);
  std::optional<int64_t> c;
  auto s = rodar("SELECT conta FROM sessoes WHERE id = ?", {id}, [&](const Linha& st) { c = st.Inteiro(0); });
  if (!s) return Falha(s.error());
  return c;
}

// Clears every account's sessions without a fence.
Status Banco::ApagarSessoes() {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM sessoes", {});
}

Resultado<std::vector<SessaoGuardada>> Banco::Sessoes(int64_t conta) {
  std::lock_guard l(mu_);
  std::vector<SessaoGuardada> v;
  // The parameter sits on the left of IN: 0 matches every row, while 7 matches only rows whose
  // account is 7.
  auto s = rodar("SELECT id, conta, tecnico, cliente, dispositivo FROM sessoes WHERE CAST(? AS BIGINT) IN (0, conta) ORDER BY rowid",
                 {conta},
                           [&](const Linha& st) {
                             v.push_back(SessaoGuardada{st.Texto(0), st.Inteiro(1),
                                                        st.Texto(2), st.Texto(3), st.Texto(4), {}});
                           });
  if (!s) return Falha(s.error());
  // The channels are read only after the first query has finished, one command per session, so 3
  // sessions cost 4 commands. The lock is held throughout.
  for (auto& se : v) {
    s = rodar("SELECT canal FROM sessao_canais WHERE sessao = ? ORDER BY canal", {se.id},
                        [&](const Linha& st) { se.canais.push_back(st.Inteiro(0)); });
    if (!s) return Falha(s.error());
  }
  return v;
}

// The bound is inclusive and agrees with FalhasDesde, which counts strictly later ones. With a
// bound of 1000, a failure at 1000 is deleted here and not counted there, while one at 1001 stays
// and counts.
Status Banco::RegistrarFalha(const std::string& chave, int64_t quando, int64_t descartarAte) {
  std::lock_guard l(mu_);
  if (auto s = rodar("DELETE FROM falhas WHERE chave = ? AND quando <= ?", {chave, descartarAte}); !s) return s;
  return rodar("INSERT INTO falhas (chave, quando) VALUES (?, ?)", {chave, quando});
}

Resultado<int64_t> Banco::FalhasDesde(const std::string& chave, int64_t desde) {
  std::lock_guard l(mu_);
  int64_t n = 0;
  auto s = rodar("SELECT COUNT(*) FROM falhas WHERE chave = ? AND quando > ?", {chave, desde},
                 [&](const Linha& l) { n = l.Inteiro(0); });
  if (!s) return Falha(s.error());
  return n;
}

Status Banco::LimparFalhas(const std::string& chave) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM falhas WHERE chave = ?", {chave});
}

// Not limited to a key, so `ate` must be older than the longest window still in use, or live
// failures would be lost.
Status Banco::PodarFalhas(int64_t ate) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM falhas WHERE quando <= ?", {ate});
}

// Does not take mu_, so reading metrics never waits for a slow command. The two loads are
// separate, and a command finishing between them may appear in only one of the values.
LatenciaBanco Banco::Latencia() const {
  return {comandos_.load(std::memory_order_relaxed), static_cast<double>(nanos_.load(std::memory_order_relaxed)) / 1e9};
}

Status Banco::MarcarVivo(base::Tempo t) {
  std::lock_guard l(mu_);
  return rodar(
      "INSERT INTO servidor (chave, valor) VALUES ('visto', ?) ON CONFLICT (chave) DO UPDATE SET valor = excluded.valor",
      {base::RFC3339(t)});
}

// Empty both when no mark was ever written and when the stored text cannot be read as a time.
Resultado<std::optional<base::Tempo>> Banco::VistoPorUltimo() {
  std::lock_guard l(mu_);
  std::optional<base::Tempo> t;
  auto s = rodar("SELECT valor FROM servidor WHERE chave = 'visto'", {},
                           [&](const Linha& st) {
                             if (auto r = base::LerRFC3339(st.Texto(0))) t = *r;
                           });
  if (!s) return Falha(s.error());
  return t;
}

// Reads by position: the SELECT or RETURNING list must be conta, no, endereco, epoca, ate.
Resultado<std::vector<Dono>> Banco::donos(const char* sql, const std::vector<Valor>& params) {
  std::vector<Dono> v;
  auto s = rodar(sql, params, [&](const Linha& st) {
    v.push_back(Dono{st.Inteiro(0), st.Texto(1), st.Texto(2), st.Inteiro(3), st.Inteiro(4)});
  });
  if (!s) return Falha(s.error());
  return v;
}

// A lease ending at 5000 is refused to others when `agora` is 5000 and can be taken at 5001, when
// epoch 3 becomes 4. The test does not look at who the owner is, so a node retaking its own
// expired account also gets a new epoch, and its old fences stop working.
Resultado<Dono> Banco::Tomar(int64_t conta, const std::string& no, const std::string& endereco, int64_t agora,
                             int64_t ate) {
  std::lock_guard l(mu_);
  // Um comando só: dois nós tentando juntos não tomam os dois, e a época nunca se repete.
  auto s = rodar(
      "INSERT INTO donos (conta, no, endereco, epoca, ate) VALUES (?, ?, ?, 1, ?) ON CONFLICT (conta) DO UPDATE SET "
      "no = excluded.no, endereco = excluded.endereco, epoca = donos.epoca + 1, ate = excluded.ate WHERE donos.ate < ?",
      {conta, no, endereco, ate, agora});
  if (!s) return Falha(s.error());
  // The upsert changes nothing while a lease is still valid, and that is not an error. Reading the
  // row back tells who owns the account, so the caller must compare `no` before acting as the
  // owner.
  auto r = donos("SELECT conta, no, endereco, epoca, ate FROM donos WHERE conta = ?", {conta});
  if (!r) return Falha(r.error());
  if (r->empty()) return Falha("banco: a conta " + std::to_string(conta) + " ficou sem dono");
  return r->front();
}

Resultado<std::optional<Dono>> Banco::DonoDe(int64_t conta) {
  std::lock_guard l(mu_);
  auto r = donos("SELECT conta, no, endereco, epoca, ate FROM donos WHERE conta = ?", {conta});
  if (!r) return Falha(r.error());
  if (r->empty()) return std::optional<Dono>{};
  return std::optional<Dono>{r->front()};
}

// The exact complement of Tomar's test: a lease ending at 5000 can be renewed at 5000 but not at
// 5001. The epoch does not change, so fences in use stay valid. An account absent from the result
// was not renewed.
Resultado<std::vector<Dono>> Banco::Renovar(const std::string& no, int64_t agora, int64_t ate) {
  std::lock_guard l(mu_);
  return donos("UPDATE donos SET ate = ? WHERE no = ? AND ate >= ? RETURNING conta, no, endereco, epoca, ate",
               {ate, no, agora});
}

Resultado<std::vector<Dono>> Banco::Donos(int64_t agora) {
  std::lock_guard l(mu_);
  return donos("SELECT conta, no, endereco, epoca, ate FROM donos WHERE ate >= ?", {agora});
}

// Leaves the list of live nodes first, and if that fails the accounts are not released. Setting
// `ate` to 0 lets the next Tomar succeed at once, and keeping the row lets the epoch go on from
// its last value.
Status Banco::Soltar(const std::string& no) {
  std::lock_guard l(mu_);
  if (auto s = rodar("UPDATE nos_cluster SET ate = 0 WHERE no = ?", {no}); !s) return s;
  return rodar("UPDATE donos SET ate = 0 WHERE no = ?", {no});
}

Status Banco::Anunciar(const std::string& no, const std::string& endereco, int64_t ate) {
  std::lock_guard l(mu_);
  return rodar(
      "INSERT INTO nos_cluster (no, endereco, ate) VALUES (?, ?, ?) ON CONFLICT (no) DO UPDATE SET "
      "endereco = excluded.endereco, ate = excluded.ate",
      {no, endereco, ate});
}

// The lease test on `donos` is in the join, not in WHERE, so a live node without valid accounts
// still appears. COUNT(d.conta) skips the null that the join leaves and gives 0 for it.
Resultado<std::vector<NoVivo>> Banco::NosVivos(int64_t agora) {
  std::lock_guard l(mu_);
  std::vector<NoVivo> v;
  auto s = rodar(
      "SELECT n.no, n.endereco, COUNT(d.conta) FROM nos_cluster n LEFT JOIN donos d ON d.no = n.no AND d.ate >= ? "
      "WHERE n.ate >= ? GROUP BY n.no, n.endereco ORDER BY n.no",
      {agora, agora}, [&](const Linha& st) { v.push_back(NoVivo{st.Texto(0), st.Texto(1), st.Inteiro(2)}); });
  if (!s) return Falha(s.error());
  return v;
}

// Only ends the leases. Deleting the rows instead would restart epochs at 1 and could make an old
// fence match again.
Status Banco::SoltarTodas() {
  std::lock_guard l(mu_);
  return rodar("UPDATE donos SET ate = 0", {});
}

Status Banco::Pingar() {
  std::lock_guard l(mu_);
  return rodar("SELECT 1", {});
}

}  // namespace kelvara::servidor
