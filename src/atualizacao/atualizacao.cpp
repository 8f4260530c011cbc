/*
 * Finds, checks, downloads and installs a signed update. Procurar fetches the manifest, has Abrir
 * verify its signature before parsing the content, and yields a Disponivel if this program has a
 * newer version. Baixar then writes the file beside the executable while hashing it, and returns
 * its path once size and SHA-256 match the manifest. Trocar takes that path and swaps the files by
 * renaming, leaving the previous executable for LimparAntigo to delete later. Nothing is shared
 * between these steps except the values passed along and the ".novo" and ".antigo" files on disk.
 */
#include "atualizacao/atualizacao.h"

#include <boost/beast/http/status.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agente/clientehttp.h"
#include "base/base64.h"
#include "plataforma/processo.h"
#include "protocolo/json.h"

namespace kelvara::atualizacao {

using base::Falha;
using base::Resultado;
using base::Status;
namespace fs = std::filesystem;

namespace {

// Returns a view into the same memory, so the source text must outlive it. For " 1.2.3\n", ini is
// 1 and the last visible character is at 5, giving a length of 5.
std::string_view aparar(std::string_view s) {
  const char* brancos = " \t\n\r\f\v";
  auto ini = s.find_first_not_of(brancos);
  if (ini == std::string_view::npos) return {};
  return s.substr(ini, s.find_last_not_of(brancos) - ini + 1);
}

int digitoHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty text gives an empty vector, not a failure, so callers must check the length themselves.
// "a1" becomes 10 << 4 | 1 = 161.
std::optional<std::vector<uint8_t>> deHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> b;
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = digitoHex(s[i]), c = digitoHex(s[i + 1]);
    if (a < 0 || c < 0) return std::nullopt;
    b.push_back(static_cast<uint8_t>(a << 4 | c));
  }
  return b;
}

// Writes lowercase digits, high half of the byte first: 161 gives "a1".
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) {
    s += "0123456789abcdef"[x >> 4];
    s += "0123456789abcdef"[x & 15];
  }
  return s;
}

// Lets the manifest write its SHA-256 in either case. The casts matter because tolower is
// undefined for negative char values.
bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Wrong key or signature lengths are refused before OpenSSL sees them. Ed25519 does its own
// hashing, so the digest argument is null and the whole message goes in one call. EVP_DigestVerify
// can also return negative values on error, hence the comparison with 1.
bool verificarEd25519(std::span<const uint8_t> chave, std::span<const uint8_t> assinatura, std::string_view msg) {
  if (chave.size() != 32 || assinatura.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, chave.data(), chave.size()), EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), assinatura.data(), assinatura.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Stops at the first bad field and may leave the record half filled; LerManifesto discards it in
// that case.
Status lerArquivo(const nlohmann::json& j, Arquivo& a) {
  if (auto s = protocolo::ExigirObjeto(j, "arquivo"); !s) return s;
  if (auto s = protocolo::LerCampo(j, "nome", a.Nome); !s) return s;
  if (auto s = protocolo::LerCampo(j, "sha256", a.SHA256); !s) return s;
  return protocolo::LerCampo(j, "tamanho", a.Tamanho);
}

// Erro que só interrompe a leitura do corpo; quem o provoca sabe o porquê.
constexpr const char* interrompido = "leitura interrompida";

