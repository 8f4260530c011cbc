/*
 * Adapts a captured UsbDk device to the export session. Enumeration data becomes an exported
 * description whose active configuration is picked by value, and that value can be read from the
 * device with a control request. Session transfers are renumbered, submitted to the shared device
 * and returned as pending objects that forward waiting and cancelling.
 */
#include "usbip/usbdk.h"

#include <algorithm>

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

// Values 1 to 3 pass unchanged and 4 becomes 5; anything else, including 0, falls back to 3.
int velocidadeUSBIP(uint64_t v) {
  switch (v) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 5;
    default: return 3;
  }
}

base::Resultado<Exportado> ExportarUsbDk(const std::string& busid, const usbdk::Info& info, int ativa) {
  Exportado e{busid, velocidadeUSBIP(info.Velocidade), {info.Bruto.begin(), info.Bruto.end()}, {}, {}};
  // A reported count of 0 still tries index 0, so a successful export has at least one
  // configuration.
  int n = std::max<int>(info.Descritor.NumConfigurations, 1);
  for (int i = 0; i < n; i++) {
    auto cfg = usbdk::DescritorConfiguracao(info, static_cast<uint64_t>(i));
    if (!cfg) {
      // Sem a de índice 0 não há o que exportar; sem uma outra, só a troca para ela fica de fora.
      if (i == 0) return base::Falha(cfg.error());
      continue;
    }
    e.Outras.push_back(std::move(*cfg));
  }
  size_t escolhida = 0;
  // Byte 5 is bConfigurationValue; shorter descriptors never match. Matching by value matters
  // because skipped configurations shift positions: with values 1 and 3 kept, ativa 3 picks
  // position 1.
  for (size_t i = 0; i < e.Outras.size(); i++)
    if (e.Outras[i].size() > 5 && e.Outras[i][5] == ativa) escolhida = i;
  e.Configuracao = e.Outras[escolhida];
  return e;
}

base::Resultado<int> ConfiguracaoAtiva(usbdk::Aparelho& ap) {
  const uint8_t pedido[8] = {0x80, 8, 0, 0, 0, 0, 1, 0};  // GET_CONFIGURATION, 1 byte
  // The length covers the 8 setup bytes plus 1 reply byte, so the answer sits at index 8.
  auto t = ap.Enviar(0, 0, true, pedido, 9);
  if (!t) return base::Falha(t.error());
  auto c = (*t)->Esperar();
  if (c.status != 0 || c.n < 1 || c.dados.size() < 9)
    return base::Falha(fmt::format("GET_CONFIGURATION falhou (status {:08x})", c.status));
  return c.dados[8];
}

base::Resultado<PendentePtr> AparelhoUsbDk::Enviar(int tipo, uint8_t endpoint, bool in,
                                                  std::span<const uint8_t> dados, int tamanho) {
  int t;
  // Session types 0, 2 and 3 become 0, 1 and 2; others, such as 1, fail before anything is
  // submitted.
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
