/*
 * Simulates a USB device in memory, with descriptors, control requests, an echo pair, a source
 * endpoint and reads that wait for data. EnviarComAviso turns each request into a transferencia
 * and either completes it on the spot or queues it in the fila of its endpoint. Queued reads
 * finish when data arrives through the echo or Fornecer, or when Cancelar, Travar or ResetDevice
 * ends them. Esperar then collects the result, after the configured delay. All of this shares one
 * nucleo, whose mutex guards the queues and counters and whose condition variable wakes whoever
 * waits for a change.
 */
#include "simusb/aparelho_simulado.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "usbip/formato.h"

namespace kelvara::simusb {

namespace {

// Limits the history only: the oldest Vista is dropped beyond this, while recebidas keeps
// counting.
constexpr size_t maxVistas = 1024;

// Multi-byte fields are little-endian: a vid of 0x1209 becomes 09 12. The first byte, 18, is the
// length of the whole descriptor.
std::vector<uint8_t> montarDescritor(const Config& c) {
  return {18,   1,    0x00, 0x02,  // USB 2.0
          0,    0,    0,    64,    // classe por interface; pacote 64 no endpoint 0
          static_cast<uint8_t>(c.vid), static_cast<uint8_t>(c.vid >> 8),
          static_cast<uint8_t>(c.pid), static_cast<uint8_t>(c.pid >> 8),
          static_cast<uint8_t>(c.bcd), static_cast<uint8_t>(c.bcd >> 8),
          1,    2,    3,     // textos: fabricante, produto, série
          1};                // uma configuração
}

std::vector<uint8_t> montarConfiguracao() {
  auto interface = [](uint8_t num, uint8_t alt, uint8_t neps, uint8_t sub) {
    return std::vector<uint8_t>{9, 4, num, alt, neps, 0xFF, sub, 0, 0};
  };
  auto endpoint = [](uint8_t ep, uint8_t tipo, uint16_t pacote, uint8_t intervalo) {
    return std::vector<uint8_t>{7, 5, ep, tipo, static_cast<uint8_t>(pacote), static_cast<uint8_t>(pacote >> 8),
                                intervalo};
  };
  // The endpoint count given to each interface must match the endpoint entries after it, and the
  // header's 2 must match the number of interfaces.
  std::vector<std::vector<uint8_t>> partes = {
      {9, 2, 0, 0, 2, 1, 0, 0x80, 50},  // 2 interfaces, configuração 1, 100 mA
      interface(0, 0, 3, 0), endpoint(EpEcoOut, 2, 512, 0), endpoint(EpEcoIn, 2, 512, 0),
      endpoint(EpInterrupcao, 3, 64, 4),
      interface(0, 1, 3, 0), endpoint(EpEcoOut, 2, 512, 0), endpoint(EpEcoIn, 2, 512, 0),
      endpoint(EpInterrupcao, 3, 1024, 1),
      interface(1, 0, 1, 1), endpoint(EpFonte, 2, 512, 0),
      interface(1, 1, 2, 1), endpoint(EpFonte, 2, 512, 0), endpoint(EpIso, 1, 1024, 1),
  };
  std::vector<uint8_t> c;
  for (auto& p : partes) c.insert(c.end(), p.begin(), p.end());
  // The total length is known only now. The parts add up to 9 + 30 + 30 + 16 + 23 = 108, so these
  // bytes become 108 and 0.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

std::vector<uint8_t> textoUSB(std::string_view s) {
  // Each character takes two bytes, so "Kelvara" gives a length of 2 + 14 = 16. The zero high byte
  // suits ASCII only, and the one-byte length allows at most 126 characters.
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * s.size()), 3};
  for (char ch : s) {
    d.push_back(static_cast<uint8_t>(ch));
    d.push_back(0);
  }
  return d;
}

bool epConhecido(uint8_t ep) {
  return ep == EpEcoOut || ep == EpEcoIn || ep == EpFonte || ep == EpInterrupcao || ep == EpIso;
}

}  // namespace

