// Buffer de bytes do fluxo: o anel, fila que cresce sem nunca compactar.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace kelvara::retomavel {

// Fila de bytes em anel: acrescenta no fim e descarta do início sem mover nada. A
// capacidade só cresce (em potências de dois) e fica no pico: devolver e pedir de
// novo custaria uma falta de página por página a cada rajada.
//
// Duas formas de usar a memória sem a trava de quem guarda o anel:
// - quem lê os bytes já guardados segura Memoria(): um crescimento troca a memória,
//   mas a antiga vive até ele soltar;
// - quem enche o espaço livre pede Reservar e depois Comprometer; entre os dois, ninguém
//   mais acrescenta, e Descartar nunca move o espaço livre.
// Cópias entre um trecho contínuo e os até dois pedaços de um anel.
inline void copiarPara(const std::array<std::span<uint8_t>, 2>& destino, std::span<const uint8_t> origem) {
  size_t feito = 0;
  for (auto p : destino) {
    if (!p.empty()) std::memcpy(p.data(), origem.data() + feito, p.size());
    feito += p.size();
  }
}

inline void copiarDe(const std::array<std::span<const uint8_t>, 2>& origem, std::span<uint8_t> destino) {
  size_t feito = 0;
  for (auto p : origem) {
    if (!p.empty()) std::memcpy(destino.data() + feito, p.data(), p.size());
    feito += p.size();
  }
}

// Memória de um anel de n bytes (potência de dois).
std::shared_ptr<uint8_t[]> memoriaAnel(size_t n);

class Anel {
 public:
  size_t Tamanho() const { return n_; }
  bool Vazio() const { return n_ == 0; }
  std::shared_ptr<const uint8_t[]> Memoria() const { return mem_; }

  void Anexar(std::span<const uint8_t> b) {
    if (b.empty()) return;
    copiarPara(Reservar(b.size()), b);
    n_ += b.size();
  }

  // O espaço livre para os próximos n bytes, em até dois pedaços.
  std::array<std::span<uint8_t>, 2> Reservar(size_t n) {
    if (n == 0) return {};
    // Vazio: recomeça do início, onde a memória foi usada há pouco e ainda está no cache.
    // Quem reserva é o único que acrescenta, e com o anel vazio ninguém lê dele.
    if (n_ == 0) ini_ = 0;
    if (n_ + n > cap_) Crescer(n_ + n);
    size_t fim = (ini_ + n_) & (cap_ - 1);
    size_t k = std::min(n, cap_ - fim);
    return {std::span<uint8_t>(mem_.get() + fim, k), std::span<uint8_t>(mem_.get(), n - k)};
  }

  // Os primeiros n bytes reservados passam a fazer parte do anel.
  void Comprometer(size_t n) { n_ += n; }

  void Descartar(size_t n) {
    n_ -= n;
    if (n) ini_ = (ini_ + n) & (cap_ - 1);
  }

  // Os bytes [desde, desde + n) em até dois pedaços, na ordem.
  std::array<std::span<const uint8_t>, 2> Trecho(size_t desde, size_t n) const {
    if (n == 0) return {};
    size_t p = (ini_ + desde) & (cap_ - 1);
    size_t k = std::min(n, cap_ - p);
    return {std::span<const uint8_t>(mem_.get() + p, k), std::span<const uint8_t>(mem_.get(), n - k)};
  }

  void Copiar(size_t desde, std::span<uint8_t> destino) const { copiarDe(Trecho(desde, destino.size()), destino); }

 private:
  void Crescer(size_t minimo) {
    size_t novo = cap_ ? cap_ * 2 : 64 * 1024;
    while (novo < minimo) novo *= 2;
    auto m = memoriaAnel(novo);
    Copiar(0, {m.get(), n_});
    mem_ = std::move(m);
    cap_ = novo;
    ini_ = 0;
  }

  std::shared_ptr<uint8_t[]> mem_;
  size_t cap_ = 0;
  size_t ini_ = 0;
  size_t n_ = 0;
};

}  // namespace kelvara::retomavel
