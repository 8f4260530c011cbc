#!/usr/bin/env bash
# Instala (só o que falta) os pacotes Debian que o build, os testes e a demo usam.
set -euo pipefail
pacotes=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev libfmt-dev nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  usbip openssl
)
faltam=()
for p in "${pacotes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || faltam+=("$p")
done
[ ${#faltam[@]} -eq 0 ] && exit 0
echo "instalando: ${faltam[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${faltam[@]}" >/dev/null
