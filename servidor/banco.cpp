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

namespace {

std::string agora() { return base::RFC3339(base::Tempo::Agora()); }

}  // namespace

bool Banco::EhPostgres(const std::string& destino) {
  return destino.starts_with("postgresql://") || destino.starts_with("postgres://");
}

Resultado<std::unique_ptr<Banco>> Banco::Abrir(const std::string& destino) {
  return EhPostgres(destino) ? AbrirPostgres(destino) : AbrirSqlite(destino);
}

Status Banco::rodar(const char* sql, const std::vector<Valor>& params, const AoLer& linha) {
  auto inicio = std::chrono::steady_clock::now();
  auto s = Executar(sql, params, linha);
  comandos_.fetch_add(1, std::memory_order_relaxed);
  nanos_.fetch_add(static_cast<uint64_t>((std::chrono::steady_clock::now() - inicio).count()), std::memory_order_relaxed);
  return s;
}

Resultado<std::optional<Conta>> Banco::conta(const char* sql, const std::vector<Valor>& params) {
  std::optional<Conta> c;
  auto s = rodar(sql, params, [&](const Linha& l) { c = Conta{l.Inteiro(0), l.Texto(1), l.Texto(2), l.Texto(3)}; });
  if (!s) return Falha(s.error());
  return c;
}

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

Status Banco::TrocarCodigo(int64_t conta, const std::string& codigo) {
  std::lock_guard l(mu_);
  return rodar("UPDATE contas SET codigo = ?, codigo_hash = ? WHERE id = ?", {codigo, Resumo(codigo), conta});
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

Status Banco::ApagarLogin(const std::string& resumo) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM logins WHERE hash = ?", {resumo});
}

namespace {
constexpr const char* sqlCliente = "INSERT INTO clientes (hash, conta, no, codigo_hash, criado) VALUES (?, ?, ?, ?, ?)";
constexpr const char* sqlNo =
    "INSERT INTO nos (conta, id, nome, papel, modo, versao, ultimo_contato, dispositivos) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (conta, id) DO UPDATE SET nome = excluded.nome, papel = excluded.papel, modo = excluded.modo, "
    "versao = excluded.versao, ultimo_contato = excluded.ultimo_contato, dispositivos = excluded.dispositivos";
}  // namespace

std::vector<Banco::Valor> Banco::paramsCliente(const std::string& resumo, const TokenCliente& t) {
  return {resumo, t.conta, t.no, t.codigoHash, agora()};
}

std::vector<Banco::Valor> Banco::paramsNo(int64_t conta, const NoGuardado& n) {
  return {conta, n.no.ID, n.no.Nome, n.no.Papel, n.no.Modo, int64_t{n.versao}, base::RFC3339(n.no.UltimoContato),
          protocolo::Compacto(protocolo::ListaParaJson(n.no.Dispositivos))};
}

Status Banco::guardarCliente(const std::string& resumo, const TokenCliente& t) {
  return rodar(sqlCliente, paramsCliente(resumo, t));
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

Status Banco::RevogarClientesDoNo(int64_t conta, const std::string& no) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM clientes WHERE conta = ? AND no = ?", {conta, no});
}

Resultado<std::vector<std::string>> Banco::RevogarClientesDoCodigo(int64_t conta, const std::string& codigoHash) {
  std::lock_guard l(mu_);
  std::vector<std::string> nos;
  std::set<std::string> vistos;
  auto s = rodar("DELETE FROM clientes WHERE conta = ? AND codigo_hash = ? RETURNING no", {conta, codigoHash},
                 [&](const Linha& st) {
                   if (auto no = st.Texto(0); vistos.insert(no).second) nos.push_back(std::move(no));
                 });
  if (!s) return Falha(s.error());
  return nos;
}

Status Banco::GuardarNo(int64_t conta, const NoGuardado& n) {
  std::lock_guard l(mu_);
  return guardarNo(conta, n);
}

Status Banco::GuardarClienteENo(const std::string& resumo, const TokenCliente& t, const NoGuardado& n) {
  std::lock_guard l(mu_);
  if (EscritaComposta()) {
    // Um comando só (uma ida e volta ao banco, uma transação): o token entra por um WITH.
    static const std::string sql = std::string("WITH c AS (") + sqlCliente + ") " + sqlNo;
    auto params = paramsCliente(resumo, t);
    for (auto& p : paramsNo(t.conta, n)) params.push_back(std::move(p));
    return rodar(sql.c_str(), params);
  }
  if (auto s = rodar("BEGIN", {}); !s) return s;
  auto s = guardarCliente(resumo, t);
  if (s) s = guardarNo(t.conta, n);
  if (s) s = rodar("COMMIT", {});
  if (!s) (void)rodar("ROLLBACK", {});
  return s;
}

