// USB/IP: comandos soltos e a sessão de exportação inteira, com o aparelho simulado, alimentada
// pela entrada como se fosse o cliente. As conclusões rodam na tarefa do alvo: a que terminou no
// Enviar responde na hora, a que ficou esperando (leitura sem dados, cancelamento) responde entre um
// comando e o próximo, assim que o aparelho a termina, ou no fim da sessão, cancelada.
#include <algorithm>
#include <memory>
#include <vector>

#include "bytes.h"
#include "simusb/aparelho_simulado.h"
#include "usbip/formato.h"
#include "usbip/registro.h"
#include "usbip/sessao.h"

namespace {

using namespace kelvara;

// Uma transferência do aparelho simulado que diz, sem bloquear, se já terminou.
class Vigiada final : public usbip::Pendente {
 public:
  explicit Vigiada(std::shared_ptr<bool> pronta) : pronta_(std::move(pronta)) {}
  usbip::PendentePtr p;
  void Cancelar() override { p->Cancelar(); }
  usbip::Conclusao Esperar() override { return p->Esperar(); }
  bool Concluida() const override { return *pronta_; }

 private:
  std::shared_ptr<bool> pronta_;
};

class AparelhoVigiado final : public usbip::Aparelho {
 public:
  explicit AparelhoVigiado(simusb::AparelhoSimulado& ap) : ap_(ap) {}
  base::Resultado<usbip::PendentePtr> Enviar(int tipo, uint8_t ep, bool in, std::span<const uint8_t> dados,
                                             int tamanho) override {
    auto pronta = std::make_shared<bool>(false);
    auto p = ap_.EnviarComAviso(tipo, ep, in, dados, tamanho, [pronta] { *pronta = true; });
    if (!p) return base::Falha(p.error());
    auto v = std::make_shared<Vigiada>(pronta);
    v->p = std::move(*p);
    return v;
  }
  base::Status ResetPipe(uint8_t ep) override { return ap_.ResetPipe(ep); }
  base::Status SetAltsetting(int i, int a) override { return ap_.SetAltsetting(i, a); }
  base::Status ResetDevice() override { return ap_.ResetDevice(); }

 private:
  simusb::AparelhoSimulado& ap_;
};

// Conclusões em espera, rodadas em ordem assim que a transferência delas termina.
class ConclusoesNaHora final : public usbip::Conclusoes {
 public:
  bool Iniciar(const usbip::PendentePtr& p, std::function<void()> f) override {
    fila_.push_back({p, std::move(f)});
    return true;
  }
  void Passo() override {
    // Uma conclusão pode terminar outra (o eco entrega a leitura pendente): até não sobrar nenhuma pronta.
    for (;;) {
      auto it = std::find_if(fila_.begin(), fila_.end(), [](const auto& e) { return e.first->Concluida(); });
      if (it == fila_.end()) return;
      auto f = std::move(it->second);
      fila_.erase(it);
      f();
    }
  }
  // Tudo já foi cancelado: cada uma volta na hora.
  void Drenar() override {
    Passo();
    auto resto = std::move(fila_);
    for (auto& [p, f] : resto) f();
  }

 private:
  std::vector<std::pair<usbip::PendentePtr, std::function<void()>>> fila_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Inicializações estáticas (descritores, códigos de erro) antes da bifurcação.
  simusb::AparelhoSimulado ap;
  (void)ap.Exportar("1-1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  std::span<const uint8_t> entrada(dados, tamanho);
  {
    fuzz::ConexaoBytes c(entrada);
    usbip::Leitor r(c);
    while (usbip::lerComando(r)) {
    }
  }
  {
    simusb::AparelhoSimulado ap;
    AparelhoVigiado vigiado(ap);
    ConclusoesNaHora conclusoes;
    fuzz::ConexaoBytes c(entrada);
    auto reg = usbip::NovoRegistro();
    (void)usbip::ServirComRegistro(c, vigiado, reg.get(), ap.Exportar("1-1"), false, conclusoes);
  }
  return 0;
}
