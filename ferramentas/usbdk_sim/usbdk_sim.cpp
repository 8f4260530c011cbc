// Biblioteca auxiliar do UsbDk simulada: as funções UsbDk_* com a ABI C e os registros que a
// ligação espera, com os aparelhos do simusb atrás delas. As transferências terminam na tarefa
// da própria biblioteca, sinalizando o evento do OVERLAPPED, como o driver faz no Windows.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#define EXPORTA __declspec(dllexport)
#else
#include "plataforma/usbdk_abi_linux.h"
#define EXPORTA __attribute__((visibility("default")))
#endif
#include "simusb/aparelho_simulado.h"
#include "usbdk_sim/controle.h"

namespace {

using namespace kelvara;

// An id record is two 400-byte UTF-16 fields, device id then instance id. A list record appends
// port, speed and an 18-byte descriptor, whose end at 824 + 18 = 842 still fits in 848.
constexpr size_t tamId = 800, tamInfo = 848;

// O último erro que a ligação lê: errno no Linux, o do Win32 no Windows.
#ifdef _WIN32
#define FALHAR(posix, win) SetLastError(win)
#else
// The argument for the other platform is dropped by the preprocessor, so the ERROR_ names need not
// exist in this branch.
#define FALHAR(posix, win) (errno = (posix))
#endif

// Shared by the current list and by any redirection that captured it, so replacing the
// configuration does not destroy a captured device.
struct Dispositivo {
  std::unique_ptr<simusb::AparelhoSimulado> ap;
  std::string deviceId, instanceId;
  uint64_t porta = 0, velocidade = 3;
  bool capturaRecusada = false;
  int capturaSegundos = 0;
  // With -1 no transfer matches, since the endpoint it is compared with is always 0 to 255.
  int eterna = -1;
  bool naHora = false;
  bool capturado = false;
  // Lookup key, compared byte for byte; it must start zeroed because poeUTF16 writes neither
  // terminator nor padding.
  std::array<uint8_t, tamId> id{};
};

struct Redirecao;

// Uma transferência entregue pela ligação, até o evento ser sinalizado.
struct Entrada {
  Redirecao* red = nullptr;
  // Both this and ov are the caller's memory, written or read at completion, so they must stay
  // valid until the event is signalled or the call returns 1.
  uint8_t* pedido = nullptr;
  void* ov = nullptr;
  usbip::PendentePtr p;
  // With registrada, decides who queues the entry: whichever of aoConcluir and transferir sets its
  // flag second, both under Estado::mu, so it is queued once.
  bool concluida = false;
  bool registrada = false;
};

// Its address is the handle given to the caller and also the context checked by cancelarSim.
struct Redirecao {
#ifdef _WIN32
  // Um handle de verdade (um evento), para GetOverlappedResult e CancelIoEx serem chamadas válidas.
  // O CancelIoEx não chega a uma DLL: aqui a transferência só termina cancelada no
  // UsbDk_StopRedirect, como quando o handle do redirecionador fecha.
  HANDLE sis = nullptr;
#else
  KelvaraSistema sis{};
#endif
  std::shared_ptr<Dispositivo> d;
  // Cleared by UsbDk_StopRedirect; the object itself stays allocated, so a later transfer on the
  // old handle fails with EBADF instead of reading freed memory.
  bool aberta = true;
};

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
void poe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Widens each byte to one UTF-16 unit, which is right for ASCII only. Stops at 200 units, the 400
// bytes of a field.
void poeUTF16(uint8_t* campo, const std::string& s) {
  for (size_t i = 0; i < s.size() && i < 200; i++) {
    campo[2 * i] = static_cast<uint8_t>(s[i]);
    campo[2 * i + 1] = 0;
  }
}

[[maybe_unused]] void cancelarSim(void* ctx, void* ov);

// Process-wide state; mu guards everything but the thread object. Device callbacks arrive with the
// device lock held and then take mu, so never hold mu while calling a device method that can
// finish a transfer: the two locks would be taken in opposite orders and could deadlock.
struct Estado {
  std::mutex mu;
  bool carregado = false;
  bool listarRecusado = false;
  std::vector<std::shared_ptr<Dispositivo>> atuais;
  std::vector<std::unique_ptr<Redirecao>> redirecoes;  // vivas até o fim do processo
  // Holds an entry while it is in flight. An OVERLAPPED address can serve only one transfer at a
  // time, since a second one would replace the first here.
  std::map<void*, std::shared_ptr<Entrada>> emVoo;     // pela posição do OVERLAPPED
  std::map<std::string, long> contadores;

