/* Contrato binário, no Linux, entre o programa e as bibliotecas auxiliares do UsbDk que
 * escrevemos (a simulada e a futura sobre libusb). No Windows quem cumpre esse papel é o
 * próprio sistema (eventos e E/S sobreposta); aqui os dois lados combinam estes registros.
 * Só C, para que qualquer biblioteca auxiliar possa incluir. */
#ifndef KELVARA_USBDK_ABI_LINUX_H
#define KELVARA_USBDK_ABI_LINUX_H

#include <stdint.h>
#include <unistd.h>

/* O ThreadSanitizer não enxerga a sincronização pelo eventfd: quem sinaliza publica, quem
 * espera adquire, no endereço do evento. */
#if defined(__SANITIZE_THREAD__)
#ifdef __cplusplus
extern "C" {
#endif
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
#ifdef __cplusplus
}
#endif
#define KELVARA_TSAN_ADQUIRIR(p) __tsan_acquire(p)
#define KELVARA_TSAN_PUBLICAR(p) __tsan_release(p)
#else
#define KELVARA_TSAN_ADQUIRIR(p) ((void)0)
#define KELVARA_TSAN_PUBLICAR(p) ((void)0)
#endif

/* O evento do OVERLAPPED (deslocamento 24 do registro de 32 bytes): um eventfd que, uma vez
 * escrito, fica legível até ser fechado (reinício manual). */
#define KELVARA_EVENTO_MAGIA 0x4b4c5645u
struct KelvaraEvento {
  uint32_t magia;
  int fd;
};

static inline void kelvara_sinalizar_evento(void* h) {
  struct KelvaraEvento* e = (struct KelvaraEvento*)h;
  uint64_t um = 1;
  if (e && e->magia == KELVARA_EVENTO_MAGIA) {
    KELVARA_TSAN_PUBLICAR(e);
    ssize_t r = write(e->fd, &um, sizeof um);
    (void)r;
  }
}

/* O handle de sistema do redirecionador (UsbDk_GetRedirectorSystemHandle): por ele o
 * CancelIoEx chega à biblioteca. cancelar volta logo; a transferência termina depois,
 * sinalizando o evento, como qualquer outra. */
#define KELVARA_SISTEMA_MAGIA 0x4b4c5353u
struct KelvaraSistema {
  uint32_t magia;
  void* ctx;
  void (*cancelar)(void* ctx, void* ov);
};

#endif
