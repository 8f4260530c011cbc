/*
 * Reaches USB devices through the UsbDk helper library, whose functions are looked up by name at
 * run time. Listar turns the library's binary records into Info values, Iniciar captures one of
 * them as an Aparelho, and Enviar starts asynchronous transfers that Esperar finishes and frees.
 * In Aparelho, mu keeps the handle from being returned while a call uses it, and muPend guards the
 * set of pending transfers; where both are needed, mu is taken first. Parar sets fechado under mu,
 * and later calls on the handle are refused.
 */
#include "usbdk/usbdk.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "plataforma/win32.h"

namespace kelvara::usbdk {

namespace w = plataforma::win32;

namespace {

// Assinaturas das funções da biblioteca; cada argumento ocupa uma palavra de 64 bits.
using FnLista = int (*)(void** lista, uint32_t* n);
using FnLiberar = void (*)(void* p);
using FnConfiguracao = int (*)(void* pedido, void** desc, uint32_t* n);
using FnIniciar = void* (*)(void* id);
using FnSistema = void* (*)(void* h);
using FnHandle = int (*)(void* h);
using FnAlternativa = int (*)(void* h, uint64_t interface, uint64_t alternativa);
using FnPipe = int (*)(void* h, uint64_t endpoint);
using FnTransferir = int (*)(void* h, void* pedido, void* ov);

constexpr const char* naoInstalado = "UsbDk nao esta instalado neste PC";

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Builds the value from the highest byte down, one byte at a time, so p needs no alignment.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
void poe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// O texto do último erro do sistema, lido logo depois da chamada que falhou.
std::string erroSistema(uint32_t codigo) { return w::TextoDoErro(codigo); }

// Gives null for a null library or a missing function, so callers test the result before calling
// it. The cast is unchecked: F has to match the real signature.
template <class F>
F achar(Biblioteca* b, const char* nome) {
  return b ? reinterpret_cast<F>(b->funcao(nome)) : nullptr;
}

base::Erro ausente(const char* nome) { return base::Erro(fmt::format("{}: funcao ausente na biblioteca do UsbDk", nome)); }

// Offsets do bloco de uma transferência.
constexpr size_t offOv = TamPedidoBruto;
// A transfer is one block: request at 0..71, OVERLAPPED at 72..103, data from 104, then TamSobra
// spare bytes.
constexpr size_t offDados = TamPedidoBruto + TamOverlapped;

}  // namespace

// The values are matched to the struct fields by position, so reordering DescritorDispositivo
// would silently mix them up.
DescritorDispositivo LerDescritor(std::span<const uint8_t, 18> b) {
  return {b[0],          b[1],          le16(&b[2]),  b[4],  b[5],  b[6],  b[7],
          le16(&b[8]),   le16(&b[10]),  le16(&b[12]), b[14], b[15], b[16], b[17]};
}

std::string TextoUTF16(std::span<const uint8_t> campo) {
  std::u16string u;
  // Requiring i + 1 inside the field drops an odd last byte instead of reading past the end.
  for (size_t i = 0; i + 1 < campo.size(); i += 2) {
    char16_t c = static_cast<char16_t>(le16(&campo[i]));
    if (c == 0) break;
    u.push_back(c);
  }
  // UTF-16 para UTF-8; metade de par substituto vira U+FFFD.
  std::string s;
  // Appends one code point in 1 to 4 bytes. Example: U+00E7 is below 0x800, so it becomes C3 (C0 |
  // 3) and A7 (80 | 27).
  auto poe = [&](uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t c = u[i];
    // A high half followed by a low half is joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600, and the extra i++ skips the second half.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      poe(0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      poe(0xFFFD);
    } else {
      poe(c);
    }
  }
  return s;
}

std::string Info::IDWindows() const { return DeviceID + "\\" + InstanceID; }

// ---- biblioteca ----

Biblioteca::Biblioteca(std::string caminho) : caminho_(std::move(caminho)) {}

// A failed load leaves modulo_ null, so the next call tries again. This has to succeed before
// funcao is used, which searches in modulo_.
bool Biblioteca::Disponivel() {
  std::lock_guard l(mu_);
  if (!modulo_) modulo_ = w::CarregarBiblioteca(caminho_);
  return modulo_ != nullptr;
}

// Null results are stored too, so a missing function is searched for once per Biblioteca.
void* Biblioteca::funcao(const char* nome) {
  std::lock_guard l(mu_);
  for (auto& [n, f] : funcoes_)
    if (n == nome) return f;
  void* f = w::ProcurarFuncao(modulo_, nome);
  funcoes_.emplace_back(nome, f);
  return f;
}