  std::condition_variable cv;
  std::deque<std::shared_ptr<Entrada>> prontas;
  bool fim = false;
  std::thread tarefa;

  Estado() {
    // Started in the body, once every member the thread uses has been constructed.
    tarefa = std::thread([this] { concluirSempre(); });
  }
  ~Estado() {
    {
      std::lock_guard l(mu);
      fim = true;
    }
    cv.notify_all();
    tarefa.join();
  }

  // Escreve a conclusão no pedido e na área de dados e sinaliza o evento.
  static void entregar(Entrada& e, const usbip::Conclusao& c) {
    // Request layout used here and in transferir: endpoint at 0, buffer address at 8, length at
    // 16, type at 24, then the results, byte count at 48 and status at 56.
    uint8_t* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(le64(e.pedido + 8)));
    size_t tam = le64(e.pedido + 16);
    // Copies no more than the caller's buffer holds: 64 bytes arriving for a length of 8 copy 8.
    if (size_t k = std::min(tam, c.dados.size()); k > 0) std::memcpy(buf, c.dados.data(), k);
    poe64(e.pedido + 48, static_cast<uint64_t>(c.n));
    poe64(e.pedido + 56, c.status);
  }

  void sinalizar(const std::shared_ptr<Entrada>& e) {
    void* ev = nullptr;
    std::memcpy(&ev, static_cast<char*>(e->ov) + 24, sizeof ev);
    {
      // The entry leaves emVoo before the event fires. Once woken, the caller may reuse the same
      // OVERLAPPED, and a late erase would remove the new transfer.
      std::lock_guard l(mu);
      emVoo.erase(e->ov);
      contadores["em_andamento"]--;
    }
#ifdef _WIN32
    SetEvent(static_cast<HANDLE>(ev));
#else
    kelvara_sinalizar_evento(ev);
#endif
  }

  // Single consumer of prontas. It drops mu around delivery because Esperar may block and
  // sinalizar locks mu itself.
  void concluirSempre() {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return fim || !prontas.empty(); });
      // Returns only when the queue is empty, so entries already queued at shutdown are still
      // delivered.
      if (prontas.empty()) return;
      auto e = prontas.front();
      prontas.pop_front();
      l.unlock();
      // Esperar respeita o atraso do aparelho; as conclusões chegam em ordem de entrega.
      if (e->p) entregar(*e, e->p->Esperar());
      else entregar(*e, {{}, 0, usbip::UsbdCancelado});
      sinalizar(e);
      l.lock();
    }
  }

  // Call with mu held. The flag is set before reading, so an unreadable or malformed file is not
  // retried and leaves the list empty.
  void carregar() {
    if (carregado) return;
    carregado = true;
    if (const char* c = std::getenv("KELVARA_USBDK_SIM"); c && *c) {
      std::ifstream f(c);
      std::stringstream ss;
      ss << f.rdbuf();
      configurar(ss.str());
    }
  }

  // Call with mu held. Text that is not a JSON object returns false and leaves the current devices
  // untouched.
  bool configurar(const std::string& texto) {
    auto j = nlohmann::json::parse(texto, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    listarRecusado = j.value("listar_recusado", false);
    std::vector<std::shared_ptr<Dispositivo>> novos;
    int i = 0;
    for (auto& a : j.value("aparelhos", nlohmann::json::array())) {
      i++;
      auto d = std::make_shared<Dispositivo>();
      simusb::Config cfg;
      cfg.vid = static_cast<uint16_t>(std::stoul(a.value("vid", "1209"), nullptr, 16));
      cfg.pid = static_cast<uint16_t>(std::stoul(a.value("pid", "0001"), nullptr, 16));
      cfg.bcd = static_cast<uint16_t>(std::stoul(a.value("bcd", "0100"), nullptr, 16));
      d->velocidade = a.value("velocidade", 3);
      // Defaults to the 1-based position: the second device without "porta" or an id gets port 2
      // and instance "1-2".
      d->porta = a.value("porta", i);
      d->capturaRecusada = a.value("captura_recusada", false);
      d->capturaSegundos = a.value("captura_segundos", 0);
      d->eterna = a.value("transferencia_eterna", -1);
      d->naHora = a.value("concluir_na_hora", false);
      d->ap = std::make_unique<simusb::AparelhoSimulado>(cfg);
      // For vid "1209" and pid "0001", read as hexadecimal, this gives USB\VID_1209&PID_0001.
      d->deviceId = fmt::format("USB\\VID_{:04X}&PID_{:04X}", cfg.vid, cfg.pid);
      // "serie" wins over "instancia", which wins over the generated name.
      d->instanceId = a.value("serie", a.value("instancia", fmt::format("1-{}", i)));
      poeUTF16(d->id.data(), d->deviceId);
      poeUTF16(d->id.data() + 400, d->instanceId);
      novos.push_back(std::move(d));
    }
    atuais = std::move(novos);
    return true;
  }

  // Call with mu held and a full 800-byte id. Equal ids resolve to the first device. It does not
  // load the configuration, so a listing or a KelvaraSim_ call that loads it has to come first.
  std::shared_ptr<Dispositivo> porId(const uint8_t* id) {
    for (auto& d : atuais)
      if (std::memcmp(d->id.data(), id, tamId) == 0) return d;
    return nullptr;
  }
};

