#!/usr/bin/env bash
# Instala (só o que falta) os pacotes Debian que o build, os testes e a demo usam.
set -euo pipefail
pacotes=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev libfmt-dev nlohmann-json3-dev libsqlite3-dev libpq-dev postgresql-15 haproxy
  libgtest-dev libgmock-dev libbenchmark-dev
  usbip openssl libusb-1.0-0-dev
  qemu-system-x86 busybox-static kmod cpio usb.ids e2fsprogs iproute2
  libgtk-3-dev libwebkit2gtk-4.1-dev chromium xvfb xauth fonts-dejavu-core
  wixl msitools osslsigncode lintian systemd librsvg2-bin icoutils desktop-file-utils
)
faltam=()
for p in "${pacotes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' >/dev/null || faltam+=("$p")
done
# Node e npm só quando não há nenhum (um Node de outra origem já instalado serve e não se mistura).
command -v node >/dev/null && command -v npm >/dev/null || faltam+=(nodejs npm)
if [ ${#faltam[@]} -gt 0 ]; then
  echo "instalando: ${faltam[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${faltam[@]}" >/dev/null
fi

# playwright-core dos testes da página, só quando falta ou a trava mudou.
ui="$(dirname "$0")/../testes/ui"
marca="$ui/node_modules/.trava-instalada"
if [ ! -f "$marca" ] || ! cmp -s "$ui/package-lock.json" "$marca"; then
  echo "instalando os pacotes npm de testes/ui"
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$ui/package-lock.json" "$marca"
fi

# O kernel do Debian para o convidado do qemu dos testes vm (baixado uma vez e guardado).
"$(dirname "$0")/../testes/vm/preparar_nucleo.sh" >/dev/null