// Caminhos chegam em UTF-8; no Windows um std::string cru seria lido na página de código local.
fs::path caminho(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string erroDoSistema(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

// Reads the outer layer only. Conteudo is itself JSON carried as a string, and it is left unparsed
// here because the signature is computed over that text.
Resultado<Assinado> LerAssinado(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return Falha("json inválido");
  Assinado a;
  if (auto s = protocolo::ExigirObjeto(j, "envelope"); !s) return Falha(s.error());
  if (auto s = protocolo::LerCampo(j, "conteudo", a.Conteudo); !s) return Falha(s.error());
  if (auto s = protocolo::LerCampo(j, "assinatura", a.Assinatura); !s) return Falha(s.error());
  return a;
}

// Checks form, not origin: the signature is handled in Abrir. A missing or null "programas" leaves
// the map empty, while any other non-object is an error. One bad entry rejects the whole
// manifesto, even if it belongs to another program.
Resultado<Manifesto> LerManifesto(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return Falha("json inválido");
  Manifesto m;
  if (auto s = protocolo::ExigirObjeto(j, "manifesto"); !s) return Falha(s.error());
  if (auto s = protocolo::LerCampo(j, "versao", m.Versao); !s) return Falha(s.error());
  if (auto s = protocolo::LerCampo(j, "publicado", m.Publicado); !s) return Falha(s.error());
  if (j.is_object()) {
    if (auto p = j.find("programas"); p != j.end() && !p->is_null()) {
      if (!p->is_object()) return Falha("json: programas deveria ser um objeto");
      for (const auto& [k, v] : p->items()) {
        Arquivo a;
        if (auto s = lerArquivo(v, a); !s) return Falha(s.error());
        m.Programas[k] = std::move(a);
      }
    }
  }
  return m;
}

std::string EscreverAssinado(const Assinado& a) {
  protocolo::Json j;
  j["conteudo"] = a.Conteudo;
  j["assinatura"] = a.Assinatura;
  return protocolo::Compacto(j);
}

// The returned text is what a signature has to cover. Writing it again with different spacing or
// key order would invalidate a signature already made.
std::string EscreverManifesto(const Manifesto& m) {
  protocolo::Json j;
  j["versao"] = m.Versao;
  j["publicado"] = base::RFC3339(m.Publicado);
  // Starts as an explicit object so that a manifest without programs is written with {} and not
  // null.
  protocolo::Json p = protocolo::Json::object();
  for (const auto& [k, a] : m.Programas) {
    protocolo::Json e;
    e["nome"] = a.Nome;
    e["sha256"] = a.SHA256;
    e["tamanho"] = a.Tamanho;
    p[k] = std::move(e);
  }
  j["programas"] = std::move(p);
  return protocolo::Compacto(j);
}

// The order decides which error is reported: key first, then envelope, then signature, and the
// inner manifest last. Text that is not valid base64 counts as an invalid signature, not as an
// unreadable manifest.
Resultado<Manifesto> Abrir(std::string_view bytes, std::string_view chaveHex) {
  // Um build sem chave válida nunca aceita atualização.
  auto chave = deHex(aparar(chaveHex));
  if (!chave || chave->size() != 32) return Falha(ErrSemChave);
  auto env = LerAssinado(bytes);
  if (!env) return Falha(ErrIlegivel);
  auto assinatura = base::DeBase64(env->Assinatura);
  if (!assinatura) return Falha(ErrAssinatura);
  // A assinatura cobre os bytes do conteúdo exatamente como vieram; nada é lido antes de conferir.
  if (!verificarEd25519(*chave, *assinatura, env->Conteudo)) return Falha(ErrAssinatura);
  auto m = LerManifesto(env->Conteudo);
  if (!m) return Falha(ErrIlegivel);
  return m;
}

std::optional<std::array<uint64_t, 3>> partes(std::string_view versao) {
  versao = aparar(versao);
  std::array<uint64_t, 3> p{};
  size_t i = 0;
  for (size_t n = 0; n < 3; n++) {
    size_t fim = versao.find('.', i);
    if ((n < 2) != (fim != std::string_view::npos)) return std::nullopt;
    std::string_view peca = versao.substr(i, fim == std::string_view::npos ? std::string_view::npos : fim - i);
    // Nineteen digits is the longest length that fits in uint64_t whatever the digits are, so the
    // sum below cannot overflow.
    if (peca.empty() || peca.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : peca) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    p[n] = v;
    // On the third round fim is npos and this wraps to 0, which is harmless because the loop ends
    // there.
    i = fim + 1;
  }
  return p;
}

// Compares number by number from the left, not as text: "1.10.0" is newer than "1.9.5" because 10
// > 9. Equal versions, or one that cannot be parsed, give false, so a signed but older manifest
// does not cause a downgrade.
bool MaisNova(std::string_view candidato, std::string_view atual) {
  if (atual == "dev" || atual.empty()) return false;
  auto c = partes(candidato), a = partes(atual);
  if (!c || !a) return false;
  for (size_t i = 0; i < 3; i++)
    if ((*c)[i] != (*a)[i]) return (*c)[i] > (*a)[i];
  return false;
}

bool NomeValido(std::string_view nome) {
  return !nome.empty() && nome.find('/') == std::string_view::npos && nome.find('\\') == std::string_view::npos;
}

Resultado<std::optional<Disponivel>> Procurar(const agente::Cliente& cli, const Origem& o) {
  int status = 0;
  bool cortado = false;
  std::string corpo;
  // The callbacks stop the transfer by returning a failure, so r alone does not tell a deliberate
  // stop from a network error. The variables status and cortado record which it was.
  auto r = cli.GetEmPartes(
      o.base + "/atualizacao/manifesto",
      [&](int s) -> Status {
        status = s;
        if (s != 200) return Falha(interrompido);  // o corpo de um 404 ou de um erro não interessa
        return {};
      },
      [&](std::span<const uint8_t> parte) -> Status {
        // The body is below the limit whenever this runs, so the subtraction cannot wrap. With
        // 60000 bytes held and a part of 10000, only 5536 are kept.
        size_t cabe = std::min(parte.size(), LimiteManifesto - corpo.size());
        corpo.append(reinterpret_cast<const char*>(parte.data()), cabe);
        if (corpo.size() == LimiteManifesto) {
          // O que passa de 64 KiB nem é lido; o manifesto cortado não passa na leitura.
          cortado = true;
          return Falha(interrompido);
        }
        return {};
      });
  // A server without a manifest means no update, not an error. A status of 0 means no response
  // arrived, and the error in r is then reported below.
  if (status == 404) return std::optional<Disponivel>{};
  if (status != 0 && status != 200) return Falha("servidor respondeu " + LinhaDeStatus(status));
  if (!r && !cortado) return Falha(r.error());
  auto m = Abrir(corpo, o.chave);
  if (!m) return Falha(m.error());
  auto e = m->Programas.find(o.programa);
  if (e == m->Programas.end() || !MaisNova(m->Versao, o.versao)) return std::optional<Disponivel>{};
  const Arquivo& a = e->second;
  // Size and name are checked once the entry is known to be wanted. The lower bound also keeps the
  // progress division in Baixar away from zero, and the name is appended to the download URL.
  if (a.Tamanho < 1 || a.Tamanho > TamanhoMaximo || !NomeValido(a.Nome)) return Falha(ErrArquivoInvalido);
  return std::optional<Disponivel>(Disponivel{m->Versao, a, o.base});
}

// Hashes the bytes while writing them, so the file is not read back. Each refusal after the file
// was created goes through descartar, so a returned path means a complete, matching file.
Resultado<std::string> Disponivel::Baixar(const agente::Cliente& cli, const std::string& exe,
                                          const std::function<void(double)>& progresso, std::stop_token st) const {
  const std::string novo = exe + ".novo";
  // The extra byte is what exposes an oversized body. For a Tamanho of 1000, reading stops at
  // 1001, and the size comparison at the end then fails.
  const int64_t limite = Arquivo.Tamanho + 1;
  int status = 0;
  // Holds the real cause when a callback stops the transfer. It is tested before r, which would
  // carry just the generic interruption text.
  std::optional<base::Erro> erroArquivo;
  bool noLimite = false;
  bool criado = false;
  std::ofstream f;
  int64_t recebido = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Falha("sha256 indisponivel");

  auto r = cli.GetEmPartes(
      base + "/atualizacao/" + Arquivo.Nome,
      [&](int s) -> Status {
        status = s;
        if (s != 200) return Falha(interrompido);
        // Cleared so that an old errno is not reported as the reason. Streams need not set it,
        // hence the fallback code in the message.
        errno = 0;
        f.open(caminho(novo), std::ios::binary | std::ios::trunc);
        if (!f) {
          erroArquivo = base::Erro("sem permissao para gravar na pasta do programa: " +
                                   erroDoSistema(errno ? errno : EACCES));
          return Falha(interrompido);
        }
        criado = true;
        std::error_code ec;
        // A newly created file is not executable on Linux, and this one will replace the program.
        // An error here is ignored and does not stop the download.
        fs::permissions(caminho(novo), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
        return {};
      },
      [&](std::span<const uint8_t> parte) -> Status {
        if (st.stop_requested()) {
          erroArquivo = base::Erro(ErrCancelado);
          return Falha(interrompido);
        }
        // Nunca mais que Tamanho + 1 bytes: um corpo maior falha na conferência sem ser lido.
        size_t usar = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(parte.size()), limite - recebido));
        // Splits large parts so that progress advances in steps: 600000 bytes are written as
        // 262144, 262144 and 75712. The hash and recebido advance after a successful write, so
        // both describe the same bytes.
        for (size_t feito = 0; feito < usar;) {
          size_t n = std::min(usar - feito, ParteMaxima);
          errno = 0;
          f.write(reinterpret_cast<const char*>(parte.data() + feito), static_cast<std::streamsize>(n));
          if (!f) {
            erroArquivo = base::Erro("gravar " + novo + ": " + erroDoSistema(errno ? errno : EIO));
            return Falha(interrompido);
          }
          EVP_DigestUpdate(sha.get(), parte.data() + feito, n);
          recebido += static_cast<int64_t>(n);
          feito += n;
          if (progresso) progresso(static_cast<double>(recebido) / static_cast<double>(Arquivo.Tamanho));
        }
        if (recebido >= limite) {
          noLimite = true;
          return Falha(interrompido);
        }
        return {};
      });

  // Closes before removing because Windows normally refuses to delete an open file. With criado
  // false, a ".novo" this call could not open is left alone.
  auto descartar = [&] {
    if (f.is_open()) f.close();
    std::error_code ec;
    if (criado) fs::remove(caminho(novo), ec);
  };
  // No cleanup is needed here, since the file is opened only on status 200.
  if (status != 0 && status != 200) return Falha("download: " + LinhaDeStatus(status));
  if (erroArquivo) {
    descartar();
    return Falha(*erroArquivo);
  }
  if (!r && !noLimite) {
    descartar();
    return Falha(r.error());
  }
  // Closing flushes what is still buffered, so a full disk may show up only now. The hash would
  // not reveal it, as it was computed from memory.
  f.close();
  if (!f) {
    descartar();
    return Falha("gravar " + novo + ": falha ao fechar");
  }
  unsigned char resumo[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(sha.get(), resumo, &n);
  if (recebido != Arquivo.Tamanho || !iguaisSemCaixa(hex(std::span(resumo, n)), Arquivo.SHA256)) {
    descartar();
    return Falha(ErrNaoConfere);
  }
  return novo;
}

// Both files must be in the same folder for the renames to work as simple name changes. An error
// removing an older ".antigo" is not reported by itself; the following rename decides the outcome.
Status Trocar(const std::string& exe, const std::string& novo) {
  const fs::path p = caminho(exe), antigo = caminho(exe + ".antigo");
  std::error_code ec;
  fs::remove(antigo, ec);
  // Um executável em execução pode mudar de nome na mesma pasta (Windows e Linux).
  fs::rename(p, antigo, ec);
  if (ec) return Falha("nao foi possivel trocar o programa: " + ec.message());
  fs::rename(caminho(novo), p, ec);
  // At this point no file has the program's name, so the previous one is moved back. The error
  // returned is that of the failed swap, not of the restoration.
  if (ec) {
    std::error_code volta;
    fs::rename(antigo, p, volta);
    return Falha("nao foi possivel trocar o programa: " + ec.message());
  }
  return {};
}

// Blocks the calling thread for up to about ten seconds while the file resists deletion, and gives
// up silently. If the file does not exist, it returns on the first attempt.
void LimparAntigo(const std::string& exe, std::stop_token st) {
  const fs::path antigo = caminho(exe + ".antigo");
  std::mutex mu;
  std::condition_variable_any cv;
  for (int i = 0; i < 20; i++) {
    std::error_code ec;
    if (fs::remove(antigo, ec) || (!ec && !fs::exists(antigo, ec))) return;
    if (ec == std::errc::no_such_file_or_directory) return;
    // O processo anterior ainda pode segurar o arquivo por um instante.
    std::unique_lock l(mu);
    // Nobody notifies this variable; it serves as a sleep that the stop token can cut short. The
    // predicate is constantly false, so the wait returns false on timeout and on cancellation
    // alike, and stop_requested tells them apart.
    if (cv.wait_for(l, st, std::chrono::milliseconds(500), [] { return false; }) || st.stop_requested()) return;
  }
}

Resultado<std::string> ExeAtual() { return plataforma::ExecutavelAtual(); }

// 503 gives "503 Service Unavailable", while an unregistered code such as 299 gives just "299".
std::string LinhaDeStatus(int status) {
  // A frase de cada código registrado, como o servidor a manda; um código fora do registro não tem frase.
  auto motivo = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  if (status < 100 || status > 999 || motivo == "<unknown-status>") return fmt::format("{}", status);
  return fmt::format("{} {}", status, std::string_view(motivo.data(), motivo.size()));
}

}  // namespace kelvara::atualizacao