Estado& estado() {
#ifdef _WIN32
  // Nunca destruído: na saída do processo o Windows já matou a tarefa de conclusão antes de
  // descarregar a DLL, e o join esperaria para sempre.
  static Estado* e = new Estado;
  return *e;
#else
  static Estado e;
  return e;
#endif
}

// A transferência terminou no aparelho (trava do aparelho segura): entra na fila de entrega
// quando a ligação já a registrou.
void aoConcluir(const std::shared_ptr<Entrada>& e) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  e->concluida = true;
  // If not yet registered, EnviarComAviso has not returned to transferir and e->p is still unset;
  // transferir will see concluida and queue the entry itself.
  if (e->registrada) {
    s.prontas.push_back(e);
    s.cv.notify_one();
  }
}

void cancelarSim(void* ctx, void* ov) {
  auto& s = estado();
  usbip::PendentePtr p;
  {
    std::lock_guard l(s.mu);
    auto it = s.emVoo.find(ov);
    // An OVERLAPPED that already finished, or belongs to another redirection, is ignored.
    if (it == s.emVoo.end() || it->second->red != ctx) return;
    // Copied so that Cancelar runs without mu; the cancellation can call aoConcluir, which locks
    // it.
    p = it->second->p;
  }
  if (p) p->Cancelar();  // a eterna ignora o cancelamento
}

// Returns 0 on failure with the error set, 1 when the results are already written, and 2 when the
// event will announce the end.
int transferir(void* h, void* pedidoV, void* ov, bool in) {
  auto& s = estado();
  auto* red = static_cast<Redirecao*>(h);
  auto* pedido = static_cast<uint8_t*>(pedidoV);
  std::shared_ptr<Dispositivo> d;
  {
    std::lock_guard l(s.mu);
    if (!red || !red->aberta) {
      FALHAR(EBADF, ERROR_INVALID_HANDLE);
      return 0;
    }
    d = red->d;
  }
  auto ep = static_cast<uint8_t>(le64(pedido));
  auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(le64(pedido + 8)));
  auto tam = le64(pedido + 16);
  auto tipoUsbDk = le64(pedido + 24);
  // Translates the request's type: 0 stays 0, 1 becomes 2, 2 becomes 3; anything else, such as 3,
  // is rejected before the transfer is counted.
  int tipo = tipoUsbDk == 0 ? 0 : tipoUsbDk == 1 ? 2 : tipoUsbDk == 2 ? 3 : -1;
  if (tipo < 0) {
    FALHAR(EINVAL, ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto e = std::make_shared<Entrada>();
  e->red = red;
  e->pedido = pedido;
  e->ov = ov;
  {
    std::lock_guard l(s.mu);
    s.emVoo[ov] = e;
    s.contadores["transferencias"]++;
    s.contadores["em_andamento"]++;
  }
  // Never reaches the device, so p stays null; only UsbDk_StopRedirect ends it. A setting of 129
  // matches endpoint 0x81.
  if (static_cast<int>(ep) == d->eterna) {
    std::lock_guard l(s.mu);
    e->registrada = true;
    return 2;
  }
  std::span<const uint8_t> dados;
  // Type 0 hands its buffer to the device even on a read; other reads pass no data, only the
  // length.
  if (tipo == 0 || !in) dados = {buf, tam};
  // The callback holds the entry weakly because the entry owns the pending transfer; a strong
  // capture could close an ownership cycle.
  auto p = d->ap->EnviarComAviso(tipo, ep, in, dados, static_cast<int>(tam), [fraca = std::weak_ptr<Entrada>(e)] {
    if (auto e = fraca.lock()) aoConcluir(e);
  });
  if (!p) {
    std::lock_guard l(s.mu);
    s.emVoo.erase(ov);
    s.contadores["em_andamento"]--;
    FALHAR(ENODEV, ERROR_DEV_NOT_EXIST);
    return 0;
  }
  bool naHora = false;
  {
    std::lock_guard l(s.mu);
    e->p = *p;
    e->registrada = true;
    // The callback ran before registration and queued nothing, so this side must finish the job:
    // return it at once or queue it.
    if (e->concluida) {
      if (d->naHora) {
        naHora = true;
        s.emVoo.erase(ov);
        s.contadores["em_andamento"]--;
      } else {
        s.prontas.push_back(e);
        s.cv.notify_one();
      }
    }
  }
  if (naHora) {
    // Terminou já na chamada: resultado 1, sem evento (quem chamou sinaliza).
    Estado::entregar(*e, (*p)->Esperar());
    return 1;
  }
  return 2;
}

}  // namespace

