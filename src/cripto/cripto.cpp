/*
 * Computes SHA-256 digests and builds X.509 certificates with OpenSSL. GerarCertificado makes a
 * fresh P-256 key, fills in the certificate, signs it with its own key or the issuer's, and
 * returns it as PEM and DER along with the private key. OpenSSL objects are held by unique_ptr
 * aliases, so the early error returns release them. ResumoDoCertificadoPem goes the other way,
 * from PEM back to DER and its digest.
 */
#include "cripto/cripto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <memory>

#include "base/aleatorio.h"
#include "base/formato.h"

namespace kelvara::cripto {

using base::Falha;

namespace {
template <class T, void (*F)(T*)>
struct Libera {
  void operator()(T* p) const { F(p); }
};
using PtrX509 = std::unique_ptr<X509, Libera<X509, X509_free>>;
using PtrChave = std::unique_ptr<EVP_PKEY, Libera<EVP_PKEY, EVP_PKEY_free>>;
using PtrBio = std::unique_ptr<BIO, Libera<BIO, BIO_free_all>>;

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out before the
// caller frees it.
std::string textoBio(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// The BIO reads straight from pem without copying it. Text that does not parse gives a null
// pointer, which callers must test.
PtrX509 lerPem(const std::string& pem) {
  PtrBio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PtrX509(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

PtrChave lerChavePem(const std::string& pem) {
  PtrBio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PtrChave(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// The context carries both certificates because some values are computed from them, such as "hash"
// for the key identifier. X509_add_ext stores a copy, so ext is freed whether or not it succeeds.
bool adicionarExtensao(X509* cert, X509* emissor, int nid, const std::string& valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emissor, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The 16 bytes fit an IPv6 address, the larger of the two; only the parse result is used.
bool ehIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}
}  // namespace

Resumo Sha256(std::span<const uint8_t> dados) {
  // Buscado uma vez: com o EVP_sha256() implícito o OpenSSL 3 refaz a busca no provedor a cada resumo.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Resumo r{};
  unsigned int n = 0;
  EVP_Digest(dados.data(), dados.size(), r.data(), &n, md ? md : EVP_sha256(), nullptr);
  return r;
}

Resumo Sha256(std::string_view dados) {
  return Sha256(std::span(reinterpret_cast<const uint8_t*>(dados.data()), dados.size()));
}

base::Resultado<Certificado> GerarCertificado(const OpcoesCertificado& o) {
  PtrChave chave(EVP_EC_gen("P-256"));
  PtrX509 cert(X509_new());
  if (!chave || !cert) return Falha("gerar chave do certificado falhou");
  PtrX509 certEmissor;
  PtrChave chaveEmissor;
  if (o.emissor) {
    certEmissor = lerPem(o.emissor->pem);
    chaveEmissor = lerChavePem(o.emissor->chavePem);
    if (!certEmissor || !chaveEmissor) return Falha("certificado emissor inválido");
  }
  uint8_t serie[16];
  if (auto s = base::BytesAleatorios(serie); !s) return Falha(s.error());
  // With the top bit clear, DER needs no extra zero byte to keep the number positive, so the
  // serial never exceeds 16 bytes.
  serie[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serie, sizeof serie, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // Both limits are offsets from the current time; the default of -3600 tolerates a peer whose
  // clock is up to an hour behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(o.inicioSegundos));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.fimSegundos));
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), chave.get());
  X509_NAME* nome = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.nome.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), certEmissor ? X509_get_subject_name(certEmissor.get()) : nome);
  X509* emissorX = certEmissor ? certEmissor.get() : cert.get();
  bool ok = adicionarExtensao(cert.get(), emissorX, NID_basic_constraints,
                              o.autoridade ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            adicionarExtensao(cert.get(), emissorX, NID_subject_key_identifier, "hash");
  if (ok && o.autoridade) ok = adicionarExtensao(cert.get(), emissorX, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (ok && !o.nomes.empty()) {
    std::string san;
    for (const auto& n : o.nomes) san += (san.empty() ? "" : ",") + std::string(ehIP(n) ? "IP:" : "DNS:") + n;
    ok = adicionarExtensao(cert.get(), emissorX, NID_subject_alt_name, san);
  }
  if (!ok) return Falha("extensões do certificado inválidas");
  // Comes after every field and extension is set, since the signature covers them all; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), chaveEmissor ? chaveEmissor.get() : chave.get(), EVP_sha256()) <= 0)
    return Falha("assinar o certificado falhou");

  Certificado c;
  PtrBio bc(BIO_new(BIO_s_mem())), bk(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bc.get(), cert.get());
  PEM_write_bio_PrivateKey(bk.get(), chave.get(), nullptr, nullptr, 0, nullptr, nullptr);
  c.pem = textoBio(bc.get());
  c.chavePem = textoBio(bk.get());
  // The first call only measures. The second writes and moves the pointer it is given, hence the
  // separate p.
  int n = i2d_X509(cert.get(), nullptr);
  c.der.resize(static_cast<size_t>(n));
  unsigned char* p = c.der.data();
  i2d_X509(cert.get(), &p);
  return c;
}

// For a certificate made by GerarCertificado this equals the digest of its der field, because line
// breaks and other PEM framing do not enter the hash.
base::Resultado<std::string> ResumoDoCertificadoPem(const std::string& pem) {
  PtrX509 cert = lerPem(pem);
  if (!cert) return Falha("certificado PEM inválido");
  int n = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return base::Hex(Sha256(der));
}

}  // namespace kelvara::cripto