int Biblioteca::Procuradas() {
  std::lock_guard l(mu_);
  return static_cast<int>(funcoes_.size());
}

base::Resultado<std::vector<Info>> Biblioteca::Listar() {
  if (!Disponivel()) return base::Falha(naoInstalado);
  auto obter = achar<FnLista>(this, "UsbDk_GetDevicesList");
  if (!obter) return base::Falha(ausente("UsbDk_GetDevicesList"));
  void* lista = nullptr;
  uint32_t n = 0;
  if (!obter(&lista, &n)) return base::Falha(fmt::format("UsbDk_GetDevicesList: {}", erroSistema(w::UltimoErro())));

  std::vector<Info> r;
  if (n > 0 && !lista) {
    // Sucesso sem memória com contagem: tratado como falha da própria chamada.
    if (auto liberar = achar<FnLiberar>(this, "UsbDk_ReleaseDevicesList")) liberar(lista);
    return base::Falha(fmt::format("UsbDk_GetDevicesList: lista ausente com {} aparelhos", n));
  }
  r.reserve(n);
  auto* p = static_cast<const uint8_t*>(lista);
  for (uint32_t i = 0; i < n; i++) {
    // Records are TamInfoBruta bytes apart, so record 2 starts at 1696. Widening i first keeps the
    // product from wrapping at 32 bits.
    const uint8_t* rec = p + size_t{i} * TamInfoBruta;
    Info info;
    // The two 400-byte text fields together are the 800-byte id that is also copied raw below.
    info.DeviceID = TextoUTF16({rec, 400});
    info.InstanceID = TextoUTF16({rec + 400, 400});
    info.Porta = le64(rec + 808);
    info.Velocidade = le64(rec + 816);
    std::copy_n(rec + 824, 18, info.Bruto.begin());
    info.Descritor = LerDescritor(info.Bruto);
    // The raw bytes are kept because later calls must name the device to the library in this form,
    // and the converted text stops at the first zero.
    std::copy_n(rec, TamIdDispositivo, info.id.begin());
    // A plain pointer: the Biblioteca has to outlive the Info values and devices that come from
    // it.
    info.bib = this;
    r.push_back(std::move(info));
  }
  // The values were copied out above, so nothing in r points into the list.
  if (auto liberar = achar<FnLiberar>(this, "UsbDk_ReleaseDevicesList")) liberar(lista);
  return r;
}

Biblioteca& Padrao() {
  // A local static is built on first use, once even when several threads arrive together.
  static Biblioteca b(w::CaminhoBibliotecaUsbDk());
  return b;
}

bool Disponivel() { return Padrao().Disponivel(); }
base::Resultado<std::vector<Info>> Listar() { return Padrao().Listar(); }

base::Resultado<std::vector<uint8_t>> DescritorConfiguracao(const Info& info, uint64_t indice) {
  if (!info.bib || !info.bib->Disponivel()) return base::Falha(naoInstalado);
  auto obter = achar<FnConfiguracao>(info.bib, "UsbDk_GetConfigurationDescriptor");
  if (!obter) return base::Falha(ausente("UsbDk_GetConfigurationDescriptor"));
  // The request is the 800-byte id followed by the 8-byte index, which fills its 808 bytes
  // exactly.
  std::array<uint8_t, TamPedidoConfiguracao> pedido{};
  std::copy(info.id.begin(), info.id.end(), pedido.begin());
  poe64(&pedido[800], indice);
  void* desc = nullptr;
  uint32_t n = 0;
  if (!obter(pedido.data(), &desc, &n))
    return base::Falha(fmt::format("UsbDk_GetConfigurationDescriptor: {}", erroSistema(w::UltimoErro())));
  std::vector<uint8_t> copia;
  // Remembered rather than returned at once, so that the release call below runs first. With n ==
  // 0 the result is an empty vector, not an error.
  bool vazio = n > 0 && !desc;
  if (!vazio) copia.assign(static_cast<const uint8_t*>(desc), static_cast<const uint8_t*>(desc) + n);
  if (auto liberar = achar<FnLiberar>(info.bib, "UsbDk_ReleaseConfigurationDescriptor")) liberar(desc);
  if (vazio) return base::Falha(fmt::format("UsbDk_GetConfigurationDescriptor: descritor ausente com {} bytes", n));
  return copia;
}