extern "C" {

EXPORTA int UsbDk_GetDevicesList(void** lista, uint32_t* n) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  s.carregar();
  if (s.listarRecusado) {
    FALHAR(EIO, ERROR_IO_DEVICE);
    return 0;
  }
  // The extra record keeps the allocation non-empty with zero devices. Two devices take 3 × 848 =
  // 2544 bytes, and calloc leaves the unused gaps zero.
  auto* p = static_cast<uint8_t*>(std::calloc(s.atuais.size() + 1, tamInfo));
  for (size_t i = 0; i < s.atuais.size(); i++) {
    auto& d = *s.atuais[i];
    uint8_t* r = p + i * tamInfo;
    std::memcpy(r, d.id.data(), tamId);
    poe64(r + 808, d.porta);
    poe64(r + 816, d.velocidade);
    std::memcpy(r + 824, d.ap->Descritor().data(), 18);
  }
  *lista = p;
  *n = static_cast<uint32_t>(s.atuais.size());
  s.contadores["listas"]++;
  return 1;
}

EXPORTA void UsbDk_ReleaseDevicesList(void* lista) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  s.contadores["listas_liberadas"]++;
  std::free(lista);
}

EXPORTA int UsbDk_GetConfigurationDescriptor(void* pedido, void** desc, uint32_t* n) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  auto* p = static_cast<const uint8_t*>(pedido);
  auto d = s.porId(p);
  if (!d) {
    FALHAR(ENODEV, ERROR_DEV_NOT_EXIST);
    return 0;
  }
  // After the 800-byte id comes the configuration index; just index 0 is accepted.
  if (le64(p + 800) != 0) {
    FALHAR(EINVAL, ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& c = d->ap->Configuracao();
  // The caller gets its own copy, to be given back through UsbDk_ReleaseConfigurationDescriptor.
  auto* m = static_cast<uint8_t*>(std::malloc(c.size()));
  std::memcpy(m, c.data(), c.size());
  *desc = m;
  *n = static_cast<uint32_t>(c.size());
  s.contadores["configuracoes"]++;
  return 1;
}

EXPORTA void UsbDk_ReleaseConfigurationDescriptor(void* desc) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  s.contadores["configuracoes_liberadas"]++;
  std::free(desc);
}

EXPORTA void* UsbDk_StartRedirect(void* id) {
  auto& s = estado();
  std::shared_ptr<Dispositivo> d;
  int segundos = 0;
  {
    std::lock_guard l(s.mu);
    d = s.porId(static_cast<const uint8_t*>(id));
    if (!d) {
      FALHAR(ENODEV, ERROR_DEV_NOT_EXIST);
      // Failure is the all-ones pointer, the value of INVALID_HANDLE_VALUE, not null.
      return reinterpret_cast<void*>(~uintptr_t{0});
    }
    segundos = d->capturaSegundos;
  }
  // Captura demorada: o driver leva esse tempo para tirar o aparelho do Windows.
  if (segundos > 0) std::this_thread::sleep_for(std::chrono::seconds(segundos));
  // mu was free during the sleep, so the checks come after it: of two overlapping captures of one
  // device, the second to get here finds capturado set and fails with EBUSY.
  std::lock_guard l(s.mu);
  if (d->capturaRecusada) {
    FALHAR(EACCES, ERROR_ACCESS_DENIED);
    return reinterpret_cast<void*>(~uintptr_t{0});
  }
  if (d->capturado) {
    FALHAR(EBUSY, ERROR_BUSY);
    return reinterpret_cast<void*>(~uintptr_t{0});
  }
  d->capturado = true;
  auto r = std::make_unique<Redirecao>();
  r->d = d;
#ifdef _WIN32
  r->sis = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
  // The context pointer stays valid after the move below, which transfers ownership without
  // relocating the object.
  r->sis = {KELVARA_SISTEMA_MAGIA, r.get(), cancelarSim};
#endif
  s.redirecoes.push_back(std::move(r));
  s.contadores["capturas"]++;
  s.contadores["capturados"]++;
  return s.redirecoes.back().get();
}

