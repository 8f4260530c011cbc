#!/usr/bin/env bash
# Demonstração do que já funciona, numa árvore otimizada (build/rel) e numa pasta temporária.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/dependencias.sh

cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARA_SANITIZAR=nenhum -DKELVARA_TESTES=OFF >/dev/null
alvos=(kelvara kelvara-usbip-servir)
cmake --build build/rel -j "$(nproc)" --target "${alvos[@]}"

tmp=$(mktemp -d)
pids=()
limpar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap limpar EXIT

echo
echo "== 1. Programa no modo cliente: cria a configuração por usuário"
XDG_CONFIG_HOME="$tmp/config" build/rel/src/app/kelvara --cliente
echo "--- $tmp/config/Kelvara/cliente.json:"
cat "$tmp/config/Kelvara/cliente.json"; echo

echo
echo "== 2. Servidor USB/IP com um aparelho simulado, listado pelo usbip do Linux"
build/rel/ferramentas/kelvara-usbip-servir --porta 0 >"$tmp/servir.log" 2>&1 &
pids+=($!)
porta=""
for _ in $(seq 50); do
  porta=$(grep -oE '127\.0\.0\.1:[0-9]+' "$tmp/servir.log" | head -1 | cut -d: -f2 || true)
  [ -n "$porta" ] && break
  sleep 0.1
done
cat "$tmp/servir.log"
USBIP=$(command -v usbip || echo /usr/sbin/usbip)
"$USBIP" --tcp-port "$porta" list -r 127.0.0.1
echo
echo "Demonstração concluída."
