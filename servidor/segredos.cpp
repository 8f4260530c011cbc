#include "servidor/segredos.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <span>
#include <charconv>
#include <vector>

#include "base/aleatorio.h"
#include "base/base64.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/tempo.h"
#include "cripto/cripto.h"
#include "servidor/banco.h"

namespace kelvara::servidor {

using base::Falha;
using base::Resultado;

namespace {

constexpr size_t bytesSal = 16;
constexpr size_t bytesHash = 32;
constexpr std::string_view letras = "ABCDEFGHJKLMNPQRSTUVWXYZ";  // sem I e O, que se confundem com 1 e 0

bool scrypt(std::string_view senha, std::span<const uint8_t> sal, const CustoScrypt& c, std::span<uint8_t> saida) {
  if (c.logN < 10 || c.logN > 22 || c.r < 1 || c.r > 32 || c.p < 1 || c.p > 16) return false;
  uint64_t n = uint64_t{1} << c.logN;
  // Memória do scrypt: 128·r·N, mais folga para o resto.
  uint64_t memoria = 128 * static_cast<uint64_t>(c.r) * n * static_cast<uint64_t>(c.p) + (32u << 20);
  return EVP_PBE_scrypt(senha.data(), senha.size(), sal.data(), sal.size(), n, static_cast<uint64_t>(c.r),
                        static_cast<uint64_t>(c.p), memoria, saida.data(), saida.size()) == 1;
}

std::vector<std::string_view> partes(std::string_view s, char sep) {
  std::vector<std::string_view> v;
  size_t ini = 0;
  for (;;) {
    size_t p = s.find(sep, ini);
    v.push_back(s.substr(ini, p == std::string_view::npos ? std::string_view::npos : p - ini));
    if (p == std::string_view::npos) return v;
    ini = p + 1;
  }
}

bool lerInt(std::string_view s, int& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

Resultado<std::string> ResumirSenha(std::string_view senha, CustoScrypt custo) {
  std::array<uint8_t, bytesSal> sal{};
  if (auto s = base::BytesAleatorios(sal); !s) return Falha(s.error());
  std::array<uint8_t, bytesHash> h{};
  if (!scrypt(senha, sal, custo, h)) return Falha("scrypt falhou");
  return "scrypt$" + std::to_string(custo.logN) + "$" + std::to_string(custo.r) + "$" + std::to_string(custo.p) +
         "$" + base::Base64(sal) + "$" + base::Base64(h);
}

bool ConferirSenha(std::string_view senha, std::string_view guardado) {
  auto p = partes(guardado, '$');
  if (p.size() != 6 || p[0] != "scrypt") return false;
  CustoScrypt c;
  if (!lerInt(p[1], c.logN) || !lerInt(p[2], c.r) || !lerInt(p[3], c.p)) return false;
  auto sal = base::DeBase64(p[4]);
  auto esperado = base::DeBase64(p[5]);
  if (!sal || !esperado || sal->empty() || esperado->size() != bytesHash) return false;
  std::array<uint8_t, bytesHash> h{};
  if (!scrypt(senha, *sal, c, h)) return false;
  return CRYPTO_memcmp(h.data(), esperado->data(), bytesHash) == 0;
}

Resultado<std::string> NovoToken() { return base::HexAleatorio(32); }
Resultado<std::string> NovaSessao() { return base::HexAleatorio(16); }

Resultado<std::string> NovoCodigo() {
  std::string c;
  while (c.size() < 9) {
    if (c.size() == 4) c += '-';
    std::array<uint8_t, 1> b{};
    if (auto s = base::BytesAleatorios(b); !s) return Falha(s.error());
    // Rejeição para não viciar: 240 é o maior múltiplo de 24 que cabe num byte.
    if (b[0] >= 240) continue;
    c += letras[b[0] % letras.size()];
  }
  return c;
}

std::optional<std::string> NormalizarCodigo(std::string_view texto) {
  std::string so;
  for (char ch : texto) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '-') continue;
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (letras.find(ch) == std::string_view::npos) return std::nullopt;
    so += ch;
    if (so.size() > 8) return std::nullopt;
  }
  if (so.size() != 8) return std::nullopt;
  return so.substr(0, 4) + "-" + so.substr(4);
}

std::string Resumo(std::string_view segredo) { return base::Hex(cripto::Sha256(segredo)); }

bool IguaisTempoConstante(std::string_view a, std::string_view b) {
  // Compara os resumos: o tempo não depende nem do conteúdo nem do tamanho dos textos.
  auto ra = cripto::Sha256(a);
  auto rb = cripto::Sha256(b);
  return CRYPTO_memcmp(ra.data(), rb.data(), ra.size()) == 0;
}

void Limitador::podar(std::deque<Relogio::time_point>& d, Relogio::time_point agora) const {
  while (!d.empty() && agora - d.front() >= janela_) d.pop_front();
}

namespace {

int64_t msAgora() {
  auto t = base::Tempo::Agora();
  return t.unix * 1000 + t.nano / 1000000;
}

}  // namespace

size_t Limitador::Falhas(const std::string& chave, Relogio::time_point agora) {
  if (banco_) {
    auto n = banco_->FalhasDesde(Resumo(chave), msAgora() - std::chrono::milliseconds(janela_).count());
    // Sem banco o pedido falha de qualquer jeito adiante; aqui só fica registrado.
    if (!n) base::Logf("limite de tentativas: {}", n.error().Texto());
    return n ? static_cast<size_t>(std::max<int64_t>(*n, 0)) : 0;
  }
  std::lock_guard l(mu_);
  auto it = falhas_.find(chave);
  if (it == falhas_.end()) return 0;
  podar(it->second, agora);
  if (it->second.empty()) {
    falhas_.erase(it);
    return 0;
  }
  return it->second.size();
}

void Limitador::Falhou(const std::string& chave, Relogio::time_point agora) {
  if (banco_) {
    int64_t ms = msAgora();
    if (auto s = banco_->RegistrarFalha(Resumo(chave), ms, ms - std::chrono::milliseconds(janela_).count()); !s)
      base::Logf("limite de tentativas: {}", s.error().Texto());
    return;
  }
  std::lock_guard l(mu_);
  // Memória limitada: com chaves demais, joga fora as que já saíram da janela.
  if (falhas_.size() >= 100000) {
    for (auto it = falhas_.begin(); it != falhas_.end();) {
      podar(it->second, agora);
      it = it->second.empty() ? falhas_.erase(it) : std::next(it);
    }
    if (falhas_.size() >= 100000) falhas_.erase(falhas_.begin());
  }
  auto& d = falhas_[chave];
  podar(d, agora);
  d.push_back(agora);
  if (d.size() > maximo_) d.pop_front();
}

void Limitador::Limpar(const std::string& chave) {
  if (banco_) {
    if (auto s = banco_->LimparFalhas(Resumo(chave)); !s) base::Logf("limite de tentativas: {}", s.error().Texto());
    return;
  }
  std::lock_guard l(mu_);
  falhas_.erase(chave);
}

}  // namespace kelvara::servidor
