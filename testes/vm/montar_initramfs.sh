#!/usr/bin/env bash
# Initramfs do convidado: busybox, os módulos do núcleo (com as dependências, em ordem de carga)
# e o init. Uso: montar_initramfs.sh PASTA_DO_NUCLEO SAIDA.img
set -euo pipefail
nucleo="$1"
saida="$2"
versao=$(cat "$nucleo/pronto")
aqui=$(cd "$(dirname "$0")" && pwd)
raiz=$(mktemp -d)
trap 'rm -rf "$raiz"' EXIT
mkdir -p "$raiz"/{bin,sbin,lib/modules,proc,sys,dev,tmp,etc}
cp /bin/busybox "$raiz/bin/busybox"
for a in $(/bin/busybox --list); do [ -e "$raiz/bin/$a" ] || ln -s busybox "$raiz/bin/$a"; done
# USB/IP dos dois lados, o xHCI do qemu, disco, teclado, serial, ext4, 9p e as filas do tc (bench).
modulos=(usbip-host vhci-hcd xhci-pci usb-storage sd_mod usbhid hid-generic evdev ftdi_sio ext4
  virtio_pci 9pnet_virtio 9p sch_netem sch_prio cls_u32 usbnet cdc_ether rndis_host)
modprobe -d "$nucleo/raiz" -S "$versao" --show-depends -a "${modulos[@]}" |
  awk '$1=="insmod"{print $2}' | awk '!visto[$0]++' | while read -r ko; do
    cp "$ko" "$raiz/lib/modules/"
    basename "$ko" >> "$raiz/modulos"
  done
cp "$aqui/init.sh" "$raiz/init"
chmod 755 "$raiz/init"
(cd "$raiz" && find . | cpio -o -H newc --quiet | gzip -1) > "$saida.tmp"
mv "$saida.tmp" "$saida"
