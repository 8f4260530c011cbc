// O aparelho físico que o técnico pediu, pela biblioteca auxiliar do UsbDk: lista, captura,
// operações de controle, transferências assíncronas e devolução ao Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/erro.h"

namespace kelvara::usbdk {

class Biblioteca;

// Descritor de dispositivo USB de 18 bytes, campos na ordem do USB.
struct DescritorDispositivo {
  uint8_t Length = 0;
  uint8_t DescriptorType = 0;
  uint16_t BcdUSB = 0;
  uint8_t DeviceClass = 0;
  uint8_t DeviceSubClass = 0;
  uint8_t DeviceProtocol = 0;
  uint8_t MaxPacketSize0 = 0;
  uint16_t IDVendor = 0;
  uint16_t IDProduct = 0;
  uint16_t BcdDevice = 0;
  uint8_t Manufacturer = 0;
  uint8_t Product = 0;
  uint8_t SerialNumber = 0;
  uint8_t NumConfigurations = 0;
};
DescritorDispositivo LerDescritor(std::span<const uint8_t, 18> b);

// Registros binários trocados com a biblioteca (Windows 64 bits, little-endian).
inline constexpr size_t TamIdDispositivo = 800;
inline constexpr size_t TamInfoBruta = 848;
inline constexpr size_t TamPedidoConfiguracao = 808;
inline constexpr size_t TamPedidoBruto = 72;
inline constexpr size_t TamOverlapped = 32;
inline constexpr size_t TamSobra = 16;

// Um aparelho da lista do UsbDk. É um valor: cópias são independentes.
struct Info {
  std::string DeviceID;
  std::string InstanceID;
  uint64_t Porta = 0;
  uint64_t Velocidade = 0;
  DescritorDispositivo Descritor;
  std::array<uint8_t, 18> Bruto{};
  // O idDispositivo como a biblioteca deu, para nomear o aparelho de novo.
  std::array<uint8_t, TamIdDispositivo> id{};
  Biblioteca* bib = nullptr;

  // DeviceID, barra invertida, InstanceID.
  std::string IDWindows() const;
};

// Converte um campo UTF-16 de 200 unidades até o primeiro zero (o campo inteiro quando não há zero).
std::string TextoUTF16(std::span<const uint8_t> campo);

struct Concluida {
  std::vector<uint8_t> dados;  // a área de dados inteira
  int64_t n = 0;               // bytes transferidos, como o UsbDk contou
  uint32_t status = 0;         // código USBD
};

class Aparelho;

// Uma transferência entregue ao UsbDk.
class Transferencia : public std::enable_shared_from_this<Transferencia> {
 public:
  ~Transferencia() = default;
  Transferencia(const Transferencia&) = delete;
  Transferencia& operator=(const Transferencia&) = delete;

  // Bloqueia até o fim; chamada uma vez por transferência. A transferência é liberada na volta.
  Concluida Esperar();
  // Pede o cancelamento e volta na hora; sem efeito depois de liberada.
  void Cancelar();
  // Tamanho da área de dados e se ainda está alocada (para testes).
  size_t Tamanho() const { return tam_; }
  bool Alocada();
  // A biblioteca devolveu 1: terminou na própria chamada.
  bool ConcluidaNaHora() const { return naHora_; }

 private:
  friend class Aparelho;
  Transferencia() = default;
  void liberar();

  std::shared_ptr<Aparelho> aparelho;
  void* memoria = nullptr;
  uint8_t* pedido = nullptr;
  void* ov = nullptr;
  std::span<uint8_t> dados;
  void* evento = nullptr;
  std::mutex mu;
  size_t tam_ = 0;
  bool naHora_ = false;
};
using TransferenciaPtr = std::shared_ptr<Transferencia>;

// Um aparelho capturado. Feito só por Iniciar.
class Aparelho : public std::enable_shared_from_this<Aparelho> {
 public:
  const Info& info() const { return info_; }
  std::string IDWindows() const { return info_.IDWindows(); }

  // Cancela as transferências, espera até 5 s que terminem e devolve o aparelho ao Windows.
  base::Status Parar();
  base::Status SetAltsetting(int interface, int alternativa);
  base::Status ResetPipe(uint8_t endpoint);
  base::Status ResetDevice();

  // tipo na numeração do UsbDk: 0 controle, 1 bulk, 2 interrupção.
  base::Resultado<TransferenciaPtr> Enviar(int tipo, uint8_t endpoint, bool in, std::span<const uint8_t> dados,
                                           int64_t tamanho);
  size_t Pendentes();

 private:
  friend base::Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info& info);
  friend class Transferencia;
  Aparelho() = default;
  template <class F, class... A>
  base::Status chamar(const char* nome, A... a);

  Info info_;
  void* handle = nullptr;
  void* sistema = nullptr;
  std::mutex mu;
  bool fechado = false;
  std::mutex muPend;
  std::set<Transferencia*> pendentes;
};

// Carrega a biblioteca, se ainda não carregou; diz se está carregada.
bool Disponivel();
base::Resultado<std::vector<Info>> Listar();
base::Resultado<std::vector<uint8_t>> DescritorConfiguracao(const Info& info, uint64_t indice);
base::Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info& info);

// A biblioteca num caminho dado (o do sistema é o padrão; testes usam outros).
class Biblioteca {
 public:
  explicit Biblioteca(std::string caminho);
  Biblioteca(const Biblioteca&) = delete;
  Biblioteca& operator=(const Biblioteca&) = delete;

  bool Disponivel();
  base::Resultado<std::vector<Info>> Listar();
  // Endereço de uma função, procurada pelo nome na primeira chamada; nulo se não existe.
  void* funcao(const char* nome);
  // Quantas funções já foram procuradas (para testes).
  int Procuradas();

 private:
  std::string caminho_;
  std::mutex mu_;
  void* modulo_ = nullptr;
  std::vector<std::pair<std::string, void*>> funcoes_;
};

// A biblioteca do sistema, localizada uma vez.
Biblioteca& Padrao();

}  // namespace kelvara::usbdk
