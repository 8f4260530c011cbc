#include "base/conexao.h"

namespace kelvara::base {

const Erro& ErrPrazo() {
  static const Erro e = Erro::Sentinela("prazo esgotado");
  return e;
}
const Erro& ErrFechada() {
  static const Erro e = Erro::Sentinela("conexão fechada");
  return e;
}
const Erro& ErrFim() {
  static const Erro e = Erro::Sentinela("fim da conexão");
  return e;
}

Status LerTudo(Conexao& c, std::span<uint8_t> buf) {
  size_t feito = 0;
  while (feito < buf.size()) {
    auto n = c.Read(buf.subspan(feito));
    if (!n) return Falha(n.error());
    feito += *n;
  }
  return {};
}

}  // namespace kelvara::base
