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
#include <vector>

#include "base/aleatorio.h"
#include "base/base64.h"
#include "plataforma/protecao.h"

namespace kelvara::plataforma {

using base::Falha;
using base::Resultado;

namespace {

constexpr std::string_view prefixo = "protegido:v1:";
constexpr const char* arquivoChave = "chave-credencial";
constexpr std::string_view aad = "kelvara-credencial";
constexpr size_t tamChave = 32, tamNonce = 12, tamTag = 16;

std::string caminhoChave(const std::string& pasta) { return pasta + "/" + arquivoChave; }

Resultado<std::vector<uint8_t>> lerChave(const std::string& pasta) {
  std::ifstream f(caminhoChave(pasta), std::ios::binary);
  if (!f) return Falha("chave de proteção ausente");
  std::vector<uint8_t> k(tamChave + 1);
  f.read(reinterpret_cast<char*>(k.data()), static_cast<std::streamsize>(k.size()));
  if (f.gcount() != static_cast<std::streamsize>(tamChave)) return Falha("chave de proteção inválida");
  k.resize(tamChave);
  return k;
}

// Lê a chave ou cria uma nova (0600) quando falta ou está estragada.
Resultado<std::vector<uint8_t>> chaveParaProteger(const std::string& pasta) {
  if (auto k = lerChave(pasta)) return k;
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  ::chmod(pasta.c_str(), 0700);
  std::vector<uint8_t> k(tamChave);
  if (auto s = base::BytesAleatorios(k); !s) return Falha(s.error());
  std::string tmp = caminhoChave(pasta) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Falha("criar chave de proteção: " + std::string(std::strerror(errno)));
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), caminhoChave(pasta).c_str()) != 0)
    return Falha("gravar chave de proteção: " + std::string(std::strerror(errno)));
  return k;
}

struct LiberaCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool Protegido(std::string_view valor) { return valor.starts_with(prefixo); }

Resultado<std::string> Proteger(std::string_view plano, const std::string& pasta) {
  auto chave = chaveParaProteger(pasta);
  if (!chave) return Falha(chave.error());
  std::vector<uint8_t> saida(tamNonce + plano.size() + tamTag);
  if (auto s = base::BytesAleatorios(std::span(saida.data(), tamNonce)); !s) return Falha(s.error());
  std::unique_ptr<EVP_CIPHER_CTX, LiberaCtx> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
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
  if (!bytes || bytes->size() < tamNonce + tamTag) return Falha("valor protegido inválido");
  auto chave = lerChave(pasta);
  if (!chave) return Falha(chave.error());
  size_t tam = bytes->size() - tamNonce - tamTag;
  std::string plano(tam, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, LiberaCtx> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  std::vector<uint8_t> tag(bytes->end() - tamTag, bytes->end());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, chave->data(), bytes->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plano.data()), &n, bytes->data() + tamNonce,
                              static_cast<int>(tam)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tamTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plano.data()) + n, &n) == 1;
  if (!ok) return Falha("credencial protegida por outro usuário ou computador");
  return plano;
}

}  // namespace kelvara::plataforma
