#!/usr/bin/env bash
# Demonstração do que já funciona, numa árvore otimizada (build/rel) e numa pasta temporária.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/dependencias.sh

cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARA_SANITIZAR=nenhum -DKELVARA_TESTES=OFF >/dev/null
alvos=(kelvara-teste kelvara-usbip-servir kelvara-servidor kelvara-demo-agentes kelvara-usbdk-sim kelvara-vhci-sim
  kelvara-usbdk kelvara-usb-real)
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
# A página fica servida em 127.0.0.1 (sem abrir navegador) até o SIGTERM, que fecha em ordem.
XDG_CONFIG_HOME="$tmp/config" KELVARA_NAVEGADOR=nenhum KELVARA_ENDERECO_PAGINA="$tmp/endereco" \
  build/rel/src/app/kelvara-teste --cliente --janela=navegador &
pid_cli=$!
for _ in $(seq 200); do [ -s "$tmp/endereco" ] && break; sleep 0.05; done
kill -TERM "$pid_cli"; wait "$pid_cli"
echo "--- $tmp/config/Kelvara/cliente.json:"
cat "$tmp/config/Kelvara/cliente.json"; echo

# Espera uma linha do registro de um processo e devolve o trecho pedido.
esperar_no_log() {
  local arquivo=$1 padrao=$2
  for _ in $(seq 100); do
    if grep -qE "$padrao" "$arquivo" 2>/dev/null; then grep -oE "$padrao" "$arquivo" | head -1; return 0; fi
    sleep 0.1
  done
  echo "nao apareceu em $arquivo: $padrao" >&2; cat "$arquivo" >&2; return 1
}

echo
echo "== 2. Servidor de retransmissão com TLS (certificado próprio gerado na primeira vez)"
KELVARA_CHAVE_CADASTRO=chave-da-demo build/rel/servidor/kelvara-servidor --endereco 127.0.0.1 --porta 0 \
  --dados "$tmp/servidor" >"$tmp/servidor.log" 2>&1 &
pids+=($!)
porta_srv=$(esperar_no_log "$tmp/servidor.log" 'ouvindo em 127\.0\.0\.1:[0-9]+' | cut -d: -f2)
fixado=$(esperar_no_log "$tmp/servidor.log" 'SHA-256: [0-9a-f]{64}' | cut -d' ' -f2)
cat "$tmp/servidor.log"

echo
echo "== 3. Técnico e cliente pelo servidor: conta, código, dispositivos, bloqueios e uma sessão USB inteira"
# O cliente captura o aparelho pela biblioteca simulada do UsbDk; o técnico o pluga pelo
# controlador virtual simulado (a linha de comando do usbip-win2).
echo '{"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001"}]}' >"$tmp/usbdk-sim.json"
KELVARA_USBDK="$PWD/build/rel/ferramentas/libkelvara-usbdk-sim.so" KELVARA_USBDK_SIM="$tmp/usbdk-sim.json" \
  KELVARA_USBIP="$PWD/build/rel/ferramentas/kelvara-vhci-sim" KELVARA_VHCI_SIM_DIR="$tmp/vhci" KELVARA_TESTE_QUEDA=2 \
  build/rel/ferramentas/kelvara-demo-agentes --servidor "wss://127.0.0.1:$porta_srv/ws" --fixado "$fixado" \
  --chave-cadastro chave-da-demo --sessao 2>"$tmp/agentes.log"
echo "--- registro dos agentes (trechos):"
grep -E "compartilhando|plugado na porta|TESTE: derrubando|caiu: reconectando|devolvido|desplugado|diagnostico enviado" \
  "$tmp/agentes.log" | head -20

echo
echo "== 4. Servidor USB/IP com um aparelho simulado, listado pelo usbip do Linux"
build/rel/ferramentas/kelvara-usbip-servir --porta 0 >"$tmp/servir.log" 2>&1 &
pids+=($!)
porta=$(esperar_no_log "$tmp/servir.log" '127\.0\.0\.1:[0-9]+' | cut -d: -f2)
cat "$tmp/servir.log"
USBIP=$(command -v usbip || echo /usr/sbin/usbip)
"$USBIP" --tcp-port "$porta" list -r 127.0.0.1

echo
echo "== 5. USB de verdade: um Linux no qemu com um pendrive emulado, técnico e cliente no mesmo kernel"
# O cliente captura o pendrive pela libkelvara-usbdk.so (libusb); o técnico o pluga pelo usbip do
# Linux no vhci_hcd; tudo pelo servidor de retransmissão, dentro do convidado (leva alguns minutos
# sem KVM).
rel=$PWD/build/rel
node testes/vm/rodar.js --roteiro testes/vm/cenarios.js --saida "$rel/vm-demo" --mostrar demo --limite 1500 \
  --env KELVARA_VM_DEMO=1 --env KELVARA_BUILD="$rel" --env KELVARA_EXE="$rel/src/app/kelvara-teste" \
  --env KELVARA_SERVIDOR_EXE="$rel/servidor/kelvara-servidor"
echo
echo "Demonstração concluída."
