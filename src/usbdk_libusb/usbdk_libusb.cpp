// Biblioteca auxiliar do UsbDk no Linux, sobre a libusb: as funções UsbDk_* com a ABI C e os
// registros que a ligação espera. Capturar é tirar os drivers do kernel de cada interface e
// reivindicá-las; devolver é soltá-las e religar os drivers. As transferências são assíncronas
// da libusb e terminam na tarefa de eventos desta biblioteca, que escreve o resultado no pedido
// e sinaliza o evento do OVERLAPPED, como o driver faz no Windows.
#include <libusb-1.0/libusb.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plataforma/usbdk_abi_linux.h"
#include "usbenum/id_linux.h"

#define EXPORTA __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;

constexpr size_t tamId = 800, tamInfo = 848;
constexpr const char* raizSys = "/sys/bus/usb/devices";

// Códigos USBD do fim de uma transferência.
constexpr uint32_t usbdSucesso = 0x00000000;
constexpr uint32_t usbdStall = 0xC0000004;
constexpr uint32_t usbdErroTransacao = 0xC0000011;
constexpr uint32_t usbdBabble = 0xC0000012;
constexpr uint32_t usbdSumiu = 0xC0007000;
constexpr uint32_t usbdCancelado = 0xC0010000;

void* invalido() { return reinterpret_cast<void*>(~uintptr_t{0}); }

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
void poe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void poeUTF16(uint8_t* campo, const std::string& s) {
  // Ids do Linux são ASCII (SerieValida só aceita ASCII visível); até 199 unidades e o zero.
  for (size_t i = 0; i < s.size() && i < 199; i++) campo[2 * i] = static_cast<uint8_t>(s[i]);
}

// O errno que a ligação lê como último erro, a partir do código da libusb.
int errnoDe(int r) {
  switch (r) {
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED: return EINTR;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED: return EOPNOTSUPP;
    default: return EIO;
  }
}

uint32_t usbdDe(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return usbdSucesso;
    case LIBUSB_TRANSFER_STALL: return usbdStall;
    case LIBUSB_TRANSFER_NO_DEVICE: return usbdSumiu;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_TIMED_OUT: return usbdCancelado;
    case LIBUSB_TRANSFER_OVERFLOW: return usbdBabble;
    default: return usbdErroTransacao;
  }
}

// Atributo do sysfs sem a quebra de linha final; vazio quando não existe.
std::string lerAtributo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  if (s.size() > 4096) s.resize(4096);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Um aparelho como a lista o vê, lido do sysfs (a mesma fonte da listagem do programa): o nome
// da pasta ("1-2.3"), o id de instância, o nó em /dev/bus/usb e os descritores crus.
struct Visto {
  std::string nome, id;
  int barramento = 0, endereco = 0;
  uint64_t porta = 0, velocidade = 0;
  std::vector<uint8_t> descritores;  // o de dispositivo (18 bytes) e cada configuração inteira
};