Status Banco::guardarNo(int64_t conta, const NoGuardado& n) { return rodar(sqlNo, paramsNo(conta, n)); }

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
        if (auto t = base::LerRFC3339(st.Texto(5))) n.no.UltimoContato = *t;
        // A lista foi gravada por este servidor; uma ilegível vira vazia em vez de derrubar a conta.
        auto j = nlohmann::json::parse(st.Texto(6), nullptr, false);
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
  std::lock_guard l(mu_);
  return rodar("DELETE FROM nos WHERE conta = ? AND id = ?", {conta, no});
}

Status Banco::GuardarDiagnostico(const Diagnostico& d, int manter) {
  std::lock_guard l(mu_);
  auto s = rodar(
      "INSERT INTO diagnosticos (conta, no, papel, endereco, recebido, corpo) VALUES (?, ?, ?, ?, ?, ?)",
      {d.conta, d.no, d.papel, d.endereco, base::RFC3339(d.recebido), Bytes{d.corpo}});
  if (!s) return s;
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

Status Banco::GuardarSessao(const SessaoGuardada& s) {
  std::lock_guard l(mu_);
  return rodar("INSERT INTO sessoes (id, conta, tecnico, cliente, dispositivo, criada) VALUES (?, ?, ?, ?, ?, ?)",
                         {s.id, s.conta, s.tecnico, s.cliente, s.dispositivo, agora()});
}

Status Banco::GuardarCanal(const std::string& sessao, int64_t canal) {
  std::lock_guard l(mu_);
  // A sessão pode ter acabado entre o túnel entrar e este registro: aí nada é gravado.
  return rodar(
      "INSERT INTO sessao_canais (sessao, canal) SELECT id, CAST(? AS BIGINT) FROM sessoes WHERE id = ? "
      "ON CONFLICT DO NOTHING",
      {canal, sessao});
}

Status Banco::ApagarSessao(const std::string& id) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM sessoes WHERE id = ?", {id});
}

Status Banco::ApagarSessoes() {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM sessoes", {});
}

Resultado<std::vector<SessaoGuardada>> Banco::Sessoes() {
  std::lock_guard l(mu_);
  std::vector<SessaoGuardada> v;
  auto s = rodar("SELECT id, conta, tecnico, cliente, dispositivo FROM sessoes ORDER BY rowid", {},
                           [&](const Linha& st) {
                             v.push_back(SessaoGuardada{st.Texto(0), st.Inteiro(1),
                                                        st.Texto(2), st.Texto(3), st.Texto(4), {}});
                           });
  if (!s) return Falha(s.error());
  for (auto& se : v) {
    s = rodar("SELECT canal FROM sessao_canais WHERE sessao = ? ORDER BY canal", {se.id},
                        [&](const Linha& st) { se.canais.push_back(st.Inteiro(0)); });
    if (!s) return Falha(s.error());
  }
  return v;
}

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

Status Banco::PodarFalhas(int64_t ate) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM falhas WHERE quando <= ?", {ate});
}

LatenciaBanco Banco::Latencia() const {
  return {comandos_.load(std::memory_order_relaxed), static_cast<double>(nanos_.load(std::memory_order_relaxed)) / 1e9};
}

Status Banco::MarcarVivo(base::Tempo t) {
  std::lock_guard l(mu_);
  return rodar(
      "INSERT INTO servidor (chave, valor) VALUES ('visto', ?) ON CONFLICT (chave) DO UPDATE SET valor = excluded.valor",
      {base::RFC3339(t)});
}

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

Resultado<Lider> Banco::Liderar(const std::string& no, const std::string& endereco, int64_t agora, int64_t ate) {
  std::lock_guard l(mu_);
  // Um comando só: dois nós tentando juntos não tomam os dois.
  auto s = rodar(
      "INSERT INTO lider (id, no, endereco, ate) VALUES (1, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET no = excluded.no, "
      "endereco = excluded.endereco, ate = excluded.ate WHERE lider.no = excluded.no OR lider.ate < ?",
      {no, endereco, ate, agora});
  if (!s) return Falha(s.error());
  Lider r;
  s = rodar("SELECT no, endereco, ate FROM lider WHERE id = 1", {}, [&](const Linha& st) {
    r.no = st.Texto(0);
    r.endereco = st.Texto(1);
    r.ate = st.Inteiro(2);
  });
  if (!s) return Falha(s.error());
  return r;
}

Status Banco::SoltarLideranca(const std::string& no) {
  std::lock_guard l(mu_);
  return rodar("DELETE FROM lider WHERE id = 1 AND no = ?", {no});
}

}  // namespace kelvara::servidor
