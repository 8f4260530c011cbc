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

void anexarQuadro(BufferBytes& destino, uint8_t tipo, std::initializer_list<std::span<const uint8_t>> partes) {
  size_t n = 0;
  for (auto p : partes) n += p.size();
  uint8_t* o = destino.Estender(kCabecalho + n);
  o[0] = tipo;
  o[1] = static_cast<uint8_t>(n >> 24);
  o[2] = static_cast<uint8_t>(n >> 16);
  o[3] = static_cast<uint8_t>(n >> 8);
  o[4] = static_cast<uint8_t>(n);
  o += kCabecalho;
  for (auto p : partes) {
    if (p.empty()) continue;
    std::memcpy(o, p.data(), p.size());
    o += p.size();
  }
}

std::vector<uint8_t> montarQuadro(uint8_t tipo, std::span<const uint8_t> carga) {
  std::vector<uint8_t> q(kCabecalho + carga.size());
  q[0] = tipo;
  for (int i = 0; i < 4; i++) q[1 + i] = static_cast<uint8_t>(carga.size() >> (24 - 8 * i));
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
  size_t feito = 0;
  while (feito < destino.size()) {
    if (ini_ == fim_) {
      size_t falta = destino.size() - feito;
      // Pedido maior que o buffer: lê direto no destino, sem cópia intermediária.
      if (falta >= cap_) {
        auto n = c_.Read(destino.subspan(feito));
        if (!n) return Falha(n.error());
        feito += *n;
        continue;
      }
      auto n = c_.Read({mem_.get(), cap_});
      if (!n) return Falha(n.error());
      ini_ = 0;
      fim_ = *n;
      continue;
    }
    size_t k = std::min(fim_ - ini_, destino.size() - feito);
    std::memcpy(destino.data() + feito, mem_.get() + ini_, k);
    ini_ += k;
    feito += k;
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
  return (size_t{cab[1]} << 24) | (size_t{cab[2]} << 16) | (size_t{cab[3]} << 8) | cab[4];
}
}  // namespace

bool quadroGuardado(const LeitorBuffer& r) {
  auto cab = r.Espiar(kCabecalho);
  if (cab.empty()) return false;
  size_t n = tamanhoCarga(cab);
  // Grande demais é recusado só pelo cabeçalho.
  return n > kMaiorCarga || r.Guardados() - kCabecalho >= n;
}

Status lerQuadro(LeitorBuffer& r, Quadro& q, std::span<const uint8_t>& carga) {
  uint8_t cab[kCabecalho];
  if (auto s = r.LerExato(cab); !s) return s;
  size_t n = tamanhoCarga(cab);
  if (n > kMaiorCarga) return Falha(errQuadroGrande());
  q.tipo = cab[0];
  if (auto v = r.Espiar(n); v.size() == n && n > 0) {
    r.Pular(n);
    carga = v;
    return {};
  }
  q.carga.resize(n);
  carga = q.carga;
  return r.LerExato(q.carga);
}

Status lerQuadro(LeitorBuffer& r, Quadro& q) {
  std::span<const uint8_t> carga;
  auto s = lerQuadro(r, q, carga);
  if (s && carga.data() != q.carga.data()) q.carga.assign(carga.begin(), carga.end());
  return s;
}

base::Resultado<Quadro> lerQuadro(LeitorBuffer& r) {
  Quadro q;
  if (auto s = lerQuadro(r, q); !s) return std::unexpected(s.error());
  return q;
}

}  // namespace kelvara::retomavel
