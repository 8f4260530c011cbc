#!/usr/bin/env bash
# Fuzzing demorado com o AFL++ (plugin do GCC: o código precisa da biblioteca C++23 do g++), com
# ASan+UBSan, a partir do corpus de fuzz/corpus/<alvo>.
#
#   bench/fuzz.sh [-t segundos] [-n execuções] [-j alvos ao mesmo tempo] [-s] [alvo ...]
#
# Padrão: 600 s ou 10 milhões de execuções por alvo, o que vier antes (o que cabe numa rodada com 2
# núcleos); todos os alvos, dois por vez (-j 1 deixa um núcleo livre, também na compilação). -s não
# configura nem compila: usa os binários já feitos em build/fuzz, e outra compilação pode seguir na
# pasta enquanto o fuzzing roda.
# No fim imprime por alvo execuções, caminhos (entradas do corpus achadas), falhas, travas,
# execuções por segundo, estabilidade da cobertura e minutos, e troca as linhas dos alvos que rodaram
# em fuzz/estatisticas.md (as dos outros ficam); as entradas que derrubam ficam em
# build/fuzz/saida/<alvo>/default/crashes (e as que travam, em hangs).
# Uma falha corrigida vira regressão: copie a entrada para fuzz/falhas/<alvo>/ (o ./test.sh repete).
set -euo pipefail
cd "$(dirname "$0")/.."

segundos=600
execucoes=10000000
juntos=2
compilar=1
alvos=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) segundos=$2; shift 2 ;;
    -n) execucoes=$2; shift 2 ;;
    -j) juntos=$2; shift 2 ;;
    -s) compilar=0; shift ;;
    *) alvos+=("$1"); shift ;;
  esac
done
[ ${#alvos[@]} -gt 0 ] || alvos=(quadro usbip mensagem config servidor atualizacao hid fluxo)

if ! command -v afl-fuzz >/dev/null || ! command -v afl-g++-fast >/dev/null; then
  echo "instalando afl++ (apt-get)..." >&2
  sudo_=""; [ "$(id -u)" = 0 ] || sudo_=sudo
  $sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi

dir=build/fuzz
mkdir -p "$dir"
# O commit do código compilado, para fuzz/estatisticas.md (outro pode entrar durante a rodada).
commit=$(git rev-parse --short HEAD 2>/dev/null || echo '?')
if [ "$compilar" = 1 ]; then
  # Plugin do GCC utilizável com o gcc-12 instalado (veja o script).
  AFL_PATH=$(ferramentas/fuzz/afl_gcc_plugin.sh "$PWD/$dir/afl")
  export AFL_PATH
  CC=afl-gcc-fast CXX=afl-g++-fast cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DKELVARA_SANITIZAR=asan -DKELVARA_TESTES=OFF -DKELVARA_FUZZ_AFL=ON >/dev/null
  cmake --build "$dir" -j "$juntos" --target $(printf 'fuzz_%s ' "${alvos[@]}")
fi
for alvo in "${alvos[@]}"; do
  [ -x "$dir/fuzz/fuzz_$alvo" ] || { echo "falta $dir/fuzz/fuzz_$alvo (rode sem -s)" >&2; exit 1; }
done

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SKIP_CRASHES=1
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

rodar() {
  local alvo=$1
  local tempo=5000
  [ "$alvo" = servidor ] && tempo=30000  # scrypt no cadastro e no login
  rm -rf "$dir/saida/$alvo"
  mkdir -p "$dir/saida/$alvo"
  afl-fuzz -i "fuzz/corpus/$alvo" -o "$dir/saida/$alvo" -t "$tempo" -m none -V "$segundos" -E "$execucoes" \
    -- "$dir/fuzz/fuzz_$alvo" >"$dir/saida/$alvo.log" 2>&1 || true
}

# `juntos` por vez: quando um acaba (tempo ou execuções), o próximo entra no lugar.
for alvo in "${alvos[@]}"; do
  [ "$(jobs -rp | wc -l)" -lt "$juntos" ] || wait -n
  echo "$(date +%T) $alvo" >&2
  rodar "$alvo" &
done
wait

# As linhas de fuzz/estatisticas.md, uma por alvo: as desta rodada trocam as antigas.
est=fuzz/estatisticas.md
declare -A linha
if [ -f "$est" ]; then
  while IFS= read -r l; do
    a=$(awk -F'|' '{gsub(/ /, "", $2); print $2}' <<<"$l")
    linha[$a]=$l
  done < <(grep '^| [a-z]' "$est" | grep -v '^| alvo ' || true)
fi
hoje=$(date +%F)

printf '%-12s %14s %8s %8s %8s %10s %12s %8s\n' alvo execucoes caminhos falhas travas execs/s estabilidade minutos
for alvo in "${alvos[@]}"; do
  st="$dir/saida/$alvo/default/fuzzer_stats"
  if [ ! -f "$st" ]; then
    printf '%-12s  (não rodou; veja %s)\n' "$alvo" "$dir/saida/$alvo.log"
    continue
  fi
  v() { awk -F' *: *' -v k="$1" '$1==k {print $2}' "$st"; }
  printf '%-12s %14s %8s %8s %8s %10s %12s %8s\n' "$alvo" "$(v execs_done)" "$(v corpus_count)" "$(v saved_crashes)" \
    "$(v saved_hangs)" "$(v execs_per_sec)" "$(v stability)" "$(( $(v run_time) / 60 ))"
  linha[$alvo]="| $alvo | $(v execs_done) | $(v corpus_count) | $(v saved_crashes) | $(v saved_hangs) | $(v execs_per_sec) | $(v stability) | $(( $(v run_time) / 60 )) | $hoje | $commit |"
done

{
  echo "# Estatísticas do fuzzing"
  echo
  echo "A última rodada de cada alvo com \`bench/fuzz.sh\` (AFL++ com ASan e UBSan), tirada do \`fuzzer_stats\`"
  echo "dele; o script troca a linha de cada alvo que roda. Caminhos: entradas no corpus no fim; falhas e"
  echo "travas: entradas guardadas em \`crashes\` e \`hangs\`; commit: o do código fuzzado."
  echo
  echo "| alvo | execuções | caminhos | falhas | travas | execs/s | estabilidade | minutos | data | commit |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---|---|"
  # Na ordem dos alvos padrão; depois os que não são dela.
  for a in quadro usbip mensagem config servidor atualizacao hid fluxo; do
    if [ -n "${linha[$a]:-}" ]; then
      echo "${linha[$a]}"
      unset "linha[$a]"
    fi
  done
  for a in $(printf '%s\n' "${!linha[@]}" | sort); do echo "${linha[$a]}"; done
} >"$est.novo"
mv "$est.novo" "$est"
