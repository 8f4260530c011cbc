// Junta a sessão de exportação a um aparelho capturado pelo UsbDk.
#pragma once

#include <memory>
#include <string>

#include "usbdk/usbdk.h"
#include "usbip/sessao.h"

namespace kelvara::usbip {

// A descrição exportada de um aparelho da lista do UsbDk: a configuração com o valor `ativa` (a
// de índice 0 quando nenhuma tem esse valor), as outras para uma troca, a velocidade traduzida.
base::Resultado<Exportado> ExportarUsbDk(const std::string& busid, const usbdk::Info& info, int ativa = 0);

// O bConfigurationValue em que o aparelho capturado está (GET_CONFIGURATION): o sistema nem
// sempre ativa a de índice 0 (o Linux prefere uma de classe padrão a uma RNDIS, por exemplo).
base::Resultado<int> ConfiguracaoAtiva(usbdk::Aparelho& ap);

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