class transferencia;

// After atender runs, at most one of the two queues has entries: either data waits for a read or
// reads wait for data.
struct fila {
  std::deque<std::vector<uint8_t>> pacotes;
  std::deque<std::shared_ptr<transferencia>> esperando;
};

// Estado do aparelho, dividido com as transferências para que elas nunca
// fiquem com um ponteiro solto.
struct nucleo {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // qualquer mudança que testes e Esperar aguardam
  Config cfg;
  std::vector<uint8_t> descritor, configuracao;
  std::map<uint8_t, fila> filas;
  std::set<uint8_t> travados;
  bool desligado = false;
  int alt[2] = {0, 0};
  std::vector<uint8_t> guardado;
  std::deque<Vista> vistas;
  uint64_t recebidas = 0;
  // Transfers accepted but not yet collected by Esperar, including finished ones. esperando counts
  // only the reads still in a queue.
  int ativas = 0;
  int esperando = 0;
  int cancelamentos = 0;
  int resets = 0;
};

class transferencia final : public usbip::Pendente {
 public:
  transferencia(std::shared_ptr<nucleo> n, uint8_t ep, std::vector<uint8_t> buf, std::function<void()> aviso)
      : n_(std::move(n)), ep_(ep), buf_(std::move(buf)), aviso_(std::move(aviso)) {}

  // Com n_->mu tomado.
  void concluir(size_t bytes, uint32_t status) {
    // The buffer moves into fim_, so buffer() must not be used after this. The delivery time is
    // fixed here with the delay in force now. aviso_ runs with the mutex held, so it must not call
    // back into the device or it would deadlock.
    pronta_ = true;
    fim_ = {std::move(buf_), static_cast<int64_t>(bytes), status};
    entrega_ = base::Relogio::now() + n_->cfg.atraso;
    n_->cv.notify_all();
    if (aviso_) aviso_();
  }
  std::vector<uint8_t>& buffer() { return buf_; }
  bool pronta() const { return pronta_; }

  void Cancelar() override {
    std::lock_guard l(n_->mu);
    // A finished transfer keeps its result and isn't counted as cancelled. One that isn't ready is
    // still in the queue of its endpoint, because completion happens under the same mutex.
    if (pronta_) return;
    auto& esp = n_->filas[ep_].esperando;
    std::erase_if(esp, [&](auto& t) { return t.get() == this; });
    n_->esperando--;
    n_->cancelamentos++;
    concluir(0, usbip::UsbdCancelado);
  }

  usbip::Conclusao Esperar() override {
    std::unique_lock l(n_->mu);
    // Call once per transfer: the result is moved out and ativas drops. The timed wait below has a
    // predicate that is false, so other notifications don't cut the delay short.
    n_->cv.wait(l, [&] { return pronta_; });
    // Sem atraso configurado não dorme: mesmo com o prazo vencido, a espera iria ao kernel e
    // custaria uma troca de contexto a cada transferência.
    if (base::Relogio::now() < entrega_) n_->cv.wait_until(l, entrega_, [] { return false; });
    n_->ativas--;
    n_->cv.notify_all();
    return std::move(fim_);
  }

 private:
  std::shared_ptr<nucleo> n_;
  uint8_t ep_;
  std::vector<uint8_t> buf_;
  bool pronta_ = false;
  usbip::Conclusao fim_;
  base::Instante entrega_{};
  std::function<void()> aviso_;
};

