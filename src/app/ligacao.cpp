// Os métodos do App como a página os chama: nome e argumentos em JSON, resposta em JSON.
#include <map>

#include "app/app.h"
#include "protocolo/json.h"

namespace kelvara::app {
namespace {

using protocolo::Json;

// Texto JSON de um texto.
std::string txt(const std::string& s) { return Json(s).dump(); }

// One entry of the dispatch table: the shape the JSON arguments must have, and the call that turns
// them into a JSON reply.
struct Metodo {
  // Length of the JSON array, the trailing boolean included. ChamarMetodo checks it before calling
  // f, which is why the lambdas can index v without a bounds test.
  size_t nArgs;
  bool ultimoBool;  // Bloquear(dispositivo, bloquear)
  // The vector holds the string arguments in order. The bool stays false unless ultimoBool is set,
  // and then it is not in the vector, which is one shorter than nArgs.
  std::function<std::string(App&, const std::vector<std::string>&, bool)> f;
};

const std::map<std::string, Metodo, std::less<>>& metodos() {
  using V = const std::vector<std::string>&;
  // Built on the first call and kept until the program ends, so references and iterators into it
  // stay valid. Keys are the exact, case-sensitive names the page sends. Methods that return
  // nothing answer "null", so the page still receives valid JSON.
  static const std::map<std::string, Metodo, std::less<>> m = {
      {"Modo", {0, false, [](App& a, V, bool) { return txt(a.Modo()); }}},
      {"Estado", {0, false, [](App& a, V, bool) { return agente::CodificarEstado(a.Estado()); }}},
      {"Atualizacao", {0, false, [](App& a, V, bool) { return CodificarAtualizacao(a.Atualizacao()); }}},
      {"AtualizarAgora", {0, false, [](App& a, V, bool) { return txt(a.AtualizarAgora()); }}},
      {"Entrar", {3, false, [](App& a, V v, bool) { return txt(a.Entrar(v[0], v[1], v[2])); }}},
      {"CriarConta", {4, false, [](App& a, V v, bool) { return txt(a.CriarConta(v[0], v[1], v[2], v[3])); }}},
      {"Sair", {0, false, [](App& a, V, bool) { a.Sair(); return std::string("null"); }}},
      {"NovoCodigo", {0, false, [](App& a, V, bool) { return txt(a.NovoCodigo()); }}},
      {"ServidorAtual", {0, false, [](App& a, V, bool) { return txt(a.ServidorAtual()); }}},
      {"DefinirCodigo", {1, false, [](App& a, V v, bool) { return txt(a.DefinirCodigo(v[0])); }}},
      {"EncerrarAtendimento", {0, false, [](App& a, V, bool) { a.EncerrarAtendimento(); return std::string("null"); }}},
      {"EncerrarCliente", {1, false, [](App& a, V v, bool) { return txt(a.EncerrarCliente(v[0])); }}},
      {"Conectar", {2, false, [](App& a, V v, bool) { return txt(a.Conectar(v[0], v[1])); }}},
      {"Desconectar", {2, false, [](App& a, V v, bool) { return txt(a.Desconectar(v[0], v[1])); }}},
      {"Bloquear", {2, true, [](App& a, V v, bool b) { return txt(a.Bloquear(v[0], b)); }}},
      {"Esquecer", {1, false, [](App& a, V v, bool) { return txt(a.Esquecer(v[0])); }}},
      {"NomeDoPC", {0, false, [](App& a, V, bool) { return txt(a.NomeDoPC()); }}},
      {"RenomearPC", {1, false, [](App& a, V v, bool) { return txt(a.RenomearPC(v[0])); }}},
  };
  return m;
}

}  // namespace

// Failures returned here concern the call itself: unknown name, wrong count or wrong type.
// Whatever text the App method returns, even one describing a problem, travels as a successful
// JSON reply.
base::Resultado<std::string> ChamarMetodo(App& a, const std::string& metodo, const std::string& args) {
  auto it = metodos().find(metodo);
  if (it == metodos().end()) return base::Falha("método desconhecido: " + metodo);
  const auto& m = it->second;
  // With exceptions turned off, malformed JSON yields a discarded value. That is not an array, so
  // it ends in the same argument count error below.
  auto j = Json::parse(args, nullptr, false);
  if (!j.is_array() || j.size() != m.nArgs)
    return base::Falha(metodo + ": esperava " + std::to_string(m.nArgs) + " argumentos");
  std::vector<std::string> v;
  bool b = false;
  for (size_t i = 0; i < j.size(); i++) {
    // For Bloquear with ["x", true], index 0 goes to v[0] and index 1, the last, goes to b. No
    // conversion is attempted: the text "true" in that place is refused.
    if (m.ultimoBool && i + 1 == j.size()) {
      if (!j[i].is_boolean()) return base::Falha(metodo + ": argumento de tipo errado");
      b = j[i].get<bool>();
    } else {
      if (!j[i].is_string()) return base::Falha(metodo + ": argumento de tipo errado");
      v.push_back(j[i].get<std::string>());
    }
  }
  return m.f(a, v, b);
}

}  // namespace kelvara::app
