/*
 * Turns the protocol records into compact JSON and back. To encode, ParaJson fills an ordered
 * object, so keys come out in the order they are assigned, and Compacto writes it as text;
 * CodificarEstado instead joins nodes that are already text. To decode, the text is parsed without
 * exceptions and DeJson reads it field by field through LerCampo, lerLista and lerReferencia. Key
 * names are written by hand in both directions, so a key changed in ParaJson has to change in the
 * matching DeJson too.
 */
#include "protocolo/protocolo.h"

#include <fmt/format.h>

#include "protocolo/json.h"

namespace kelvara::protocolo {

using base::Falha;
using base::Status;
using nlohmann::json;

namespace {

// For keys that may be missing: an empty text adds no key, while a direct assignment in ParaJson
// writes "".
void textoSeNaoVazio(Json& j, const char* chave, const std::string& v) {
  if (!v.empty()) j[chave] = v;
}

// Names the key and the expected kind but not the value received, so a password of the wrong type
// is not copied into the error.
Status tipoErrado(const char* chave, const char* esperado) {
  return Falha(fmt::format("json: campo \"{}\" com tipo errado (esperado {})", chave, esperado));
}

// Ponteiro para o valor da chave; nullptr quando ausente ou null.
const json* valor(const json& obj, const char* chave) {
  // ExigirObjeto lets null through; it ends here, and each field then reads as absent.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(chave);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Replaces what v held; absent or null gives an empty list, which is how the null from
// ListaParaJson comes back. Items are appended as they are read, so an error in the third leaves
// the first two in v.
template <class T>
Status lerLista(const json& obj, const char* chave, std::vector<T>& v) {
  v.clear();
  const json* j = valor(obj, chave);
  if (!j) return {};
  if (!j->is_array()) return tipoErrado(chave, "lista");
  v.reserve(j->size());
  for (const auto& item : *j) {
    T x{};
    // Chosen at compile time because DeJson has no overload for plain text. The branches treat
    // null differently: [null] is an error in a list of texts, but gives one zeroed record in a
    // list of records.
    if constexpr (std::is_same_v<T, std::string>) {
      if (!item.is_string()) return tipoErrado(chave, "lista de textos");
      x = item.get<std::string>();
    } else {
      if (auto s = DeJson(item, x); !s) return s;
    }
    v.push_back(std::move(x));
  }
  return {};
}

// Keeps presence apart from content: absent or null leaves v empty, while {} gives a record of
// zero values. v is filled only once the whole record has been read.
template <class T>
Status lerReferencia(const json& obj, const char* chave, std::optional<T>& v) {
  v.reset();
  const json* j = valor(obj, chave);
  if (!j) return {};
  T x{};
  if (auto s = DeJson(*j, x); !s) return s;
  v = std::move(x);
  return {};
}

// The record is built in a local, so an error part of the way through discards it and the caller
// gets either a full record or a failure.
template <class T>
base::Resultado<T> decodificar(std::string_view texto) {
  // The false makes a syntax error come back as a discarded value instead of an exception. The
  // text null does parse, and decodes to a zeroed record.
  json j = json::parse(texto, nullptr, false);
  if (j.is_discarded()) return Falha("json inválido");
  T v{};
  if (auto s = DeJson(j, v); !s) return Falha(s.error());
  return v;
}

}  // namespace

Status ExigirObjeto(const json& j, const char* nome) {
  if (j.is_null() || j.is_object()) return {};
  return Falha(fmt::format("json: {} deveria ser um objeto", nome));
}

Status LerCampo(const json& obj, const char* chave, std::string& v) {
  // Cleared first, so a reused v keeps nothing from an earlier read when the key is absent.
  v.clear();
  const json* j = valor(obj, chave);
  if (!j) return {};
  if (!j->is_string()) return tipoErrado(chave, "texto");
  v = j->get<std::string>();
  return {};
}

Status LerCampo(const json& obj, const char* chave, bool& v) {
  v = false;
  const json* j = valor(obj, chave);
  if (!j) return {};
  if (!j->is_boolean()) return tipoErrado(chave, "verdadeiro ou falso");
  v = j->get<bool>();
  return {};
}

Status LerCampo(const json& obj, const char* chave, int64_t& v) {
  v = 0;
  const json* j = valor(obj, chave);
  if (!j) return {};
  // The parser stores non-negative integers as unsigned, so 5 takes this branch. The range check
  // has to come before the cast, or 9223372036854775808 would turn negative.
  if (j->is_number_unsigned()) {
    auto u = j->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return tipoErrado(chave, "número inteiro");
    v = static_cast<int64_t>(u);
    return {};
  }
  // From parsed text only negative integers are left to accept here; 1.0 is a floating-point value
  // and is refused.
  if (!j->is_number_integer()) return tipoErrado(chave, "número inteiro");
  v = j->get<int64_t>();
  return {};
}

// Reads 64 bits and then narrows, so 2147483648 is refused rather than wrapped. On error v keeps
// its earlier value.
Status LerCampo(const json& obj, const char* chave, int& v) {
  int64_t x = 0;
  if (auto s = LerCampo(obj, chave, x); !s) return s;
  if (x < INT32_MIN || x > INT32_MAX) return tipoErrado(chave, "número inteiro de 32 bits");
  v = static_cast<int>(x);
  return {};
}

Status LerCampo(const json& obj, const char* chave, base::Tempo& v) {
  v = base::Tempo{};
  std::string t;
  if (auto s = LerCampo(obj, chave, t); !s) return s;
  // t is empty both for a missing key and for "", so valor tells them apart: the first gives the
  // zero time, the second goes on to LerRFC3339.
  if (t.empty() && !valor(obj, chave)) return {};
  auto r = base::LerRFC3339(t);
  if (!r) return Falha(fmt::format("json: campo \"{}\": {}", chave, r.error().Texto()));
  v = *r;
  return {};
}

Json ParaJson(const InfoConta& v) {
  Json j = Json::object();
  j["email"] = v.Email;
  j["codigo_cliente"] = v.CodigoCliente;
  return j;
}

Json ParaJson(const Ola& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["nome"] = v.Nome;
  j["papel"] = v.Papel;
  j["modo"] = v.Modo;
  j["credencial"] = v.Credencial;
  j["versao"] = v.Versao;
  return j;
}

Json ParaJson(const Dispositivo& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["nome"] = v.Nome;
  j["descricao"] = v.Descricao;
  j["classe"] = v.Classe;
  j["vid"] = v.VID;
  j["pid"] = v.PID;
  j["driver"] = v.Driver;
  j["bloqueado"] = v.Bloqueado;
  textoSeNaoVazio(j, "firmware", v.Firmware);
  textoSeNaoVazio(j, "em_uso_por", v.EmUsoPor);
  textoSeNaoVazio(j, "em_uso_por_nome", v.EmUsoPorNome);
  textoSeNaoVazio(j, "recomendacao", v.Recomendacao);
  return j;
}

Json ListaParaJson(const std::vector<Dispositivo>& v) {
  if (v.empty()) return nullptr;
  Json j = Json::array();
  for (const auto& d : v) j.push_back(ParaJson(d));
  return j;
}

Json ListaParaJson(const std::vector<No>& v) {
  if (v.empty()) return nullptr;
  Json j = Json::array();
  for (const auto& n : v) j.push_back(ParaJson(n));
  return j;
}

Json ParaJson(const No& v) {
  Json j = Json::object();
  textoSeNaoVazio(j, "conta", v.Conta);
  j["id"] = v.ID;
  j["nome"] = v.Nome;
  j["papel"] = v.Papel;
  j["modo"] = v.Modo;
  j["online"] = v.Online;
  j["ultimo_contato"] = base::RFC3339(v.UltimoContato);
  // Written even for a node without devices, as null; in Mensagem the same key is left out when
  // the list is empty.
  j["dispositivos"] = ListaParaJson(v.Dispositivos);
  return j;
}

Json ParaJson(const Mensagem& v) {
  Json j = Json::object();
  j["tipo"] = v.Tipo;
  if (v.Ola) j["ola"] = ParaJson(*v.Ola);
  // The test keeps the key out altogether, where ListaParaJson alone would write null.
  if (!v.Dispositivos.empty()) j["dispositivos"] = ListaParaJson(v.Dispositivos);
  if (!v.Nos.empty()) j["nos"] = ListaParaJson(v.Nos);
  textoSeNaoVazio(j, "no", v.No);
  textoSeNaoVazio(j, "dispositivo", v.Dispositivo);
  textoSeNaoVazio(j, "tecnico", v.Tecnico);
  textoSeNaoVazio(j, "texto", v.Texto);
  textoSeNaoVazio(j, "codigo", v.Codigo);
  textoSeNaoVazio(j, "sessao", v.Sessao);
  // Zero stands for no channel: the key is left out and LerCampo gives 0 back.
  if (v.Canal != 0) j["canal"] = v.Canal;
  if (v.Conta) j["conta"] = ParaJson(*v.Conta);
  textoSeNaoVazio(j, "token", v.Token);
  if (!v.Sessoes.empty()) j["sessoes"] = v.Sessoes;
  return j;
}

Json ParaJson(const PedidoLogin& v) {
  Json j = Json::object();
  j["email"] = v.Email;
  j["senha"] = v.Senha;
  textoSeNaoVazio(j, "chave_cadastro", v.ChaveCadastro);
  return j;
}

Json ParaJson(const RespostaLogin& v) {
  Json j = Json::object();
  textoSeNaoVazio(j, "token", v.Token);
  // Present in each reply, with empty texts inside when the account was not filled in.
  j["conta"] = ParaJson(v.Conta);
  textoSeNaoVazio(j, "erro", v.Erro);
  return j;
}

// Cada DeJson lê os campos na ordem do registro e para no primeiro erro.
#define LER(chave, campo) \
  if (auto s = LerCampo(j, chave, v.campo); !s) return s

// LER needs the parameters to be called j and v and returns from the function that uses it, so
// fields after a failed one keep what v already held.
Status DeJson(const json& j, InfoConta& v) {
  if (auto s = ExigirObjeto(j, "conta"); !s) return s;
  LER("email", Email);
  LER("codigo_cliente", CodigoCliente);
  return {};
}

Status DeJson(const json& j, Ola& v) {
  if (auto s = ExigirObjeto(j, "ola"); !s) return s;
  LER("id", ID);
  LER("nome", Nome);
  LER("papel", Papel);
  LER("modo", Modo);
  LER("credencial", Credencial);
  LER("versao", Versao);
  return {};
}

Status DeJson(const json& j, Dispositivo& v) {
  if (auto s = ExigirObjeto(j, "dispositivo"); !s) return s;
  LER("id", ID);
  LER("nome", Nome);
  LER("descricao", Descricao);
  LER("classe", Classe);
  LER("vid", VID);
  LER("pid", PID);
  LER("driver", Driver);
  LER("bloqueado", Bloqueado);
  LER("firmware", Firmware);
  LER("em_uso_por", EmUsoPor);
  LER("em_uso_por_nome", EmUsoPorNome);
  LER("recomendacao", Recomendacao);
  return {};
}

Status DeJson(const json& j, No& v) {
  if (auto s = ExigirObjeto(j, "no"); !s) return s;
  LER("conta", Conta);
  LER("id", ID);
  LER("nome", Nome);
  LER("papel", Papel);
  LER("modo", Modo);
  LER("online", Online);
  LER("ultimo_contato", UltimoContato);
  // The list comes last, so its status serves as the result of the whole record.
  return lerLista(j, "dispositivos", v.Dispositivos);
}

Status DeJson(const json& j, Mensagem& v) {
  if (auto s = ExigirObjeto(j, "mensagem"); !s) return s;
  LER("tipo", Tipo);
  if (auto s = lerReferencia(j, "ola", v.Ola); !s) return s;
  if (auto s = lerLista(j, "dispositivos", v.Dispositivos); !s) return s;
  if (auto s = lerLista(j, "nos", v.Nos); !s) return s;
  LER("no", No);
  LER("dispositivo", Dispositivo);
  LER("tecnico", Tecnico);
  LER("texto", Texto);
  LER("codigo", Codigo);
  LER("sessao", Sessao);
  LER("canal", Canal);
  if (auto s = lerReferencia(j, "conta", v.Conta); !s) return s;
  LER("token", Token);
  return lerLista(j, "sessoes", v.Sessoes);
}

Status DeJson(const json& j, PedidoLogin& v) {
  if (auto s = ExigirObjeto(j, "pedido"); !s) return s;
  LER("email", Email);
  LER("senha", Senha);
  LER("chave_cadastro", ChaveCadastro);
  return {};
}

Status DeJson(const json& j, RespostaLogin& v) {
  if (auto s = ExigirObjeto(j, "resposta"); !s) return s;
  LER("token", Token);
  // Conta is not optional here: when the key is absent or null, v.Conta stays as the caller passed
  // it, which is zeroed when the call comes from decodificar.
  if (const json* c = valor(j, "conta")) {
    if (auto s = DeJson(*c, v.Conta); !s) return s;
  }
  LER("erro", Erro);
  return {};
}

#undef LER

// UTF-8 inválido (nomes vindos do sistema) vira U+FFFD em vez de exceção.
std::string Compacto(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Codificar(const Mensagem& m) { return Compacto(ParaJson(m)); }
std::string Codificar(const PedidoLogin& p) { return Compacto(ParaJson(p)); }
std::string Codificar(const RespostaLogin& r) { return Compacto(ParaJson(r)); }
std::string Codificar(const No& n) { return Compacto(ParaJson(n)); }
std::string Codificar(const Dispositivo& d) { return Compacto(ParaJson(d)); }

// The pieces are pasted without being parsed, so each has to be one complete JSON value for the
// result to be valid.
std::string CodificarEstado(std::span<const std::string_view> nos) {
  // Como ParaJson(Mensagem): "tipo" primeiro, "nos" só quando há algum.
  if (nos.empty()) return R"({"tipo":"estado"})";
  // 32 covers the fixed text, 24 characters before the nodes and 2 after; the extra one per node
  // covers its comma, so the appends fit the reserved space.
  size_t n = 32;
  for (auto j : nos) n += j.size() + 1;
  std::string r;
  r.reserve(n);
  r += R"({"tipo":"estado","nos":[)";
  for (size_t i = 0; i < nos.size(); i++) {
    if (i) r += ',';
    r += nos[i];
  }
  r += "]}";
  return r;
}

// The record owns copies of its texts, so t needs to live only until the call returns.
base::Resultado<Mensagem> DecodificarMensagem(std::string_view t) { return decodificar<Mensagem>(t); }
base::Resultado<PedidoLogin> DecodificarPedidoLogin(std::string_view t) { return decodificar<PedidoLogin>(t); }
base::Resultado<RespostaLogin> DecodificarRespostaLogin(std::string_view t) {
  return decodificar<RespostaLogin>(t);
}

}  // namespace kelvara::protocolo
