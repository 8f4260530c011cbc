// Buffers de bytes do fluxo: o anel (fila que cresce sem nunca compactar) e o lote
// linear onde os quadros são montados.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace kelvara::retomavel {

// Fila de bytes em anel: acrescenta no fim e descarta do início sem mover nada. A
// capacidade só cresce (em potências de dois) e fica no pico: devolver e pedir de
// novo custaria uma falta de página por página a cada rajada.
class Anel {
 public:
  size_t Tamanho() const { return n_; }
  bool Vazio() const { return n_ == 0; }

  void Anexar(std::span<const uint8_t> b) {
    if (b.empty()) return;
    if (n_ + b.size() > cap_) Crescer(n_ + b.size());
    size_t fim = (ini_ + n_) & (cap_ - 1);
    size_t k = std::min(b.size(), cap_ - fim);
    std::memcpy(mem_.get() + fim, b.data(), k);
    if (k < b.size()) std::memcpy(mem_.get(), b.data() + k, b.size() - k);
    n_ += b.size();
  }

  void Descartar(size_t n) {
    n_ -= n;
    ini_ = n_ ? (ini_ + n) & (cap_ - 1) : 0;
  }

  // Os bytes [desde, desde + n) em até dois pedaços, na ordem.
  std::array<std::span<const uint8_t>, 2> Trecho(size_t desde, size_t n) const {
    if (n == 0) return {};
    size_t p = (ini_ + desde) & (cap_ - 1);
    size_t k = std::min(n, cap_ - p);
    return {std::span<const uint8_t>(mem_.get() + p, k), std::span<const uint8_t>(mem_.get(), n - k)};
  }

  void Copiar(size_t desde, std::span<uint8_t> destino) const {
    size_t feito = 0;
    for (auto p : Trecho(desde, destino.size())) {
      if (!p.empty()) std::memcpy(destino.data() + feito, p.data(), p.size());
      feito += p.size();
    }
  }

 private:
  void Crescer(size_t minimo) {
    size_t novo = cap_ ? cap_ * 2 : 64 * 1024;
    while (novo < minimo) novo *= 2;
    std::unique_ptr<uint8_t[]> m(new uint8_t[novo]);
    Copiar(0, {m.get(), n_});
    mem_ = std::move(m);
    cap_ = novo;
    ini_ = 0;
  }

  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_ = 0;
  size_t ini_ = 0;
  size_t n_ = 0;
};

// Buffer linear que só cresce no fim e é esvaziado de uma vez.
class BufferBytes {
 public:
  BufferBytes() = default;
  BufferBytes(BufferBytes&& o) noexcept { *this = std::move(o); }
  BufferBytes& operator=(BufferBytes&& o) noexcept {
    mem_ = std::move(o.mem_);
    cap_ = std::exchange(o.cap_, 0);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }

  size_t Tamanho() const { return n_; }
  size_t Capacidade() const { return cap_; }
  std::span<const uint8_t> Dados() const { return {mem_.get(), n_}; }
  void Limpar() { n_ = 0; }

  // Garante espaço para mais n bytes; quem sabe o total pede uma vez só.
  void Reservar(size_t n) {
    if (n_ + n <= cap_) return;
    size_t novo = std::max(cap_ * 2, n_ + n);
    std::unique_ptr<uint8_t[]> m(new uint8_t[novo]);
    if (n_) std::memcpy(m.get(), mem_.get(), n_);
    mem_ = std::move(m);
    cap_ = novo;
  }

  // Acrescenta n bytes ainda não escritos e devolve onde escrevê-los.
  uint8_t* Estender(size_t n) {
    Reservar(n);
    uint8_t* p = mem_.get() + n_;
    n_ += n;
    return p;
  }

 private:
  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_ = 0;
  size_t n_ = 0;
};

}  // namespace kelvara::retomavel