namespace {

// Entrega pacotes às leituras pendentes, na ordem em que chegaram. Com n.mu tomado.
void atender(nucleo& n, fila& f) {
  while (!f.pacotes.empty() && !f.esperando.empty()) {
    auto t = f.esperando.front();
    f.esperando.pop_front();
    n.esperando--;
    auto& pac = f.pacotes.front();
    auto& buf = t->buffer();
    // A read takes from one packet only, and what doesn't fit stays for the next read. A 100-byte
    // packet meets two 64-byte reads as 64 and then 36; a 10-byte packet ends a 512-byte read with
    // 10.
    size_t k = std::min(pac.size(), buf.size());
    std::copy_n(pac.begin(), k, buf.begin());
    pac.erase(pac.begin(), pac.begin() + static_cast<std::ptrdiff_t>(k));
    if (pac.empty()) f.pacotes.pop_front();
    t->concluir(k, usbip::UsbdSucesso);
  }
}

// Resposta de um pedido de controle: os dados IN, ou nullopt para stall. Com n.mu tomado.
std::optional<std::vector<uint8_t>> controle(nucleo& n, const uint8_t* s, std::span<const uint8_t> saida) {
  uint8_t tipo = s[0], pedido = s[1];
  uint16_t wValue = usbip::le16USB(s + 2), wIndex = usbip::le16USB(s + 4);
  // Type and request form one number: 0x80 and 6 give 0x8006. Unknown descriptors and string
  // indexes leave the inner switches and end in a stall.
  switch (tipo << 8 | pedido) {
    case 0x8000: return std::vector<uint8_t>{0, 0};  // GET_STATUS
    case 0x8006:                                      // GET_DESCRIPTOR
      switch (wValue >> 8) {
        case 1: return n.descritor;
        case 2: return n.configuracao;
        case 3:
          switch (wValue & 0xFF) {
            // String 0 lists the supported languages; here only 0x0409, US English.
            case 0: return std::vector<uint8_t>{4, 3, 0x09, 0x04};
            case 1: return textoUSB("Kelvara");
            case 2: return textoUSB("Aparelho USB simulado");
            case 3: return textoUSB("KLV0001");
          }
      }
      return std::nullopt;
    case 0x8008: return std::vector<uint8_t>{1};  // GET_CONFIGURATION
    case 0x0009: return std::vector<uint8_t>{};   // SET_CONFIGURATION
    case 0x810A:                                  // GET_INTERFACE
      if (wIndex < 2) return std::vector<uint8_t>{static_cast<uint8_t>(n.alt[wIndex])};
      return std::nullopt;
    case 0x010B:  // SET_INTERFACE
      if (wIndex < 2 && wValue < 2) {
        n.alt[wIndex] = wValue;
        return std::vector<uint8_t>{};
      }
      return std::nullopt;
    case 0x0201:  // CLEAR_FEATURE(ENDPOINT_HALT)
      if (wValue != 0) return std::nullopt;
      n.travados.erase(static_cast<uint8_t>(wIndex));
      return std::vector<uint8_t>{};
  }
  // Vendor requests: one stores the OUT data, replacing what was there, and the other returns it.
  if (tipo == 0x40 && pedido == PedidoGuardar) {
    n.guardado.assign(saida.begin(), saida.end());
    return std::vector<uint8_t>{};
  }
  if (tipo == 0xC0 && pedido == PedidoLer) return n.guardado;
  return std::nullopt;
}

}  // namespace

AparelhoSimulado::AparelhoSimulado(Config c)
    : descritor_(montarDescritor(c)), configuracao_(montarConfiguracao()), n_(std::make_shared<nucleo>()) {
  n_->cfg = c;
  n_->descritor = descritor_;
  n_->configuracao = configuracao_;
}

AparelhoSimulado::~AparelhoSimulado() = default;

// Takes no lock because what it reads isn't changed after construction; DefinirAtraso touches only
// the delay.
usbip::Exportado AparelhoSimulado::Exportar(const std::string& busid) const {
  return {busid, n_->cfg.velocidade, descritor_, configuracao_};
}

base::Resultado<usbip::PendentePtr> AparelhoSimulado::Enviar(int tipo, uint8_t ep, bool in,
                                                             std::span<const uint8_t> dados, int tamanho) {
  return EnviarComAviso(tipo, ep, in, dados, tamanho, {});
}

