#include "usbip/usbdk.h"

#include <fmt/format.h>

namespace kelvara::usbip {

namespace {

// A transferência do UsbDk como pendência da sessão: Cancelar e Esperar passam direto.
class pendenteUsbDk final : public Pendente {
 public:
  explicit pendenteUsbDk(usbdk::TransferenciaPtr t) : t_(std::move(t)) {}
  void Cancelar() override { t_->Cancelar(); }
  Conclusao Esperar() override {
    auto c = t_->Esperar();
    return {std::move(c.dados), c.n, c.status};
  }
  bool Concluida() const override { return t_->ConcluidaNaHora(); }

 private:
  usbdk::TransferenciaPtr t_;
};

}  // namespace

int velocidadeUSBIP(uint64_t v) {
  switch (v) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 5;
    default: return 3;
  }
}

base::Resultado<Exportado> ExportarUsbDk(const std::string& busid, const usbdk::Info& info) {
  auto cfg = usbdk::DescritorConfiguracao(info, 0);
  if (!cfg) return base::Falha(cfg.error());
  return Exportado{busid, velocidadeUSBIP(info.Velocidade), {info.Bruto.begin(), info.Bruto.end()}, std::move(*cfg)};
}

base::Resultado<PendentePtr> AparelhoUsbDk::Enviar(int tipo, uint8_t endpoint, bool in,
                                                  std::span<const uint8_t> dados, int tamanho) {
  int t;
  switch (tipo) {
    case 0: t = 0; break;
    case 2: t = 1; break;
    case 3: t = 2; break;
    default: return base::Falha(fmt::format("tipo de transferencia {} nao suportado", tipo));
  }
  auto r = ap_->Enviar(t, endpoint, in, dados, tamanho);
  if (!r) return base::Falha(r.error());
  return std::make_shared<pendenteUsbDk>(std::move(*r));
}

}  // namespace kelvara::usbip
