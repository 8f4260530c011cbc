// Apoio dos alvos de fuzzing: uma conexão que entrega os bytes da entrada e depois o fim.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "base/conexao.h"

namespace kelvara::fuzz {

// Read entrega a entrada em pedaços (o tamanho de cada um vem do próprio leitor) e depois o fim;
// Write descarta. Sem prazos: nada aqui espera. `ocupada`: WriteVSemEsperar recusa, como um
// transporte cheio.
class ConexaoBytes final : public base::Conexao {
 public:
  explicit ConexaoBytes(std::span<const uint8_t> d, bool ocupada = true) : d_(d.begin(), d.end()), ocupada_(ocupada) {}
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    if (fechada_) return base::Falha(base::ErrFechada());
    if (pos_ >= d_.size()) return base::Falha(base::ErrFim());
    size_t n = std::min(buf.size(), d_.size() - pos_);
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Resultado<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard l(mu_);
    if (fechada_) return base::Falha(base::ErrFechada());
    escritos_ += buf.size();
    return buf.size();
  }
  base::Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> partes) override {
    if (ocupada_) return base::Falha(base::ErrOcupada());
    return WriteV(partes);
  }
  base::Status Close() override {
    std::lock_guard l(mu_);
    fechada_ = true;
    return {};
  }
  std::string LocalAddr() const override { return "fuzz:local"; }
  std::string RemoteAddr() const override { return "fuzz:remoto"; }
  base::Status SetDeadline(base::Instante) override { return {}; }
  base::Status SetReadDeadline(base::Instante) override { return {}; }
  base::Status SetWriteDeadline(base::Instante) override { return {}; }

 private:
  std::mutex mu_;
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
  size_t escritos_ = 0;
  bool fechada_ = false;
  bool ocupada_;
};

}  // namespace kelvara::fuzz