base::Resultado<usbip::PendentePtr> AparelhoSimulado::EnviarComAviso(int tipo, uint8_t ep, bool in,
                                                                     std::span<const uint8_t> dados, int tamanho,
                                                                     std::function<void()> aviso) {
  std::lock_guard l(n_->mu);
  // A refusal happens before any counting, so it shows up neither in Vistas nor in Recebidas.
  if (n_->desligado) return base::Falha("aparelho simulado desligado");
  Vista v{tipo, ep, in, tamanho, {}};
  if (tipo == 0 && dados.size() >= 8) std::copy_n(dados.begin(), 8, v.setup.begin());
  n_->vistas.push_back(v);
  if (n_->vistas.size() > maxVistas) n_->vistas.pop_front();
  n_->recebidas++;
  n_->ativas++;

  // Large enough for both the requested length and the data sent, with the rest zero. A negative
  // tamanho counts as 0, so -1 with 5 bytes gives a 5-byte buffer.
  std::vector<uint8_t> buf(std::max(static_cast<size_t>(std::max(tamanho, 0)), dados.size()), 0);
  std::copy(dados.begin(), dados.end(), buf.begin());
  auto t = std::make_shared<transferencia>(n_, ep, std::move(buf), std::move(aviso));
  auto& b = t->buffer();

  // In a control transfer the first 8 bytes of the buffer are the setup and the data follows them.
  // The reported count leaves the setup out: with a 26-byte buffer, reading the device descriptor
  // fills 8 to 25 and reports 18. A longer reply is cut to the space available.
  if (tipo == 0) {
    if (b.size() < 8) {
      t->concluir(0, usbip::UsbdStallPid);
      return t;
    }
    auto saida = std::span<const uint8_t>(b).subspan(8);
    auto resp = controle(*n_, b.data(), in ? std::span<const uint8_t>{} : saida);
    if (!resp) {
      t->concluir(0, usbip::UsbdStallPid);
    } else if (in) {
      size_t k = std::min(resp->size(), b.size() - 8);
      std::copy_n(resp->begin(), k, b.begin() + 8);
      t->concluir(k, usbip::UsbdSucesso);
    } else {
      t->concluir(b.size() - 8, usbip::UsbdSucesso);
    }
    return t;
  }
  // Bit 7 of the address is the direction, so 0x81 with in = false stalls. The isochronous
  // endpoint is in the descriptor but also answers with a stall here.
  if (n_->travados.contains(ep) || !epConhecido(ep) || ep == EpIso || in != ((ep & 0x80) != 0)) {
    t->concluir(0, usbip::UsbdStallPid);
    return t;
  }
  switch (ep) {
    case EpEcoOut: {
      // The echo uses the size of the data, not of the buffer, which tamanho may have made larger.
      // An empty write succeeds without queuing a packet, and the OUT completes before any read
      // that its data releases.
      size_t k = dados.size();
      auto& f = n_->filas[EpEcoIn];
      if (k > 0) f.pacotes.emplace_back(dados.begin(), dados.end());
      t->concluir(k, usbip::UsbdSucesso);
      atender(*n_, f);
      break;
    }
    case EpFonte:
      // The pattern starts again at 0 in every transfer and wraps after 255, so byte 256 is 0.
      for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
      t->concluir(b.size(), usbip::UsbdSucesso);
      break;
    default: {  // 0x81, 0x83: esperam dados
      auto& f = n_->filas[ep];
      // The read always goes through the queue, and atender completes it at once if a packet is
      // already there. Waiters wake only after the mutex is released, so they see the count left
      // by atender.
      f.esperando.push_back(t);
      n_->esperando++;
      n_->cv.notify_all();
      atender(*n_, f);
    }
  }
  return t;
}

// Clears only the halt; queued packets stay.
base::Status AparelhoSimulado::ResetPipe(uint8_t ep) {
  std::lock_guard l(n_->mu);
  if (!epConhecido(ep)) return base::Falha(fmt::format("endpoint {:02x} inexistente", ep));
  n_->travados.erase(ep);
  return {};
}