base::Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info& info) {
  if (!info.bib || !info.bib->Disponivel()) return base::Falha(naoInstalado);
  auto iniciar = achar<FnIniciar>(info.bib, "UsbDk_StartRedirect");
  if (!iniciar) return base::Falha(ausente("UsbDk_StartRedirect"));
  auto id = info.id;  // a biblioteca recebe uma cópia
  void* h = iniciar(id.data());
  // Both null and the Windows invalid handle value count as failure.
  if (h == nullptr || h == w::HandleInvalido())
    return base::Falha(fmt::format(
        "o UsbDk nao conseguiu pegar o aparelho (desplugue e plugue de novo; se continuar, reinicie o PC): {}",
        erroSistema(w::UltimoErro())));
  auto ap = std::shared_ptr<Aparelho>(new Aparelho);
  ap->info_ = info;
  ap->handle = h;
  // Waiting for and cancelling overlapped operations use this system handle; the library's own
  // functions take h.
  if (auto sis = achar<FnSistema>(info.bib, "UsbDk_GetRedirectorSystemHandle")) ap->sistema = sis(h);
  return ap;
}

// ---- aparelho capturado ----

base::Status Aparelho::Parar() {
  std::lock_guard l(mu);
  // A repeated call returns success without doing anything, whatever the first one returned.
  if (fechado) return {};
  // Set before the snapshot, while mu is held, so Enviar can't add a transfer that the cancel loop
  // would miss.
  fechado = true;
  std::vector<std::shared_ptr<Transferencia>> foto;
  {
    // The shared pointers in foto keep the transfers alive while they are cancelled after muPend
    // is released.
    std::lock_guard p(muPend);
    for (auto* t : pendentes)
      if (auto s = t->weak_from_this(); !s.expired()) foto.push_back(s.lock());
  }
  for (auto& t : foto) t->Cancelar();
  foto.clear();
  // Cancelling is just a request; a transfer leaves pendentes when its Esperar reaches liberar.
  // That needs muPend but not mu, so the set can drain while this method holds mu. After 5 s the
  // device is returned even if some remain.
  auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard p(muPend);
      if (pendentes.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= prazo) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto parar = achar<FnHandle>(info_.bib, "UsbDk_StopRedirect");
  if (!parar) return base::Falha(ausente("UsbDk_StopRedirect"));
  if (!parar(handle)) return base::Falha(fmt::format("UsbDk_StopRedirect: {}", erroSistema(w::UltimoErro())));
  return {};
}

// As chamadas de controle seguram o handle do começo ao fim, sob a mesma trava de Parar: nenhuma
// roda com o aparelho já devolvido.
template <class F, class... A>
base::Status Aparelho::chamar(const char* nome, A... a) {
  // Callers widen their arguments to uint64_t because they are passed on as they are to a function
  // type with 64-bit words. A result of 0 means failure.
  auto f = achar<F>(info_.bib, nome);
  if (!f) return base::Falha(ausente(nome));
  std::lock_guard l(mu);
  if (fechado) return base::Falha("aparelho sendo devolvido ao Windows");
  if (!f(handle, a...)) return base::Falha(fmt::format("{}: {}", nome, erroSistema(w::UltimoErro())));
  return {};
}

base::Status Aparelho::SetAltsetting(int interface, int alternativa) {
  return chamar<FnAlternativa>("UsbDk_SetAltsetting", static_cast<uint64_t>(interface),
                               static_cast<uint64_t>(alternativa));
}

base::Status Aparelho::ResetPipe(uint8_t endpoint) {
  return chamar<FnPipe>("UsbDk_ResetPipe", static_cast<uint64_t>(endpoint));
}

base::Status Aparelho::ResetDevice() { return chamar<FnHandle>("UsbDk_ResetDevice"); }

size_t Aparelho::Pendentes() {
  std::lock_guard l(muPend);
  return pendentes.size();
}

