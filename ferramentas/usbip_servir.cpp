// kelvara-usbip-servir --porta N [--usbdk [--dispositivo ID]]: serve por USB/IP em 127.0.0.1:N,
// uma conexão depois da outra, o aparelho simulado ou (com --usbdk) um aparelho capturado pela
// biblioteca do UsbDk (KELVARA_USBDK; a simulada lê os aparelhos de KELVARA_USBDK_SIM).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/tcp.h"
#include "simusb/aparelho_simulado.h"
#include "usbip/sessao.h"
#include "usbip/usbdk.h"

using namespace kelvara;

namespace {

// Os sinais só escrevem num pipe; quem encerra é a tarefa principal, que o lê.
int avisoFd[2] = {-1, -1};

// Besides being the signal handler, this is called directly by the server thread with 0 when
// accepting fails, so one pipe carries both reasons to stop.
void aoSinal(int sinal) {
  unsigned char b = static_cast<unsigned char>(sinal);
  [[maybe_unused]] auto r = write(avisoFd[1], &b, 1);
}

int uso() {
  std::fprintf(stderr, "uso: kelvara-usbip-servir --porta N [--usbdk [--dispositivo ID]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Stays at -1 while --porta is absent, which is refused after the loop; 0 is valid and lets the
  // system pick a free port, announced later through Endereco().
  long porta = -1;
  bool pelaUsbDk = false;
  std::string dispositivo;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--usbdk") == 0) {
      pelaUsbDk = true;
    } else if (std::strcmp(argv[i], "--dispositivo") == 0 && i + 1 < argc) {
      dispositivo = argv[++i];
    } else if (std::strcmp(argv[i], "--porta") == 0 && i + 1 < argc) {
      char* fim = nullptr;
      porta = std::strtol(argv[++i], &fim, 10);
      // Trailing text is refused: "80x" leaves fim on the x. The upper bound matters because the
      // value is later cast to uint16_t, where 65536 would become 0.
      if (*fim != '\0' || porta < 0 || porta > 65535) return uso();
    } else {
      return uso();
    }
  }
  if (porta < 0) return uso();

  // The pipe has to exist before the handlers are installed, since aoSinal writes to it.
  if (pipe2(avisoFd, O_CLOEXEC) != 0) {
    base::Logf("kelvara-usbip-servir: pipe: {}", std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = aoSinal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Listening comes before any capture, so a port already in use ends the program with no device
  // taken from the system.
  auto ouv = base::OuvinteTCP::Escutar("127.0.0.1", static_cast<uint16_t>(porta));
  if (!ouv) {
    base::Logf("kelvara-usbip-servir: {}", ouv.error().Texto());
    return 1;
  }
  const std::string busid = "1-1";
  simusb::AparelhoSimulado simulado;
  std::unique_ptr<usbip::AparelhoUsbDk> capturado;
  usbip::Aparelho* ap = &simulado;
  usbip::Exportado exp;
  if (pelaUsbDk) {
    auto l = usbdk::Listar();
    if (!l) {
      base::Logf("kelvara-usbip-servir: {}", l.error().Texto());
      return 1;
    }
    const usbdk::Info* escolhido = nullptr;
    // Without --dispositivo the first listed device wins; otherwise the ID is compared ignoring
    // case, so usb\vid_1209 matches USB\VID_1209.
    for (auto& i : *l)
      if (dispositivo.empty() || strcasecmp(i.IDWindows().c_str(), dispositivo.c_str()) == 0) {
        escolhido = &i;
        break;
      }
    if (!escolhido) {
      base::Logf("kelvara-usbip-servir: aparelho {} nao esta na lista do UsbDk", dispositivo);
      return 1;
    }
    // Built before Iniciar, so a failure here leaves no capture to undo.
    auto e = usbip::ExportarUsbDk(busid, *escolhido);
    if (!e) {
      base::Logf("kelvara-usbip-servir: {}", e.error().Texto());
      return 1;
    }
    auto c = usbdk::Iniciar(*escolhido);
    if (!c) {
      base::Logf("kelvara-usbip-servir: {}", c.error().Texto());
      return 1;
    }
    exp = std::move(*e);
    capturado = std::make_unique<usbip::AparelhoUsbDk>(*c);
    ap = capturado.get();
    base::Logf("servindo {} (capturado pelo UsbDk) como {} em {}", capturado->IDWindows(), busid, (*ouv)->Endereco());
  } else {
    exp = simulado.Exportar(busid);
    base::Logf("servindo o aparelho simulado {} em {}", busid, (*ouv)->Endereco());
  }

  // Guards atual and parando, which the server thread and the main thread share.
  std::mutex mu;
  base::ConexaoPtr atual;
  bool parando = false;
  std::atomic<bool> falhou = false;
  std::thread servidor([&] {
    for (;;) {
      auto c = (*ouv)->Aceitar();
      if (!c) {
        // ErrFechada is the normal end, caused by the main thread closing the listener; other
        // errors make the exit code 1.
        if (!c.error().Eh(base::ErrFechada())) {
          base::Logf("aceitar conexao: {}", c.error().Texto());
          falhou = true;
          aoSinal(0);  // acorda a tarefa principal
        }
        return;
      }
      {
        // Aceita no instante da parada: a conexão fecha sem sessão.
        std::lock_guard l(mu);
        if (parando) {
          (*c)->Close();
          return;
        }
        atual = *c;
      }
      std::string quem = (*c)->RemoteAddr();
      base::Logf("conexao de {}", quem);
      // Blocks for the whole session, so the next client waits until this one ends.
      auto r = usbip::ServirComRegistro(**c, *ap, nullptr, exp);
      base::Logf("conexao de {} encerrada: {}", quem, r ? "<nil>" : r.error().Texto());
      (*c)->Close();
      std::lock_guard l(mu);
      atual.reset();
    }
  });

  unsigned char sinal = 0;
  // A signal can interrupt the read after its byte is already in the pipe; the retry then picks it
  // up.
  while (read(avisoFd[0], &sinal, 1) < 0 && errno == EINTR) {
  }
  if (!falhou) base::Logf("sinal {} recebido, encerrando", sinal == SIGINT ? "SIGINT" : "SIGTERM");
  (*ouv)->Close();
  {
    // Setting parando and closing atual under one lock leaves no gap: a connection is either
    // registered and closed here, or sees parando and closes itself.
    std::lock_guard l(mu);
    parando = true;
    if (atual) atual->Close();
  }
  // The session uses *ap, so the thread must finish before the device is stopped.
  servidor.join();
  if (capturado) {
    // O aparelho volta ao sistema antes de o programa sair.
    if (auto r = capturado->Parar(); !r) base::Logf("kelvara-usbip-servir: {}", r.error().Texto());
  }
  return falhou ? 1 : 0;
}
