/*
 * Builds a release folder: copies program files in, records the name, size and SHA-256 of each in
 * a manifest, signs it with an Ed25519 key and writes the signed text. Publicar drives the rest.
 * It checks its arguments and derives the public key before touching the folder, calls copiar once
 * per distinct source path, then has Envelope serialise the manifest and Assinar sign those bytes.
 * The result must open with the derived public key before it is stored. The key travels as PEM
 * text and is parsed anew by each function that needs it.
 */
#include "atualizacao/publicar.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/base64.h"

namespace kelvara::atualizacao {

using base::Falha;
using base::Resultado;
namespace fs = std::filesystem;

namespace {

using Chave = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Resultado<Chave> lerChave(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // The BIO reads straight from the string's memory without copying it, so pem has to outlive b. A
  // failed BIO allocation and a failed parse both end as a null key.
  Chave k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The PEM reader accepts other key types such as RSA, so the type is checked here; callers rely
  // on it for their fixed 32-byte key and 64-byte signature buffers.
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) return Falha("chave privada Ed25519 ilegivel");
  return k;
}

std::string hex(const uint8_t* b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // High four bits first: 0xAF gives index 10, 'a', then index 15, 'f'.
    s += "0123456789abcdef"[b[i] >> 4];
    s += "0123456789abcdef"[b[i] & 15];
  }
  return s;
}

// Nome servível pelo kelvara-servidor: [A-Za-z0-9._-] sem ponto no início.
bool servivel(std::string_view n) {
  if (n.empty() || n[0] == '.') return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Copia para pasta/nome (por um temporário) e devolve tamanho e SHA-256 da cópia.
Resultado<Arquivo> copiar(const std::string& origem, const fs::path& pasta, const std::string& nome) {
  std::ifstream in(origem, std::ios::binary);
  if (!in) return Falha("abrir " + origem + ": arquivo inexistente ou sem permissao");
  // The leading dot makes this a name that servivel rejects, and staying in the destination folder
  // lets the final step be a plain rename.
  fs::path tmp = pasta / ("." + nome + ".tmp");
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return Falha("gravar " + tmp.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 18);
  int64_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the stream's failure state but still delivers bytes, so gcount
    // decides whether there is data, not the stream itself.
    auto n = in.gcount();
    if (n <= 0) break;
    out.write(buf.data(), n);
    EVP_DigestUpdate(sha.get(), buf.data(), static_cast<size_t>(n));
    total += n;
  }
  // Closing flushes what is still buffered, so a late write error shows in the test of out below,
  // before the rename.
  out.close();
  std::error_code ec;
  // Reaching the end of the input also sets failbit, hence bad() for the source rather than a
  // plain test of the stream.
  if (in.bad() || !out) {
    fs::remove(tmp, ec);
    return Falha("copiar " + origem + " para " + tmp.string());
  }
  // Measured on the bytes copied; an empty source ends here too.
  if (total < 1 || total > TamanhoMaximo) {
    fs::remove(tmp, ec);
    return Falha("tamanho de " + origem + " fora do permitido (1 byte a 200 MiB)");
  }
  fs::rename(tmp, pasta / nome, ec);
  if (ec) return Falha("gravar " + (pasta / nome).string() + ": " + ec.message());
  unsigned char r[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(sha.get(), r, &n);
  return Arquivo{nome, hex(r, n), total};
}

}  // namespace

Resultado<std::string> NovaChavePrivada() {
  Chave k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!k) return Falha("gerar a chave Ed25519");
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (!b || PEM_write_bio_PrivateKey(b.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Falha("escrever a chave Ed25519");
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  // p points into memory owned by the BIO, so the text is copied before b is destroyed.
  return std::string(p, static_cast<size_t>(n));
}

Resultado<std::string> ChavePublica(const std::string& pem) {
  auto k = lerChave(pem);
  if (!k) return Falha(k.error());
  uint8_t pub[32];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k->get(), pub, &n) != 1 || n != 32) return Falha("chave publica ilegivel");
  return hex(pub, n);
}

Resultado<std::string> Assinar(const std::string& pem, std::string_view conteudo) {
  auto k = lerChave(pem);
  if (!k) return Falha(k.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t sig[64];
  size_t n = sizeof sig;
  // Ed25519 takes no separate digest, so the digest argument stays null and the whole content is
  // signed in a single call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(conteudo.data()), conteudo.size()) != 1)
    return Falha("assinar o manifesto");
  return base::Base64(std::span<const uint8_t>(sig, n));
}

Resultado<std::string> Envelope(const std::string& pem, const Manifesto& m) {
  std::string conteudo = EscreverManifesto(m);
  auto a = Assinar(pem, conteudo);
  if (!a) return Falha(a.error());
  // The string placed in the envelope is the very one that was signed; serialising m a second time
  // could break the signature if the output differed.
  return EscreverAssinado({conteudo, *a});
}

Resultado<Manifesto> Publicar(const std::string& pem, const std::string& versao, const std::string& pasta,
                              const std::map<std::string, std::string>& programas) {
  if (!partes(versao)) return Falha("versao invalida: use tres numeros, como 0.2.6");
  if (programas.empty()) return Falha("nenhum programa para publicar");
  for (const auto& [modo, _] : programas)
    if (modo != "tecnico" && modo != "cliente") return Falha("modo desconhecido: " + modo);
  // Deriving the public key this early makes an unreadable private key fail before the folder is
  // created or any file copied.
  auto pub = ChavePublica(pem);
  if (!pub) return Falha(pub.error());
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return Falha("criar " + pasta + ": " + ec.message());

  Manifesto m;
  m.Versao = versao;
  m.Publicado = base::Tempo::Agora();
  std::map<std::string, Arquivo> copiados;  // origem → entrada (o mesmo programa nos dois modos é copiado uma vez)
  // Compares the path text, so two spellings of the same file count as two programs.
  bool umSo = programas.size() == 2 && programas.begin()->second == std::next(programas.begin())->second;
  for (const auto& [modo, origem] : programas) {
    if (auto c = copiados.find(origem); c != copiados.end()) {
      m.Programas[modo] = c->second;
      continue;
    }
    std::string ext = fs::path(origem).extension() == ".exe" ? ".exe" : "";
    // With version 0.2.6, one shared or single source becomes kelvara-0.2.6, while two different
    // sources become kelvara-cliente-0.2.6 and kelvara-tecnico-0.2.6, which keeps the second copy
    // from replacing the first.
    std::string nome = umSo || programas.size() == 1 ? "kelvara-" + versao + ext : "kelvara-" + modo + "-" + versao + ext;
    if (!servivel(nome)) return Falha("nome de arquivo invalido: " + nome);
    auto a = copiar(origem, pasta, nome);
    if (!a) return Falha(a.error());
    copiados[origem] = *a;
    m.Programas[modo] = *a;
  }
  auto env = Envelope(pem, m);
  if (!env) return Falha(env.error());
  // Confere o que vai ao ar com o mesmo código que o programa usa para abrir.
  if (auto aberto = Abrir(*env, *pub); !aberto) return Falha("conferencia do manifesto: " + aberto.error().Texto());
  fs::path tmp = fs::path(pasta) / ".manifesto.tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << *env;
    if (!f) return Falha("gravar " + tmp.string());
  }
  // Renaming over an existing manifest swaps the old release for the new one only after its
  // program files are in place.
  fs::rename(tmp, fs::path(pasta) / "manifesto", ec);
  if (ec) return Falha("gravar o manifesto: " + ec.message());
  return m;
}

}  // namespace kelvara::atualizacao