base::Resultado<TransferenciaPtr> Aparelho::Enviar(int tipo, uint8_t endpoint, bool in,
                                                    std::span<const uint8_t> dados, int64_t tamanho) {
  // Takes the larger of the two sizes, with a negative tamanho as 0: tamanho 64 with 8 bytes of
  // data gives 64, and -1 with 8 bytes gives 8.
  size_t tam = std::max(static_cast<size_t>(std::max<int64_t>(tamanho, 0)), dados.size());
  void* mem = w::AlocarLocal(offDados + tam + TamSobra);
  if (!mem) return base::Falha(erroSistema(w::UltimoErro()));
  void* ev = w::CriarEvento();
  if (!ev) {
    // Saved before the memory is freed, since that call could replace the last error.
    uint32_t e = w::UltimoErro();
    w::LiberarLocal(mem);
    return base::Falha(erroSistema(e));
  }
  auto t = std::shared_ptr<Transferencia>(new Transferencia);
  // Keeps the device alive while the transfer exists, as Esperar, Cancelar and liberar use it.
  t->aparelho = shared_from_this();
  t->memoria = mem;
  t->pedido = static_cast<uint8_t*>(mem);
  t->ov = t->pedido + offOv;
  t->evento = ev;
  t->tam_ = tam;
  // In the 64-bit OVERLAPPED, hEvent sits at offset 24; this is the event Esperar waits for.
  std::memcpy(t->pedido + offOv + 24, &ev, sizeof ev);
  uint8_t* area = t->pedido + offDados;
  if (tam > 0) {
    t->dados = {area, tam};
    std::copy(dados.begin(), dados.end(), area);
  }
  // Request fields by offset: endpoint 0, data address 8, length 16, type 24. Esperar later reads
  // the results at 48 and 56.
  poe64(t->pedido + 0, endpoint);
  poe64(t->pedido + 8, reinterpret_cast<uintptr_t>(area));
  poe64(t->pedido + 16, tam);
  poe64(t->pedido + 24, static_cast<uint64_t>(tipo));

  auto transferir = achar<FnTransferir>(info_.bib, in ? "UsbDk_ReadPipe" : "UsbDk_WritePipe");
  int r = 0;
  uint32_t erro = 0;
  {
    // Held from the fechado test to the end of the library call, so Parar can't return the handle
    // in between.
    std::unique_lock l(mu);
    if (fechado) {
      l.unlock();
      // The transfer isn't in pendentes yet; erasing an absent entry does nothing, so the same
      // cleanup serves here.
      t->liberar();
      return base::Falha("aparelho sendo devolvido ao Windows");
    }
    if (!transferir) {
      l.unlock();
      t->liberar();
      return base::Falha(ausente(in ? "UsbDk_ReadPipe" : "UsbDk_WritePipe"));
    }
    {
      std::lock_guard p(muPend);
      pendentes.insert(t.get());
    }
    r = transferir(handle, t->pedido, t->ov);
    // Read right after the call, before cleanup can overwrite it.
    erro = w::UltimoErro();
  }
  // 1 means already finished, so the event is set by hand and Esperar won't block. 2 means still
  // running. In both cases the caller must go on to Esperar, which frees the block and removes the
  // entry from pendentes.
  if (r == 1) {
    t->naHora_ = true;
    w::SinalizarEvento(ev);
    return t;
  }
  if (r == 2) return t;
  t->liberar();
  return base::Falha(fmt::format("transferencia recusada pelo UsbDk: {}", erroSistema(erro)));
}

// ---- transferência ----

Concluida Transferencia::Esperar() {
  w::EsperarObjeto(evento);
  w::ResultadoSobreposto(aparelho->sistema, ov);
  Concluida c;
  // The count and status come from the request block, so they and the data must be copied before
  // liberar frees it. The data is copied at full size; n tells how much was transferred.
  c.n = static_cast<int64_t>(le64(pedido + 48));
  c.status = static_cast<uint32_t>(le64(pedido + 56));
  c.dados.assign(dados.begin(), dados.end());
  liberar();
  return c;
}

void Transferencia::Cancelar() {
  std::lock_guard l(mu);
  // memoria is tested under the same lock that liberar takes, so ov can't be freed during the
  // cancel call.
  if (memoria) w::CancelarES(aparelho->sistema, ov);
}

bool Transferencia::Alocada() {
  std::lock_guard l(mu);
  return memoria != nullptr;
}

void Transferencia::liberar() {
  {
    std::lock_guard l(mu);
    // memoria also marks whether the block is still owned, so a second call doesn't close the
    // event or free the memory twice.
    if (memoria) {
      w::FecharHandle(evento);
      w::LiberarLocal(memoria);
      memoria = nullptr;
      evento = nullptr;
      dados = {};
    }
  }
  // Removed last, after the transfer's own lock is released: when Parar finds the set empty, the
  // blocks have already been freed.
  std::lock_guard p(aparelho->muPend);
  aparelho->pendentes.erase(this);
}

}  // namespace kelvara::usbdk