std::string hex4(uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Código de velocidade do UsbDk a partir do atributo "speed" do sysfs (Mb/s).
uint64_t velocidade(const std::string& mbps) {
  if (mbps == "1.5") return 1;
  if (mbps == "12") return 2;
  if (mbps == "480") return 3;
  if (mbps == "5000" || mbps == "10000" || mbps == "20000") return 4;
  return 0;
}

// Os aparelhos do sysfs em ordem de nome, sem os hubs raiz e sem o que o próprio PC anexou por
// USB/IP (abaixo do vhci_hcd). A lista da libusb dependeria do aviso de conexão do kernel, que
// sem udev pode chegar antes de o aparelho estar pronto: o sysfs é lido de novo a cada chamada.
std::vector<Visto> listar() {
  std::vector<Visto> r;
  std::error_code ec;
  for (fs::directory_iterator it(raizSys, ec), fim; !ec && it != fim; it.increment(ec)) {
    Visto v;
    v.nome = it->path().filename().string();
    if (v.nome.find(':') != std::string::npos || v.nome.starts_with("usb")) continue;
    std::error_code ec2;
    auto real = fs::canonical(it->path(), ec2);
    if (ec2 || kelvara::usbenum::AbaixoDeVhci(real.string())) continue;
    std::ifstream f(real / "descriptors", std::ios::binary);
    v.descritores.assign(std::istreambuf_iterator<char>(f), {});
    if (v.descritores.size() < 18 || v.descritores[1] != LIBUSB_DT_DEVICE) continue;
    const uint8_t* d = v.descritores.data();
    auto vid = static_cast<uint16_t>(d[8] | d[9] << 8), pid = static_cast<uint16_t>(d[10] | d[11] << 8);
    v.id = kelvara::usbenum::IdInstancia(hex4(vid), hex4(pid), lerAtributo(real / "serial"), v.nome);
    v.barramento = std::atoi(lerAtributo(real / "busnum").c_str());
    v.endereco = std::atoi(lerAtributo(real / "devnum").c_str());
    v.porta = std::strtoull(v.nome.substr(v.nome.find_last_of("-.") + 1).c_str(), nullptr, 10);
    v.velocidade = velocidade(lerAtributo(real / "speed"));
    r.push_back(std::move(v));
  }
  std::sort(r.begin(), r.end(), [](const Visto& a, const Visto& b) { return a.nome < b.nome; });
  return r;
}

// O id de 800 bytes como a lista o entrega: DeviceID e InstanceID em UTF-16.
std::vector<uint8_t> idBruto(const std::string& id) {
  std::vector<uint8_t> r(tamId, 0);
  auto b = id.rfind('\\');
  poeUTF16(r.data(), id.substr(0, b));
  poeUTF16(r.data() + 400, id.substr(b + 1));
  return r;
}

struct Redirecao;

// Uma transferência entregue à libusb, até o evento ser sinalizado.
struct Voo {
  Redirecao* red = nullptr;
  libusb_transfer* t = nullptr;
  usbdevfs_urb* urb = nullptr;  // controle grande, fora da libusb (veja `controleGrande`)
  uint8_t* pedido = nullptr;
  void* ov = nullptr;
  bool cancelar = false;  // pedido antes de a libusb aceitar a transferência
};

struct Redirecao {
  KelvaraSistema sis{};
  int fd = -1;
  std::string no;     // /dev/bus/usb/BBB/DDD
  int fdGrande = -1;  // segundo descritor, só dos controles grandes
  libusb_device_handle* h = nullptr;
  std::vector<int> reivindicadas;
  std::vector<int> semDriver;  // interfaces cujo driver do kernel foi tirado na captura
  bool aberta = true;
  bool soltarDepois = false;  // StopRedirect desistiu de esperar: solta quando emVoo esvaziar
  int emUso = 0;               // chamadas usando o handle agora (Parar espera por elas)
  std::map<void*, Voo*> emVoo;  // pela posição do OVERLAPPED
};

void cancelarLibusb(void* ctx, void* ov);

// Cancela uma transferência em voo, da libusb ou do segundo descritor.
void cancelarVoo(Voo& v) {
  if (v.urb) ioctl(v.red->fdGrande, USBDEVFS_DISCARDURB, v.urb);
  else libusb_cancel_transfer(v.t);
}

struct Estado {
  std::mutex mu;
  std::condition_variable cv;  // uma transferência saiu de emVoo
  libusb_context* ctx = nullptr;
  int erroInicio = 0;
  bool fim = false;
  std::thread eventos;
  // Vivas até o fim do processo: o handle de sistema pode chegar num cancelamento tardio.
  std::vector<std::unique_ptr<Redirecao>> redirecoes;

  ~Estado() {
    if (!ctx) return;
    {
      std::lock_guard l(mu);
      fim = true;
    }
    libusb_interrupt_event_handler(ctx);
    eventos.join();
    // Devolve ao kernel o que o programa não devolveu antes de sair, também o que um StopRedirect
    // esgotado deixou para depois: o que ainda está no aparelho é cancelado e esperado aqui.
    std::unique_lock l(mu);
    for (auto& r : redirecoes)
      if (r->h)
        for (auto& [ov, v] : r->emVoo) cancelarVoo(*v);
    auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto algumEmVoo = [&] {
      for (auto& r : redirecoes)
        if (r->h && !r->emVoo.empty()) return true;
      return false;
    };
    while (algumEmVoo() && std::chrono::steady_clock::now() < prazo) {
      l.unlock();
      timeval tv{0, 100000};
      libusb_handle_events_timeout(ctx, &tv);
      l.lock();
    }
    for (auto& r : redirecoes)
      if (r->h && r->emVoo.empty()) soltar(*r);
    l.unlock();
    libusb_exit(ctx);
  }

  // Inicia a libusb e a tarefa de eventos na primeira chamada; falso (errno posto) se não dá.
  bool pronto() {
    std::lock_guard l(mu);
    if (ctx) return true;
    if (erroInicio) {
      errno = erroInicio;
      return false;
    }
    // O aparelho é aberto pelo nó em /dev: a libusb não precisa varrer nem vigiar o barramento.
    libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    int r = libusb_init(&ctx);
    if (r != 0) {
      ctx = nullptr;
      erroInicio = errnoDe(r);
      errno = erroInicio;
      return false;
    }
    eventos = std::thread([this] { laco(); });
    return true;
  }

  void laco() {
    for (;;) {
      std::vector<Redirecao*> atrasadas;
      {
        std::lock_guard l(mu);
        if (fim) return;
        // Fechar dentro de uma conclusão da libusb não pode: as devoluções atrasadas são feitas
        // aqui, entre uma rodada de eventos e a próxima.
        for (auto& r : redirecoes)
          if (r->soltarDepois && r->emVoo.empty() && r->emUso == 0 && r->h) {
            r->soltarDepois = false;
            atrasadas.push_back(r.get());
          }
      }
      for (auto* r : atrasadas) soltar(*r);
      libusb_handle_events(ctx);
    }
  }

  // Solta as interfaces, religa os drivers do kernel e fecha o aparelho. O driver volta a toda
  // interface que foi nossa, não só às que tinham driver na captura: um programa que morreu no
  // meio de uma sessão deixa o aparelho sem driver, e a próxima captura não saberia disso.
  static void soltar(Redirecao& r) {
    for (int i : r.reivindicadas) libusb_release_interface(r.h, i);
    for (auto* lista : {&r.semDriver, &r.reivindicadas})
      for (int i : *lista) libusb_attach_kernel_driver(r.h, i);
    libusb_close(r.h);
    close(r.fd);
    if (r.fdGrande >= 0) close(r.fdGrande);
    r.h = nullptr;
    r.fd = r.fdGrande = -1;
  }
};

Estado& estado() {
  static Estado e;
  return e;
}

// O aparelho com esse id de 800 bytes; falso (errno ENODEV) se não está no PC.
bool acharPorId(const uint8_t* id, Visto& visto) {
  for (auto& v : listar()) {
    if (std::memcmp(idBruto(v.id).data(), id, tamId) != 0) continue;
    visto = std::move(v);
    return true;
  }
  errno = ENODEV;
  return false;
}

// O aparelho saiu do barramento? A libusb dá "sem aparelho" também para o que o kernel esvazia
// num SET_INTERFACE ou num reset; só um aparelho desligado recusa o pedido de informação.
bool desligado(int fd) {
  usbdevfs_connectinfo ci{};
  return ioctl(fd, USBDEVFS_CONNECTINFO, &ci) != 0 && errno == ENODEV;
}

// Fim de uma transferência: o resultado no pedido e o evento sinalizado.
void terminar(Voo* v, int64_t n, uint32_t st) {
  auto& s = estado();
  // O fd segue aberto: a devolução só fecha depois de emVoo esvaziar.
  if (st == usbdSumiu && !desligado(v->red->fd)) st = usbdCancelado;
  {
    std::lock_guard l(s.mu);
    v->red->emVoo.erase(v->ov);
  }
  s.cv.notify_all();
  poe64(v->pedido + 48, static_cast<uint64_t>(n));
  poe64(v->pedido + 56, st);
  void* ev = nullptr;
  std::memcpy(&ev, static_cast<char*>(v->ov) + 24, sizeof ev);
  if (v->t) libusb_free_transfer(v->t);
  delete v->urb;
  delete v;
  // Depois do sinal o bloco pode ser liberado pela ligação: nada mais o toca aqui.
  kelvara_sinalizar_evento(ev);
}

void LIBUSB_CALL aoTerminar(libusb_transfer* t) {
  auto* v = static_cast<Voo*>(t->user_data);
  terminar(v, t->actual_length, usbdDe(t->status));
}

// Código USBD do status de um URB do usbfs.
uint32_t usbdDeUrb(int st) {
  switch (st) {
    case 0: return usbdSucesso;
    case -EPIPE: return usbdStall;
    case -ENOENT:
    case -ECONNRESET:
    case -ETIMEDOUT: return usbdCancelado;
    case -ESHUTDOWN:
    case -ENODEV: return usbdSumiu;
    case -EOVERFLOW: return usbdBabble;
    default: return usbdErroTransacao;
  }
}

// Controle com mais de 4096 bytes de dados (descritores grandes, pedidos de fabricante): a libusb
// do Linux recusa essa fase de dados, o usbfs não. Vai como URB por um segundo descritor do
// aparelho, colhido aqui mesmo: no descritor da libusb ela colheria um URB que não é dela.
// O usbfs só aceita nesse descritor pedidos ao aparelho ou de fabricante; um pedido padrão ou de
// classe a uma interface (que é do primeiro descritor) volta EBUSY e termina em stall.
// Devolve 1 (terminou na hora) ou 2 (em voo), como transferir.
int controleGrande(Redirecao& red, uint8_t* pedido, void* ov, uint8_t* buf, uint32_t tam) {
  auto& s = estado();
  auto* v = new Voo{&red, nullptr, new usbdevfs_urb{}, pedido, ov};
  v->urb->type = USBDEVFS_URB_TYPE_CONTROL;
  v->urb->endpoint = 0;
  v->urb->buffer = buf;
  v->urb->buffer_length = static_cast<int>(tam);
  v->urb->usercontext = v;
  int r = 0, erro = 0;
  {
    std::lock_guard l(s.mu);
    if (red.fdGrande < 0) red.fdGrande = open(red.no.c_str(), O_RDWR | O_CLOEXEC);
    if (red.fdGrande < 0) {
      r = -1;
      erro = errno;
    } else {
      red.emVoo[ov] = v;
      r = ioctl(red.fdGrande, USBDEVFS_SUBMITURB, v->urb);
      erro = errno;
      if (r != 0) red.emVoo.erase(ov);
      // Um StopRedirect que começou durante a entrega já passou pelo cancelamento de emVoo.
      else if (!red.aberta) ioctl(red.fdGrande, USBDEVFS_DISCARDURB, v->urb);
    }
  }
  if (r != 0) {
    delete v->urb;
    delete v;
    // Recusa do usbfs é stall para quem pediu; "sem aparelho" só se ele saiu mesmo.
    poe64(pedido + 48, 0);
    poe64(pedido + 56, erro == ENODEV && desligado(red.fd) ? usbdSumiu : usbdStall);
    return 1;
  }
  int fd = red.fdGrande;
  try {
    // Uma colheita por URB: cada tarefa colhe um e termina o que colheu (pode ser o de outra).
    std::thread([fd] {
      usbdevfs_urb* pronto = nullptr;
      int rr;
      do rr = ioctl(fd, USBDEVFS_REAPURB, &pronto);
      while (rr != 0 && errno == EINTR);
      if (rr != 0 || !pronto) return;
      auto* feito = static_cast<Voo*>(pronto->usercontext);
      terminar(feito, pronto->actual_length, usbdDeUrb(pronto->status));
    }).detach();
  } catch (const std::system_error&) {
    // Sem tarefa para colher: cancela e colhe aqui.
    ioctl(fd, USBDEVFS_DISCARDURB, v->urb);
    usbdevfs_urb* pronto = nullptr;
    while (ioctl(fd, USBDEVFS_REAPURB, &pronto) != 0 && errno == EINTR) {
    }
    if (pronto) terminar(static_cast<Voo*>(pronto->usercontext), pronto->actual_length, usbdCancelado);
  }
  return 2;
}

void cancelarLibusb(void* ctx, void* ov) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  auto* red = static_cast<Redirecao*>(ctx);
  auto it = red->emVoo.find(ov);
  if (it == red->emVoo.end()) return;
  // Ainda não aceita pela libusb: quem a entrega cancela logo depois.
  it->second->cancelar = true;
  if (it->second->t || it->second->urb) cancelarVoo(*it->second);
}

