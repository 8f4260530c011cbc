// Junta a sessão de exportação a um aparelho capturado pelo UsbDk.
#pragma once

#include <memory>
#include <string>

#include "usbdk/usbdk.h"
#include "usbip/sessao.h"

namespace kelvara::usbip {

// A descrição exportada de um aparelho da lista do UsbDk (configuração 0, velocidade traduzida).
base::Resultado<Exportado> ExportarUsbDk(const std::string& busid, const usbdk::Info& info);

// Velocidade do UsbDk para a do USB/IP.
int velocidadeUSBIP(uint64_t velocidadeUsbDk);

// O aparelho capturado servindo de Aparelho da sessão. Várias sessões podem usar o mesmo.
class AparelhoUsbDk final : public Aparelho {
 public:
  explicit AparelhoUsbDk(std::shared_ptr<usbdk::Aparelho> ap) : ap_(std::move(ap)) {}

  base::Resultado<PendentePtr> Enviar(int tipo, uint8_t endpoint, bool in, std::span<const uint8_t> dados,
                                      int tamanho) override;
  base::Status ResetPipe(uint8_t endpoint) override { return ap_->ResetPipe(endpoint); }
  base::Status SetAltsetting(int interface, int alternativa) override {
    return ap_->SetAltsetting(interface, alternativa);
  }
  base::Status ResetDevice() override { return ap_->ResetDevice(); }
  base::Status Parar() { return ap_->Parar(); }
  std::string IDWindows() const { return ap_->IDWindows(); }
  usbdk::Aparelho& capturado() { return *ap_; }

 private:
  std::shared_ptr<usbdk::Aparelho> ap_;
};

}  // namespace kelvara::usbip
