// Erros como valores: uma mensagem e, para os poucos erros comparados por
// identidade, um número único de sentinela.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace kelvara::base {

class Erro {
 public:
  Erro() = default;
  explicit Erro(std::string msg) : msg_(std::move(msg)) {}

  // Cria um erro com identidade própria (comparável com Eh).
  static Erro Sentinela(std::string msg);

  const std::string& Texto() const { return msg_; }
  // Verdadeiro quando este erro é (ou envolve) a sentinela dada.
  bool Eh(const Erro& sentinela) const { return id_ != 0 && id_ == sentinela.id_; }
  // "prefixo: mensagem", mantendo a identidade (como o %w do Go).
  Erro Envolver(std::string_view prefixo) const;
  // Outro texto com a mesma identidade (famílias de erro cujo texto varia).
  Erro ComTexto(std::string msg) const {
    Erro e(std::move(msg));
    e.id_ = id_;
    return e;
  }

 private:
  std::string msg_;
  uint64_t id_ = 0;
};

template <class T>
using Resultado = std::expected<T, Erro>;
using Status = std::expected<void, Erro>;

inline std::unexpected<Erro> Falha(std::string msg) { return std::unexpected(Erro(std::move(msg))); }
inline std::unexpected<Erro> Falha(Erro e) { return std::unexpected(std::move(e)); }

}  // namespace kelvara::base
