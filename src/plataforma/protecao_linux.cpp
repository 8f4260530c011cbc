// AES-256-GCM com uma chave aleatória por usuário, guardada num arquivo 0600 ao lado da configuração.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "base/aleatorio.h"
#include "base/base64.h"
#include "base/log.h"
#include "plataforma/protecao.h"
#include "plataforma/sistema.h"

namespace kelvara::plataforma {

using base::Falha;
using base::Resultado;

namespace {

// Stored values begin with this marker, and Protegido looks at nothing else, so changing it makes
// existing values unrecognised.
constexpr std::string_view prefixo = "protegido:v1:";
constexpr const char* arquivoChave = "chave-credencial";
// Authenticated along with the text but not stored in the value; both directions must supply
// identical bytes or the tag check fails.
constexpr std::string_view aad = "kelvara-credencial";
constexpr size_t tamChave = 32, tamNonce = 12, tamTag = 16;

std::string caminhoChave(const std::string& pasta) { return pasta + "/" + arquivoChave; }

// Ausente é o único caso em que uma chave nova pode ser criada; os dois modos dividem o arquivo.
struct ChaveLida {
  // Stays empty when ausente is true; otherwise it holds exactly tamChave bytes.
  std::vector<uint8_t> k;
  bool ausente = false;
};

Resultado<ChaveLida> lerChave(const std::string& pasta) {
  std::string caminho = caminhoChave(pasta);
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ChaveLida{.ausente = true};
    return Falha("ler chave de proteção " + caminho + ": " + std::strerror(errno));
  }
  // The extra byte exposes files that are too long: a 40-byte file stops at lidos = 33, which
  // differs from 32 and is rejected.
  std::vector<uint8_t> k(tamChave + 1);
  size_t lidos = 0;
  int erro = 0;
  // read may deliver fewer bytes than requested, so the loop continues until the buffer is full,
  // the file ends or an error occurs.
  while (lidos < k.size()) {
    ssize_t n = ::read(fd, k.data() + lidos, k.size() - lidos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) erro = errno;
    if (n <= 0) break;
    lidos += static_cast<size_t>(n);
  }
  ::close(fd);
  if (erro != 0) return Falha("ler chave de proteção " + caminho + ": " + std::strerror(erro));
  if (lidos != tamChave) return Falha("chave de proteção inválida: " + caminho);
  k.resize(tamChave);
  return ChaveLida{.k = std::move(k)};
}

// Uma chave que existe e não pode ser lida é erro, dito uma vez no registro; nunca é trocada.
Resultado<std::vector<uint8_t>> chaveExistente(const std::string& pasta, bool* ausente = nullptr) {
  auto c = lerChave(pasta);
  if (!c) {
    static std::once_flag avisado;
    std::call_once(avisado, [&] { base::Logf("credencial: {}", c.error().Texto()); });
    return Falha(c.error());
  }
  // Reached only when the lookup itself worked. After a read error the caller's flag keeps its
  // initial value, which is how chaveParaProteger tells an unreadable key from an absent one.
  if (ausente) *ausente = c->ausente;
  if (c->ausente) return Falha("chave de proteção ausente");
  return std::move(c->k);
}

// Lê a chave ou, só quando o arquivo não existe, cria uma nova (0600).
Resultado<std::vector<uint8_t>> chaveParaProteger(const std::string& pasta) {
  bool ausente = false;
  auto atual = chaveExistente(pasta, &ausente);
  // Returns the existing key or a read error; only a confirmed absence continues to key creation.
  if (atual || !ausente) return atual;
  if (auto s = CriarPastas(pasta, 0700); !s) return Falha(s.error());
  std::vector<uint8_t> k(tamChave);
  if (auto s = base::BytesAleatorios(k); !s) return Falha(s.error());
  std::string tmp = caminhoChave(pasta) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Falha("criar chave de proteção: " + std::string(std::strerror(errno)));
  ::fchmod(fd, 0600);
  // A short write counts as failure, so this call does not link a key it wrote incompletely.
  bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size());
  // fsync comes before the link so that the key bytes reach storage before the final name points
  // to them.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // link não substitui: se o outro modo criou a chave ao mesmo tempo, vale a dele.
  int r = ok ? ::link(tmp.c_str(), caminhoChave(pasta).c_str()) : -1;
  // Saved because unlink may change errno before the checks below.
  int e = errno;
  ::unlink(tmp.c_str());
  // The key generated here is dropped in favour of the stored one; encrypting with it would
  // produce a value that no saved key could open.
  if (r != 0 && ok && e == EEXIST) return chaveExistente(pasta);
  if (r != 0) return Falha("gravar chave de proteção: " + std::string(std::strerror(e)));
  return k;
}

// Lets unique_ptr free the OpenSSL context on every return path.
struct LiberaCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool Protegido(std::string_view valor) { return valor.starts_with(prefixo); }

Resultado<std::string> Proteger(std::string_view plano, const std::string& pasta) {
  auto chave = chaveParaProteger(pasta);
  if (!chave) return Falha(chave.error());
  // Layout is nonce, ciphertext, tag. GCM does not pad, so a 9-byte text takes 12 + 9 + 16 = 37
  // bytes before Base64.
  std::vector<uint8_t> saida(tamNonce + plano.size() + tamTag);
  // Reusing a nonce with the same key breaks GCM, so each call draws a new one and stores it in
  // front for decryption.
  if (auto s = base::BytesAleatorios(std::span(saida.data(), tamNonce)); !s) return Falha(s.error());
  std::unique_ptr<EVP_CIPHER_CTX, LiberaCtx> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: the null output marks the associated data, which must precede the text, and
  // the tag exists only after Final. n then holds the text's length, and Final adds no bytes in
  // GCM.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, chave->data(), saida.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), saida.data() + tamNonce, &n, reinterpret_cast<const uint8_t*>(plano.data()),
                              static_cast<int>(plano.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), saida.data() + tamNonce + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tamTag, saida.data() + tamNonce + plano.size()) == 1;
  if (!ok) return Falha("proteger a credencial falhou");
  return std::string(prefixo) + base::Base64(saida);
}

Resultado<std::string> Desproteger(std::string_view protegido, const std::string& pasta) {
  if (!Protegido(protegido)) return Falha("valor não está protegido");
  auto bytes = base::DeBase64(protegido.substr(prefixo.size()));
  // An empty text still occupies 12 + 16 = 28 bytes, so anything shorter is invalid; this also
  // keeps the subtraction below from wrapping.
  if (!bytes || bytes->size() < tamNonce + tamTag) return Falha("valor protegido inválido");
  // Decryption never creates a key, since a new one could not open an existing value.
  auto chave = chaveExistente(pasta);
  if (!chave) return Falha(chave.error());
  size_t tam = bytes->size() - tamNonce - tamTag;
  std::string plano(tam, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, LiberaCtx> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  std::vector<uint8_t> tag(bytes->end() - tamTag, bytes->end());
  // Final compares the tag, so it must be set first. Text already written to plano is unverified
  // until then and is returned only if every step succeeds.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, chave->data(), bytes->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plano.data()), &n, bytes->data() + tamNonce,
                              static_cast<int>(tam)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tamTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plano.data()) + n, &n) == 1;
  // GCM cannot distinguish a wrong key from altered bytes, so both end here.
  if (!ok) return Falha("credencial protegida por outro usuário ou computador");
  return plano;
}

}  // namespace kelvara::plataforma
