/*
 * Loads and saves a configuration as a JSON file, holding the credential plain in memory and
 * protected on disk. Loading decodes the file, fills in a missing id or name and writes the result
 * straight back. The setters change memory first and then save the whole object, all under mu.
 * Saving encodes everything, writes a temporary file beside the target and renames it over the old
 * one.
 */
#include "agente/config.h"

#ifdef _WIN32
#include <windows.h>
#include <fstream>
#include <sstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/aleatorio.h"
#include "base/log.h"
#include "plataforma/protecao.h"
#include "plataforma/sistema.h"
#include "protocolo/json.h"

namespace kelvara::agente {

using base::Falha;
using base::Status;
namespace fs = std::filesystem;

namespace {

// A bare file name has no parent, so "cliente.json" gives "." while "a/b.json" gives "a".
std::string pastaDe(const std::string& arquivo) {
  fs::path p = fs::path(arquivo).parent_path();
  return p.empty() ? "." : p.string();
}

std::string erroSistema(const std::string& oque, const std::string& caminho, int e) {
  return oque + " " + caminho + ": " + std::strerror(e);
}

// Needs c.arquivo set beforehand, because the error texts and the credential's folder come from
// it. A failure can leave c half filled, so the caller must drop it.
Status decodificar(const std::string& texto, Config& c) {
  auto j = nlohmann::json::parse(texto, nullptr, false);
  if (j.is_discarded()) return Falha("configuração " + c.arquivo + ": json inválido");
  if (auto s = protocolo::ExigirObjeto(j, "configuração"); !s) return s;
  std::string credencial;
  // The credential goes into a local first, since the file may hold it either protected or plain.
  for (auto [chave, campo] : {std::pair{"id", &c.ID}, {"nome", &c.Nome}, {"servidor", &c.Servidor},
                              {"credencial", &credencial}, {"email", &c.Email}, {"papel", &c.Papel},
                              {"modo", &c.Modo}}) {
    if (auto s = protocolo::LerCampo(j, chave, *campo); !s) return s;
  }
  c.Bloqueios.clear();
  if (j.is_object() && j.contains("bloqueios") && !j["bloqueios"].is_null()) {
    const auto& b = j["bloqueios"];
    if (!b.is_object()) return Falha("json: campo \"bloqueios\" com tipo errado (esperado objeto)");
    for (const auto& [id, v] : b.items()) {
      // A number is refused, not converted: {"x": 1} fails the whole load.
      if (!v.is_boolean()) return Falha("json: bloqueio de " + id + " com tipo errado");
      c.Bloqueios[id] = v.get<bool>();
    }
  }
  if (plataforma::Protegido(credencial)) {
    auto plano = plataforma::Desproteger(credencial, pastaDe(c.arquivo));
    if (plano) {
      c.Credencial = *plano;
    } else {
      // Arquivo copiado de outro usuário ou PC: vale como sem credencial.
      base::Logf("configuração: credencial guardada não pôde ser lida ({}); será pedida de novo",
                 plano.error().Texto());
      c.Credencial.clear();
    }
  } else {
    c.Credencial = credencial;
  }
  return {};
}

base::Resultado<std::string> codificar(const Config& c) {
  protocolo::Json j = protocolo::Json::object();
  j["id"] = c.ID;
  j["nome"] = c.Nome;
  j["servidor"] = c.Servidor;
  if (c.Credencial.empty()) {
    j["credencial"] = "";
  } else {
    auto prot = plataforma::Proteger(c.Credencial, pastaDe(c.arquivo));
    if (!prot) return Falha(prot.error());
    j["credencial"] = *prot;
  }
  if (!c.Email.empty()) j["email"] = c.Email;
  j["papel"] = c.Papel;
  j["modo"] = c.Modo;
  // Created up front so that an empty map is written as {} instead of leaving the key out.
  j["bloqueios"] = protocolo::Json::object();
  for (const auto& [id, v] : c.Bloqueios) j["bloqueios"][id] = v;
  // Invalid UTF-8 is replaced here; with the default handler dump would throw.
  return j.dump(2, ' ', false, protocolo::Json::error_handler_t::replace);
}

#ifdef _WIN32
// Caminhos são UTF-8; no Windows viram nomes largos.
fs::path caminhoLargo(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::optional<std::string> lerArquivo(const std::string& caminho) {
  std::ifstream f(caminhoLargo(caminho), std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}
#else
// An empty file gives an empty string, not nullopt, so it later fails as invalid JSON instead of
// counting as a first start.
std::optional<std::string> lerArquivo(const std::string& caminho) {
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string texto;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    texto.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return texto;
}
#endif

}  // namespace

std::string PastaDoUsuario() {
  std::string base = plataforma::PastaConfigUsuario();
  return (fs::path(base.empty() ? "." : base) / "Kelvara").string();
}

// The caller must hold mu. Encoding comes before the temporary file is opened, and the target is
// only touched by the final rename, so an earlier failure leaves the previous file as it was.
Status Config::salvar() {
  std::string pasta = pastaDe(arquivo);
  if (auto s = plataforma::CriarPastas(pasta, 0700); !s) return s;
  auto texto = codificar(*this);
  if (!texto) return Falha(texto.error());
  std::string tmp = arquivo + ".tmp";
#ifdef _WIN32
  // A pasta do perfil já é só do usuário; a credencial vai protegida pela DPAPI.
  {
    std::ofstream f(caminhoLargo(tmp), std::ios::binary | std::ios::trunc);
    if (!f) return Falha(erroSistema("criar", tmp, errno));
    f.write(texto->data(), static_cast<std::streamsize>(texto->size()));
    f.close();
    if (!f) return Falha(erroSistema("gravar", tmp, errno));
  }
  // rename do C falha quando o destino existe; MoveFileEx troca o arquivo inteiro.
  if (!MoveFileExW(caminhoLargo(tmp).c_str(), caminhoLargo(arquivo).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Falha("renomear para " + arquivo + ": erro " + std::to_string(GetLastError()));
  return {};
#else
  // The mode given to open counts only when the file is created; fchmod also covers a .tmp left by
  // an earlier failed save.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Falha(erroSistema("criar", tmp, errno));
  ::fchmod(fd, 0600);
  size_t feito = 0;
  while (feito < texto->size()) {
    // write may take only part of the data: if 300 of 500 bytes go out, the next round starts at
    // offset 300 with 200 left.
    ssize_t n = ::write(fd, texto->data() + feito, texto->size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Falha(erroSistema("gravar", tmp, e));
    }
    feito += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Falha(erroSistema("gravar", tmp, errno));
  if (::rename(tmp.c_str(), arquivo.c_str()) != 0) return Falha(erroSistema("renomear para", arquivo, errno));
  return {};
#endif
}

// mu is not recursive, so code that already holds it must call salvar instead.
Status Config::Salvar() {
  std::lock_guard l(mu);
  return salvar();
}

// One lock covers the three copies, so they all belong to the same moment.
Config::Atuais Config::Atual() const {
  std::lock_guard l(mu);
  return {Servidor, Credencial, Nome};
}

// The new name stays in memory even when saving fails; nothing is rolled back.
Status Config::Renomear(const std::string& nome) {
  std::lock_guard l(mu);
  Nome = nome;
  return salvar();
}

Status Config::definirBloqueio(const std::string& dispositivo, bool bloqueado) {
  std::lock_guard l(mu);
  Bloqueios[dispositivo] = bloqueado;
  return salvar();
}

std::pair<bool, bool> Config::bloqueio(const std::string& dispositivo) const {
  std::lock_guard l(mu);
  auto it = Bloqueios.find(dispositivo);
  if (it == Bloqueios.end()) return {false, false};
  return {it->second, true};
}

base::Resultado<std::shared_ptr<Config>> CarregarConfig(const std::string& arquivo) {
  auto c = std::make_shared<Config>();
  c->arquivo = arquivo;
  // Arquivo que não pode ser lido (em geral, ainda não existe) vale como primeiro início.
  if (auto lido = lerArquivo(arquivo)) {
    std::string texto = std::move(*lido);
    // A file holding just the three mark bytes becomes empty text and is then refused as invalid
    // JSON.
    if (texto.size() > 2 && texto.starts_with("\xEF\xBB\xBF")) texto.erase(0, 3);
    if (auto s = decodificar(texto, *c); !s) return Falha(s.error());
  }
  if (c->ID.empty()) {
    auto id = base::HexAleatorio(16);
    if (!id) return Falha(id.error());
    c->ID = *id;
  }
  if (c->Nome.empty()) c->Nome = plataforma::NomeDoComputador();
  // Saving on each load turns a plain credential from the file into its protected form; it also
  // means that a failed write fails the load.
  if (auto s = c->Salvar(); !s) return Falha(s.error());
  return c;
}

}  // namespace kelvara::agente