// O handle da libusb de uma captura aberta, seguro durante toda a chamada: StopRedirect espera
// as chamadas em uso antes de fechar. Nulo (errno EBADF) depois de devolvida.
class Uso {
 public:
  explicit Uso(void* h) : red_(static_cast<Redirecao*>(h)) {
    auto& s = estado();
    std::lock_guard l(s.mu);
    if (!red_ || h == invalido() || !red_->aberta) {
      red_ = nullptr;
      errno = EBADF;
      return;
    }
    red_->emUso++;
  }
  ~Uso() {
    if (!red_) return;
    auto& s = estado();
    bool atrasada;
    {
      std::lock_guard l(s.mu);
      red_->emUso--;
      atrasada = red_->soltarDepois;
    }
    s.cv.notify_all();
    // A devolução atrasada esperava só por esta chamada: a tarefa de eventos acorda para fazê-la.
    if (atrasada) libusb_interrupt_event_handler(s.ctx);
  }
  Uso(const Uso&) = delete;
  Uso& operator=(const Uso&) = delete;
  libusb_device_handle* handle() const { return red_ ? red_->h : nullptr; }

 private:
  Redirecao* red_;
};

// Alguma interface da configuração ativa sem driver do kernel.
bool semDriverAlgum(libusb_device_handle* h) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(h), &cfg) != 0) return false;
  bool sem = false;
  for (int i = 0; i < cfg->bNumInterfaces; i++)
    if (libusb_kernel_driver_active(h, cfg->interface[i].altsetting[0].bInterfaceNumber) == 0) sem = true;
  libusb_free_config_descriptor(cfg);
  return sem;
}

