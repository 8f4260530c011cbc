// Envelope assinado e manifesto das atualizações. Entradas que começam por "S" têm o resto
// assinado aqui com uma chave do próprio alvo, para o fuzzing passar da assinatura.
#include <cstdlib>
#include <string>
#include <string_view>

#include "atualizacao/atualizacao.h"
#include "atualizacao/publicar.h"

namespace {

struct Chaves {
  std::string privada, publica;
  Chaves() {
    auto p = kelvara::atualizacao::NovaChavePrivada();
    if (!p) std::abort();
    privada = *p;
    auto pub = kelvara::atualizacao::ChavePublica(privada);
    if (!pub) std::abort();
    publica = *pub;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  using namespace kelvara::atualizacao;
  static Chaves chaves;
  std::string_view s(reinterpret_cast<const char*>(dados), tamanho);
  if (s.starts_with("S")) {
    auto conteudo = std::string(s.substr(1));
    auto assinatura = Assinar(chaves.privada, conteudo);
    if (!assinatura) std::abort();
    std::string envelope = EscreverAssinado(Assinado{conteudo, *assinatura});
    auto m = Abrir(envelope, chaves.publica);
    // Conteúdo assinado que é um manifesto válido abre; o lido direto tem de concordar.
    if (m.has_value() != LerManifesto(conteudo).has_value()) std::abort();
    return 0;
  }
  (void)LerAssinado(s);
  (void)LerManifesto(s);
  (void)Abrir(s, chaves.publica);
  (void)NomeValido(s);
  auto quebra = s.find('\n');
  if (quebra != std::string_view::npos) (void)MaisNova(s.substr(0, quebra), s.substr(quebra + 1));
  (void)partes(s);
  return 0;
}
