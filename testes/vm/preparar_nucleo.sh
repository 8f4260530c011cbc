#!/usr/bin/env bash
# Núcleo do Debian para o convidado do qemu: baixa o pacote do kernel com o apt e só o desempacota
# (instalar o pacote refaria o initramfs desta máquina à toa), com os módulos indexados.
# Guarda em $KELVARA_CACHE/vm (padrão /var/cache/kelvara/vm) e imprime a pasta do núcleo.
set -euo pipefail
cache="${KELVARA_CACHE:-/var/cache/kelvara}/vm"
versao_apt() { apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: linux-image-\(.*-amd64\)$/\1/p' | head -1; }
versao=$(versao_apt)
if [ -z "$versao" ] && ! ls -d "$cache"/nucleo-* >/dev/null 2>&1; then
  # Máquina nova sem a lista de pacotes: atualiza uma vez.
  apt-get update -qq >/dev/null 2>&1 || true
  versao=$(versao_apt)
fi
if [ -z "$versao" ]; then
  # Sem a lista do apt, vale um núcleo que já esteja guardado.
  versao=$(ls -1 "$cache" 2>/dev/null | sed -n 's/^nucleo-//p' | sort -V | tail -1)
fi
[ -n "$versao" ] || { echo "preparar_nucleo: versão do kernel do Debian desconhecida" >&2; exit 1; }
pasta="$cache/nucleo-$versao"
if [ ! -f "$pasta/pronto" ]; then
  echo "baixando o kernel $versao do Debian para o convidado do qemu" >&2
  tmp=$(mktemp -d)
  chmod 755 "$tmp"  # o apt baixa como _apt
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -q "linux-image-$versao" >/dev/null)
  rm -rf "$pasta"
  mkdir -p "$pasta"
  dpkg-deb -x "$tmp"/linux-image-"$versao"_*.deb "$pasta/raiz"
  depmod -b "$pasta/raiz" "$versao"
  echo "$versao" > "$pasta/pronto"
fi
echo "$pasta"