// Tira os drivers do kernel das interfaces da configuração ativa e as reivindica.
int reivindicar(Redirecao& red) {
  libusb_config_descriptor* cfg = nullptr;
  int r = libusb_get_active_config_descriptor(libusb_get_device(red.h), &cfg);
  if (r == LIBUSB_ERROR_NOT_FOUND) return 0;  // aparelho sem configuração ativa: nada a reivindicar
  if (r != 0) return r;
  for (int i = 0; i < cfg->bNumInterfaces && r == 0; i++) {
    int num = cfg->interface[i].altsetting[0].bInterfaceNumber;
    if (libusb_kernel_driver_active(red.h, num) == 1) {
      r = libusb_detach_kernel_driver(red.h, num);
      if (r == 0) red.semDriver.push_back(num);
    }
    if (r == 0) r = libusb_claim_interface(red.h, num);
    if (r == 0) red.reivindicadas.push_back(num);
  }
  libusb_free_config_descriptor(cfg);
  return r;
}

// SET_CONFIGURATION pedido pelo técnico: o aparelho passa mesmo à configuração pedida (o kernel
// só troca com as interfaces soltas) e as interfaces da nova são reivindicadas. Termina na hora.
int configurar(Redirecao& red, uint8_t* pedido, uint8_t valor) {
  for (int i : red.reivindicadas) libusb_release_interface(red.h, i);
  red.reivindicadas.clear();
  int r = libusb_set_configuration(red.h, valor);
  // Mesmo se a troca falhou, a configuração que ficou volta a ser nossa.
  int rr = reivindicar(red);
  poe64(pedido + 48, 0);
  poe64(pedido + 56, r == 0 && rr == 0 ? usbdSucesso : r == LIBUSB_ERROR_NO_DEVICE ? usbdSumiu : usbdStall);
  return 1;
}

