// O controlador USB virtual do técnico: pluga o aparelho remoto servido num ouvinte local,
// despluga, e diz quem é o dono de uma conexão local. Três formas: usbip-win2 no Windows,
// o usbip do Linux com o vhci_hcd, e qualquer ferramenta com a linha de comando do usbip-win2
// (a simulada dos testes e da demo) escolhida por UsarFerramentaUsbip.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/conexao.h"
#include "base/erro.h"
#include "plataforma/comando.h"

namespace kelvara::agente {

class ControladorVirtual {
 public:
  virtual ~ControladorVirtual() = default;
  // Caminho da ferramenta; vazio quando não há.
  virtual std::string Caminho() const = 0;
  // Pluga o aparelho 1-1 servido em 127.0.0.1:porta; devolve a porta virtual ou o erro já com
  // o texto para o usuário.
  virtual base::Resultado<int> Plugar(uint16_t porta, const std::string& dispositivo) = 0;
  virtual void Desplugar(int portaVirtual) = 0;
  // Processo dono do socket que conectou ao ouvinte (erro quando não se sabe).
  virtual base::Resultado<int64_t> pidDaConexao(base::Conexao& c) = 0;
  // Se esse dono pode falar com o ouvinte.
  virtual bool DonoAceito(int64_t pid) = 0;
};

// Roda um comando com prazo: trocável nos testes.
using Executor = std::function<base::Resultado<plataforma::SaidaComando>(
    const std::string&, const std::vector<std::string>&, std::chrono::milliseconds prazo)>;

// Prazos das chamadas da ferramenta: o attach passa pelo túnel (o pedido de importação pode
// esperar uma retomada); as outras são locais.
inline constexpr std::chrono::seconds PrazoAttach{60};
inline constexpr std::chrono::seconds PrazoUsbipLocal{15};

// A ferramenta de UsarFerramentaUsbip (com a linha de comando do usbip-win2) ou o controlador do sistema.
std::unique_ptr<ControladorVirtual> ControladorPadrao();
// Só para testes, demo e benchmarks (o programa entregue nunca chama): a ferramenta simulada no lugar
// do controlador do sistema.
void UsarFerramentaUsbip(std::string caminho);
// A linha de comando do usbip-win2 com a ferramenta dada; `sistema` diz se o dono aceito é o
// processo de sistema do Windows (pid 4) ou um processo que o programa iniciou.
std::unique_ptr<ControladorVirtual> ControladorUsbipWin2(std::string caminho, bool sistema, Executor ex = {});
// O usbip do Linux (vhci_hcd). esperaPorta: quanto o "usbip port" pode levar para mostrar o
// aparelho plugado (o kernel ainda o enumera logo depois do attach; num túnel lento que cai, cada
// pedido da enumeração espera a retomada, e isso passa de 15 s). pastaVhci: a do controlador no
// sysfs, que existe só com o módulo carregado.
std::unique_ptr<ControladorVirtual> ControladorUsbipLinux(std::string caminho, Executor ex = {},
                                                          std::chrono::milliseconds esperaPorta = std::chrono::seconds(60),
                                                          std::string pastaVhci = "/sys/devices/platform/vhci_hcd.0");

// Caminho do usbip.exe: %ProgramFiles% (ou C:\Program Files), USBip, usbip.exe.
std::string caminhoUsbip();
// Número de série do id do aparelho que vale para --serial (1 a 15 letras ou dígitos ASCII).
std::string serieUsbip(const std::string& id);
// A porta virtual da conexão com 127.0.0.1:porta na saída de "usbip port" do Linux.
std::optional<int> portaNaListaLinux(const std::string& saida, uint16_t porta);
// Portas de endereços "ip:porta".
std::optional<uint16_t> portaDoEndereco(const std::string& endereco);

}  // namespace kelvara::agente