base::Status AparelhoSimulado::SetAltsetting(int interface, int alternativa) {
  std::lock_guard l(n_->mu);
  if (interface < 0 || interface > 1 || alternativa < 0 || alternativa > 1)
    return base::Falha(fmt::format("interface {} sem alternativa {}", interface, alternativa));
  n_->alt[interface] = alternativa;
  return {};
}

base::Status AparelhoSimulado::ResetDevice() {
  std::lock_guard l(n_->mu);
  if (n_->desligado) return base::Falha("aparelho desligado");
  // Reads in the queues end as cancelled but don't raise cancelamentos, which counts calls to
  // Cancelar that took effect. Undelivered packets and the data kept by the vendor request survive
  // the reset.
  n_->travados.clear();
  n_->alt[0] = n_->alt[1] = 0;
  for (auto& [ep, f] : n_->filas) {
    while (!f.esperando.empty()) {
      f.esperando.front()->concluir(0, usbip::UsbdCancelado);
      f.esperando.pop_front();
      n_->esperando--;
    }
  }
  n_->resets++;
  return {};
}

int AparelhoSimulado::Resets() const {
  std::lock_guard l(n_->mu);
  return n_->resets;
}

void AparelhoSimulado::Fornecer(uint8_t ep, std::vector<uint8_t> pacote) {
  std::lock_guard l(n_->mu);
  auto& f = n_->filas[ep];
  f.pacotes.push_back(std::move(pacote));
  atender(*n_, f);
}

void AparelhoSimulado::Travar(uint8_t ep) {
  std::lock_guard l(n_->mu);
  // Ends the waiting reads with a stall and makes new transfers stall too, until CLEAR_FEATURE,
  // ResetPipe or ResetDevice removes the halt.
  n_->travados.insert(ep);
  auto& f = n_->filas[ep];
  while (!f.esperando.empty()) {
    f.esperando.front()->concluir(0, usbip::UsbdStallPid);
    f.esperando.pop_front();
    n_->esperando--;
  }
}

void AparelhoSimulado::Desligar(bool desligado) {
  std::lock_guard l(n_->mu);
  // Only new transfers and ResetDevice are refused; reads already waiting stay in their queues.
  n_->desligado = desligado;
}

void AparelhoSimulado::DefinirAtraso(std::chrono::nanoseconds atraso) {
  std::lock_guard l(n_->mu);
  // Applies to transfers that complete from now on; those already finished keep their delivery
  // time.
  n_->cfg.atraso = atraso;
}

std::vector<Vista> AparelhoSimulado::Vistas() const {
  std::lock_guard l(n_->mu);
  return {n_->vistas.begin(), n_->vistas.end()};
}

uint64_t AparelhoSimulado::Recebidas() const {
  std::lock_guard l(n_->mu);
  return n_->recebidas;
}

int AparelhoSimulado::Ativas() const {
  std::lock_guard l(n_->mu);
  return n_->ativas;
}

int AparelhoSimulado::Esperando() const {
  std::lock_guard l(n_->mu);
  return n_->esperando;
}

int AparelhoSimulado::Cancelamentos() const {
  std::lock_guard l(n_->mu);
  return n_->cancelamentos;
}

int AparelhoSimulado::Alternativa(int interface) const {
  std::lock_guard l(n_->mu);
  return interface >= 0 && interface < 2 ? n_->alt[interface] : -1;
}

// Lets a test continue once at least n reads are queued, without sleeping blindly. Returns false
// if the limit passes first.
bool AparelhoSimulado::EsperarEsperando(int n, std::chrono::nanoseconds limite) const {
  std::unique_lock l(n_->mu);
  return n_->cv.wait_for(l, limite, [&] { return n_->esperando >= n; });
}

}  // namespace kelvara::simusb