int transferir(void* h, void* pedidoV, void* ov) {
  auto& s = estado();
  auto* red = static_cast<Redirecao*>(h);
  auto* pedido = static_cast<uint8_t*>(pedidoV);
  Uso uso(h);
  libusb_device_handle* dev = uso.handle();
  if (!dev) return 0;
  auto ep = static_cast<unsigned char>(le64(pedido));
  auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(le64(pedido + 8)));
  uint64_t tam = le64(pedido + 16);
  uint64_t tipo = le64(pedido + 24);
  if (tam > 0x7FFFFFFF || tipo > 2 || (tipo == 0 && tam < LIBUSB_CONTROL_SETUP_SIZE)) {
    errno = EINVAL;
    return 0;
  }
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (!t) {
    errno = ENOMEM;
    return 0;
  }
  auto* v = new Voo{red, t, nullptr, pedido, ov};
  if (tipo == 0 && buf[0] == 0x00 && buf[1] == 9) {
    libusb_free_transfer(t);
    delete v;
    return configurar(*red, pedido, buf[2]);
  }
  if (tipo == 0) {
    // O setup vai à frente dos dados; um wLength maior que a área pedida é cortado a ela.
    auto wLength = static_cast<uint16_t>(buf[6] | buf[7] << 8);
    if (wLength > tam - LIBUSB_CONTROL_SETUP_SIZE) {
      wLength = static_cast<uint16_t>(tam - LIBUSB_CONTROL_SETUP_SIZE);
      buf[6] = static_cast<uint8_t>(wLength);
      buf[7] = static_cast<uint8_t>(wLength >> 8);
    }
    if (wLength > 4096) {
      libusb_free_transfer(t);
      delete v;
      return controleGrande(*red, pedido, ov, buf, LIBUSB_CONTROL_SETUP_SIZE + wLength);
    }
    libusb_fill_control_transfer(t, dev, buf, aoTerminar, v, 0);
  } else if (tipo == 1) {
    libusb_fill_bulk_transfer(t, dev, ep, buf, static_cast<int>(tam), aoTerminar, v, 0);
  } else {
    libusb_fill_interrupt_transfer(t, dev, ep, buf, static_cast<int>(tam), aoTerminar, v, 0);
  }
  {
    std::lock_guard l(s.mu);
    red->emVoo[ov] = v;
  }
  int r = libusb_submit_transfer(t);
  std::lock_guard l(s.mu);
  if (r != 0) {
    red->emVoo.erase(ov);
    libusb_free_transfer(t);
    delete v;
    if (r == LIBUSB_ERROR_NO_DEVICE) {
      // O aparelho saiu do PC: a transferência termina na hora com o status de aparelho sumido,
      // como o driver do Windows a completaria.
      poe64(pedido + 48, 0);
      poe64(pedido + 56, usbdSumiu);
      return 1;
    }
    errno = errnoDe(r);
    return 0;
  }
  // O cancelamento chegou antes da entrega; se já terminou, aoTerminar a tirou de emVoo.
  // Um StopRedirect que começou durante a entrega já passou pelo cancelamento de emVoo.
  if (auto it = red->emVoo.find(ov); it != red->emVoo.end() && it->second == v && (v->cancelar || !red->aberta))
    cancelarVoo(*v);
  return 2;
}