EXPORTA void* UsbDk_GetRedirectorSystemHandle(void* h) {
#ifdef _WIN32
  return h ? static_cast<Redirecao*>(h)->sis : nullptr;
#else
  return h ? &static_cast<Redirecao*>(h)->sis : nullptr;
#endif
}

// Closes the handle first, so new transfers are refused, then cancels what is in flight. It does
// not wait: the events may be signalled after it returns.
EXPORTA int UsbDk_StopRedirect(void* h) {
  auto& s = estado();
  auto* red = static_cast<Redirecao*>(h);
  std::vector<std::shared_ptr<Entrada>> restantes;
  {
    std::lock_guard l(s.mu);
    if (!red || !red->aberta) {
      FALHAR(EBADF, ERROR_INVALID_HANDLE);
      return 0;
    }
    red->aberta = false;
    red->d->capturado = false;
    s.contadores["devolucoes"]++;
    s.contadores["capturados"]--;
    // Collected into a separate list because cancelling needs mu free and the delivery thread
    // erases from emVoo.
    for (auto& [ov, e] : s.emVoo)
      if (e->red == red) restantes.push_back(e);
  }
  // O que ainda estava no aparelho termina cancelado, como quando o handle fecha no Windows.
  for (auto& e : restantes) {
    if (e->p) {
      e->p->Cancelar();
    } else {
      // With no pending transfer there is no callback to queue the entry, so it goes straight to
      // the delivery thread, which reports it cancelled.
      std::lock_guard l(s.mu);
      s.prontas.push_back(e);
      s.cv.notify_one();
    }
  }
  return 1;
}

EXPORTA int UsbDk_ReadPipe(void* h, void* pedido, void* ov) {
  // Direction comes from the function called, not from the endpoint's top bit.
  return transferir(h, pedido, ov, true);
}

EXPORTA int UsbDk_WritePipe(void* h, void* pedido, void* ov) {
  return transferir(h, pedido, ov, false);
}

EXPORTA int UsbDk_SetAltsetting(void* h, uint64_t interface, uint64_t alt) {
  auto* red = static_cast<Redirecao*>(h);
  if (!red || !red->d->ap->SetAltsetting(static_cast<int>(interface), static_cast<int>(alt))) {
    FALHAR(EINVAL, ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

EXPORTA int UsbDk_ResetPipe(void* h, uint64_t ep) {
  auto* red = static_cast<Redirecao*>(h);
  if (!red || !red->d->ap->ResetPipe(static_cast<uint8_t>(ep))) {
    FALHAR(EINVAL, ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

EXPORTA int UsbDk_ResetDevice(void* h) {
  auto* red = static_cast<Redirecao*>(h);
  if (!red) {
    FALHAR(EBADF, ERROR_INVALID_HANDLE);
    return 0;
  }
  // Called without mu: the reset cancels pending reads, and their callbacks lock it.
  if (!red->d->ap->ResetDevice()) {
    FALHAR(ENODEV, ERROR_DEVICE_NOT_CONNECTED);
    return 0;
  }
  return 1;
}

EXPORTA int KelvaraSim_Configurar(const char* json) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  // Set even if the text is rejected, so the environment file can no longer replace what was
  // configured here.
  s.carregado = true;
  return s.configurar(json ? json : "") ? 1 : 0;
}

// The pointer is borrowed: reconfiguring destroys the device unless a redirection still holds it.
// The index starts at 0.
EXPORTA void* KelvaraSim_Aparelho(int i) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  s.carregar();
  if (i < 0 || static_cast<size_t>(i) >= s.atuais.size()) return nullptr;
  return s.atuais[static_cast<size_t>(i)]->ap.get();
}

EXPORTA long KelvaraSim_Contador(const char* nome) {
  auto& s = estado();
  std::lock_guard l(s.mu);
  // Uses find, so asking for an unknown name returns 0 without creating a counter.
  auto it = s.contadores.find(nome ? nome : "");
  return it == s.contadores.end() ? 0 : it->second;
}

}  // extern "C"
