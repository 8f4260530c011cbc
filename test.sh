#!/usr/bin/env bash
# Instala o que falta, compila os testes (ASan+UBSan, ou TSan com --tsan) e roda todos com o CTest;
# --windows faz o build cruzado para Windows e roda os testes dele no Wine.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/dependencias.sh
if [ "${1:-}" = --windows ]; then
  shift
  exec ./scripts/testes_windows.sh "$@"
fi

modo=asan
dir=build/teste
filtro=()
for a in "$@"; do
  case "$a" in
    --tsan) modo=tsan; dir=build/tsan ;;
    -R) ;;
    *) filtro=(-R "$a") ;;
  esac
done

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARA_SANITIZAR="$modo" -DKELVARA_TESTES=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd "$dir"
ctest -j "$(nproc)" --output-on-failure "${filtro[@]}"
