#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "plataforma/usbdk_abi_linux.h"
#include "plataforma/win32.h"

namespace kelvara::plataforma::win32 {

// O último erro é o errno da tarefa: as bibliotecas auxiliares o põem antes de voltar com falha.
Modulo CarregarBiblioteca(const std::string& caminho) {
  Modulo m = dlopen(caminho.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m && errno == 0) errno = ENOENT;
  return m;
}

void* ProcurarFuncao(Modulo m, const char* nome) { return m ? dlsym(m, nome) : nullptr; }

void* AlocarLocal(size_t n) {
  void* p = std::calloc(1, n ? n : 1);
  if (!p) errno = ENOMEM;
  return p;
}

void LiberarLocal(void* p) { std::free(p); }

Handle CriarEvento() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* e = new (std::nothrow) KelvaraEvento{KELVARA_EVENTO_MAGIA, fd};
  if (!e) {
    close(fd);
    errno = ENOMEM;
  }
  return e;
}

void SinalizarEvento(Handle h) { kelvara_sinalizar_evento(h); }

void EsperarObjeto(Handle h) {
  auto* e = static_cast<KelvaraEvento*>(h);
  pollfd p{e->fd, POLLIN, 0};
  // O eventfd nunca é lido: uma vez escrito fica sinalizado, como um evento de reinício manual.
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  KELVARA_TSAN_ADQUIRIR(e);
}

void FecharHandle(Handle h) {
  auto* e = static_cast<KelvaraEvento*>(h);
  if (!e || e->magia != KELVARA_EVENTO_MAGIA) return;
  // Lê o sinal antes de fechar: ordena o fechamento depois da escrita de quem sinalizou
  // (sem sinal, nada a ler e ninguém mais vai escrever).
  uint64_t v;
  [[maybe_unused]] auto r = read(e->fd, &v, sizeof v);
  close(e->fd);
  e->magia = 0;
  delete e;
}

void ResultadoSobreposto(Handle, void* ov) {
  // A conclusão já foi escrita quando o evento foi sinalizado: só a espera importa.
  Handle ev = nullptr;
  std::memcpy(&ev, static_cast<char*>(ov) + 24, sizeof ev);
  if (ev) EsperarObjeto(ev);
}

void CancelarES(Handle sistema, void* ov) {
  auto* s = static_cast<KelvaraSistema*>(sistema);
  if (s && s->magia == KELVARA_SISTEMA_MAGIA && s->cancelar) s->cancelar(s->ctx, ov);
}

uint32_t UltimoErro() { return static_cast<uint32_t>(errno); }

std::string TextoDoErro(uint32_t codigo) {
  char buf[256];
  return strerror_r(static_cast<int>(codigo), buf, sizeof buf);
}

std::string CaminhoBibliotecaUsbDk() {
  if (const char* c = std::getenv("KELVARA_USBDK"); c && *c) return c;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "libkelvara-usbdk.so";
  return (exe.parent_path() / "libkelvara-usbdk.so").string();
}

}  // namespace kelvara::plataforma::win32
