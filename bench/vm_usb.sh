#!/usr/bin/env bash
# Bench da pilha USB de verdade num convidado do qemu (uma partida só): o pendrive emulado lido
# inteiro direto, pelo USB/IP puro do kernel e pelo Kelvara, sem atraso e com o netem dando aos
# dois caminhos a mesma ida e volta (20 ms por padrão). Compila o build otimizado (build/rel).
#   bench/vm_usb.sh [-m MiB do pendrive] [-r ms de ida e volta] [-n leituras por caminho]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=64 rtt=20 rodadas=2
while getopts "m:r:n:" o; do
  case $o in
    m) mb=$OPTARG ;; r) rtt=$OPTARG ;; n) rodadas=$OPTARG ;;
    *) echo "uso: bench/vm_usb.sh [-m MiB] [-r ms] [-n leituras]" >&2; exit 2 ;;
  esac
done
./scripts/dependencias.sh
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARA_SANITIZAR=nenhum -DKELVARA_TESTES=OFF \
  -DKELVARA_BENCH=ON >/dev/null
cmake --build build/rel -j "$(nproc)" --target kelvara-teste kelvara-servidor kelvara-usbdk kelvara-usb-real
rel=$PWD/build/rel
saida=$rel/vm-bench
node testes/vm/rodar.js --roteiro bench/vm_usb_convidado.js --saida "$saida" --pendrive-mb "$mb" --mostrar vm \
  --limite 3000 --env KELVARA_BUILD="$rel" --env KELVARA_EXE="$rel/src/app/kelvara-teste" \
  --env KELVARA_SERVIDOR_EXE="$rel/servidor/kelvara-servidor" --env KELVARA_BENCH_RTT_MS="$rtt" \
  --env KELVARA_BENCH_RODADAS="$rodadas" | grep -E '^VM:(BENCH|RTT|INFO|ERRO|HOSPEDEIRO)' || true
echo
echo "caminho     atraso   MB/s"
awk '/^VM:BENCH/ { printf "%-10s %4s ms %7s\n", $2, $3, $4; v[$2 "_" $3] = $4 }
  END {
    if (v["usbip_'"$rtt"'"] > 0) {
      r = v["kelvara_'"$rtt"'"] / v["usbip_'"$rtt"'"]
      printf "\nKelvara / USB/IP puro com %s ms: %.2f (meta: 0,80 ou mais)\n", "'"$rtt"'", r
    }
    # O que o atraso acrescenta a cada MiB, em segundos e em idas e voltas: separa o custo da ida e
    # volta do custo de CPU (no TCG a CPU do caminho cifrado pesa mais que o atraso).
    for (i = 1; i <= 2; i++) {
      c = i == 1 ? "usbip" : "kelvara"
      if (v[c "_0"] > 0 && v[c "_'"$rtt"'"] > 0) {
        extra = 1 / v[c "_'"$rtt"'"] - 1 / v[c "_0"]
        printf "%-8s com %s ms: +%.3f s por MiB (%.1f idas e voltas)\n", c, "'"$rtt"'", extra, extra * 1000 / '"$rtt"'
      }
    }
  }' "$saida/console.log"
grep -q '^VM:ERRO' "$saida/console.log" && { grep '^VM:ERRO' "$saida/console.log"; exit 1; }
exit 0
