/*
 * Builds and reads frames over a connection. Writing joins header and payload in one block;
 * reading goes through a buffer whose unread bytes lie between ini_ and fim_ and are used up
 * before the connection is read again. The frame functions take the header first, check its size,
 * then either point at the payload inside the buffer or copy it out.
 */
#include "retomavel/quadro.h"

#include <algorithm>
#include <cstring>

namespace kelvara::retomavel {

using base::Falha;
using base::Status;

std::array<uint8_t, 8> u64(uint64_t v) {
  std::array<uint8_t, 8> b;
  for (int i = 7; i >= 0; i--) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}

uint64_t lerU64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
  return v;
}

void montarCabecalho(uint8_t* cab, uint8_t tipo, size_t n) {
  // A size of 70000 becomes the bytes 0, 1, 0x11, 0x70.
  cab[0] = tipo;
  for (int i = 0; i < 4; i++) cab[1 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
}

std::vector<uint8_t> montarQuadro(uint8_t tipo, std::span<const uint8_t> carga) {
  std::vector<uint8_t> q(kCabecalho + carga.size());
  montarCabecalho(q.data(), tipo, carga.size());
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!carga.empty()) std::memcpy(q.data() + kCabecalho, carga.data(), carga.size());
  return q;
}

Status escreverQuadro(base::Conexao& w, uint8_t tipo, std::span<const uint8_t> carga) {
  auto q = montarQuadro(tipo, carga);
  auto r = w.Write(q);
  if (!r) return Falha(r.error());
  return {};
}

LeitorBuffer::LeitorBuffer(base::Conexao& c, size_t tamanho)
    : c_(c), mem_(new uint8_t[tamanho]), cap_(tamanho) {}

Status LeitorBuffer::LerExato(std::span<uint8_t> destino) {
  std::span<uint8_t> uma[1] = {destino};
  return LerPartes(uma);
}

Status LeitorBuffer::LerPartes(std::span<const std::span<uint8_t>> partes) {
  constexpr size_t kMax = 4;
  // The extra slot is for the read-ahead area that may follow the four parts.
  std::array<std::span<uint8_t>, kMax + 1> v;
  size_t q = 0;
  for (auto p : partes) {
    if (p.empty()) continue;
    if (q == kMax) return Falha("partes demais numa leitura");
    v[q++] = p;
  }
  size_t i = 0;
  // Marca k bytes recebidos nas partes a partir da atual; devolve o que sobrou.
  auto avancar = [&](size_t k) {
    while (k > 0 && i < q) {
      size_t u = std::min(k, v[i].size());
      v[i] = v[i].subspan(u);
      k -= u;
      if (v[i].empty()) i++;
    }
    return k;
  };
  while (i < q) {
    if (ini_ < fim_) {
      size_t k = std::min(fim_ - ini_, v[i].size());
      std::memcpy(v[i].data(), mem_.get() + ini_, k);
      ini_ += k;
      avancar(k);
      continue;
    }
    size_t falta = 0;
    for (size_t j = i; j < q; j++) falta += v[j].size();
    ini_ = fim_ = 0;
    if (falta >= kLeituraDireta) {
      v[q] = {mem_.get(), std::min(kAntecipar, cap_)};
      auto n = c_.ReadV(std::span(v).subspan(i, q + 1 - i));
      if (!n) return Falha(n.error());
      // Bytes beyond the parts landed at the start of mem_, so the count left over is exactly the
      // new end of the buffer.
      fim_ = avancar(*n);
      continue;
    }
    auto n = c_.Read({mem_.get(), cap_});
    if (!n) return Falha(n.error());
    fim_ = *n;
  }
  return {};
}

Status LeitorBuffer::Descartar(size_t n) {
  while (n > 0) {
    if (ini_ == fim_) {
      auto r = c_.Read({mem_.get(), cap_});
      if (!r) return Falha(r.error());
      ini_ = 0;
      fim_ = *r;
    }
    size_t k = std::min(n, fim_ - ini_);
    ini_ += k;
    n -= k;
  }
  return {};
}

base::Erro errQuadroGrande() { return base::Erro("quadro grande demais"); }

std::span<const uint8_t> LeitorBuffer::Espiar(size_t n) const {
  if (fim_ - ini_ < n) return {};
  return {mem_.get() + ini_, n};
}

namespace {
size_t tamanhoCarga(std::span<const uint8_t> cab) {
  // Widening to size_t comes before the shift, since a byte of 0x80 or more shifted by 24 would
  // overflow an int.
  return (size_t{cab[1]} << 24) | (size_t{cab[2]} << 16) | (size_t{cab[3]} << 8) | cab[4];
}
}  // namespace

bool quadroGuardado(const LeitorBuffer& r) {
  auto cab = r.Espiar(kCabecalho);
  if (cab.empty()) return false;
  // Espiar has proved that five bytes are stored, so subtracting the header size below cannot
  // wrap.
  size_t n = tamanhoCarga(cab);
  // Grande demais é recusado só pelo cabeçalho.
  return n > kMaiorCarga || r.Guardados() - kCabecalho >= n;
}

Status lerCabecalho(LeitorBuffer& r, uint8_t& tipo, size_t& n) {
  uint8_t cab[kCabecalho];
  if (auto s = r.LerExato(cab); !s) return s;
  n = tamanhoCarga(cab);
  // The header is already consumed at this point and tipo is left unchanged.
  if (n > kMaiorCarga) return Falha(errQuadroGrande());
  tipo = cab[0];
  return {};
}

Status lerCarga(LeitorBuffer& r, size_t n, Quadro& q, std::span<const uint8_t>& carga) {
  // Pular only moves ini_, so the view stays intact until a later read refills the buffer over it.
  // A zero size takes the path below, where LerExato returns at once without touching the
  // connection.
  if (auto v = r.Espiar(n); v.size() == n && n > 0) {
    r.Pular(n);
    carga = v;
    return {};
  }
  q.carga.resize(n);
  carga = q.carga;
  return r.LerExato(q.carga);
}

Status lerQuadro(LeitorBuffer& r, Quadro& q, std::span<const uint8_t>& carga) {
  size_t n = 0;
  if (auto s = lerCabecalho(r, q.tipo, n); !s) return s;
  return lerCarga(r, n, q, carga);
}

Status lerQuadro(LeitorBuffer& r, Quadro& q) {
  std::span<const uint8_t> carga;
  auto s = lerQuadro(r, q, carga);
  // Copies only when the payload is still in the buffer; when lerCarga used q.carga, the data is
  // already in place.
  if (s && carga.data() != q.carga.data()) q.carga.assign(carga.begin(), carga.end());
  return s;
}

base::Resultado<Quadro> lerQuadro(LeitorBuffer& r) {
  Quadro q;
  if (auto s = lerQuadro(r, q); !s) return std::unexpected(s.error());
  return q;
}

}  // namespace kelvara::retomavel