// Uma chamada de controle sobre o aparelho capturado; 1 no sucesso, 0 com errno.
template <class F>
int controle(void* h, F f) {
  Uso uso(h);
  libusb_device_handle* dev = uso.handle();
  if (!dev) return 0;
  int r = f(dev);
  if (r != 0) {
    errno = errnoDe(r);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

EXPORTA int UsbDk_GetDevicesList(void** lista, uint32_t* n) {
  auto vistos = listar();
  auto* p = static_cast<uint8_t*>(std::calloc(vistos.size() + 1, tamInfo));
  if (!p) {
    errno = ENOMEM;
    return 0;
  }
  for (size_t i = 0; i < vistos.size(); i++) {
    uint8_t* r = p + i * tamInfo;
    auto id = idBruto(vistos[i].id);
    std::memcpy(r, id.data(), tamId);
    poe64(r + 808, vistos[i].porta);
    poe64(r + 816, vistos[i].velocidade);
    std::memcpy(r + 824, vistos[i].descritores.data(), 18);
  }
  *lista = p;
  *n = static_cast<uint32_t>(vistos.size());
  return 1;
}

EXPORTA void UsbDk_ReleaseDevicesList(void* lista) { std::free(lista); }

// Os descritores crus vêm do sysfs (o de dispositivo e, em ordem, cada configuração inteira):
// legíveis por qualquer usuário, sem abrir o aparelho.
EXPORTA int UsbDk_GetConfigurationDescriptor(void* pedido, void** desc, uint32_t* n) {
  auto* p = static_cast<const uint8_t*>(pedido);
  Visto v;
  if (!acharPorId(p, v)) return 0;
  uint64_t indice = le64(p + 800);
  const auto& todos = v.descritores;
  size_t pos = todos[0];
  for (uint64_t i = 0; pos + 4 <= todos.size(); i++) {
    size_t total = todos[pos + 2] | todos[pos + 3] << 8;
    if (total < 4 || pos + total > todos.size()) break;
    if (i == indice) {
      auto* m = static_cast<uint8_t*>(std::malloc(total));
      if (!m) {
        errno = ENOMEM;
        return 0;
      }
      std::memcpy(m, todos.data() + pos, total);
      *desc = m;
      *n = static_cast<uint32_t>(total);
      return 1;
    }
    pos += total;
  }
  errno = EINVAL;
  return 0;
}

EXPORTA void UsbDk_ReleaseConfigurationDescriptor(void* desc) { std::free(desc); }

EXPORTA void* UsbDk_StartRedirect(void* id) {
  auto& s = estado();
  if (!s.pronto()) return invalido();
  Visto v;
  if (!acharPorId(static_cast<const uint8_t*>(id), v)) return invalido();
  // Um hub leva os aparelhos abaixo dele: não se cede.
  if (v.descritores[4] == LIBUSB_CLASS_HUB) {
    errno = EOPNOTSUPP;
    return invalido();
  }
  // O nó do aparelho aberto aqui e entregue à libusb: nada depende da lista dela.
  char no[64];
  std::snprintf(no, sizeof no, "/dev/bus/usb/%03d/%03d", v.barramento, v.endereco);
  auto red = std::make_unique<Redirecao>();
  red->fd = open(no, O_RDWR | O_CLOEXEC);
  if (red->fd < 0) return invalido();
  red->no = no;
  int r = libusb_wrap_sys_device(s.ctx, red->fd, &red->h);
  if (r != 0) {
    close(red->fd);
    errno = errnoDe(r);
    return invalido();
  }
  // Interface sem driver do kernel: o mais comum é um programa que capturou o aparelho e morreu no
  // meio de uma sessão, deixando-o no meio de uma transferência (um pendrive no meio de um comando
  // não responde mais ao próximo). Um reset o põe como recém-ligado antes de servir de novo.
  if (semDriverAlgum(red->h)) libusb_reset_device(red->h);
  r = reivindicar(*red);
  if (r != 0) {
    int e = errnoDe(r);
    Estado::soltar(*red);
    errno = e;
    return invalido();
  }
  red->sis = {KELVARA_SISTEMA_MAGIA, red.get(), cancelarLibusb};
  std::lock_guard l(s.mu);
  s.redirecoes.push_back(std::move(red));
  return s.redirecoes.back().get();
}

EXPORTA void* UsbDk_GetRedirectorSystemHandle(void* h) {
  return h && h != invalido() ? &static_cast<Redirecao*>(h)->sis : nullptr;
}

EXPORTA int UsbDk_StopRedirect(void* h) {
  auto& s = estado();
  auto* red = static_cast<Redirecao*>(h);
  std::unique_lock l(s.mu);
  if (!red || h == invalido() || !red->aberta) {
    errno = EBADF;
    return 0;
  }
  red->aberta = false;
  // O que ainda está no aparelho termina cancelado, como quando o handle fecha no Windows.
  for (auto& [ov, v] : red->emVoo) cancelarVoo(*v);
  // Uma chamada de controle em curso (um reset leva segundos) termina antes de o handle fechar.
  if (!s.cv.wait_for(l, std::chrono::seconds(5), [&] { return red->emVoo.empty() && red->emUso == 0; })) {
    // Fechar com transferências na libusb corromperia a memória delas: a devolução fica para
    // quando a última terminar (na tarefa de eventos) ou para a saída do programa.
    red->soltarDepois = true;
    l.unlock();
    libusb_interrupt_event_handler(s.ctx);
    errno = ETIMEDOUT;
    return 0;
  }
  l.unlock();
  // Num aparelho que saiu do PC soltar falha sem mal: não há mais o que devolver.
  Estado::soltar(*red);
  return 1;
}

EXPORTA int UsbDk_ReadPipe(void* h, void* pedido, void* ov) { return transferir(h, pedido, ov); }

EXPORTA int UsbDk_WritePipe(void* h, void* pedido, void* ov) { return transferir(h, pedido, ov); }

EXPORTA int UsbDk_SetAltsetting(void* h, uint64_t interface, uint64_t alt) {
  if (interface > 255 || alt > 255) {
    errno = EINVAL;
    return 0;
  }
  return controle(h, [&](libusb_device_handle* d) {
    return libusb_set_interface_alt_setting(d, static_cast<int>(interface), static_cast<int>(alt));
  });
}

EXPORTA int UsbDk_ResetPipe(void* h, uint64_t ep) {
  return controle(h, [&](libusb_device_handle* d) { return libusb_clear_halt(d, static_cast<unsigned char>(ep)); });
}

EXPORTA int UsbDk_ResetDevice(void* h) {
  return controle(h, [](libusb_device_handle* d) { return libusb_reset_device(d); });
}

}  // extern "C"
