#!/usr/bin/env bash
# Build cruzado para Windows (mingw-w64) e os testes do Windows no Wine, pelo CTest.
# Uso: scripts/testes_windows.sh [filtro do ctest]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"
cache="${KELVARA_CACHE:-/var/cache/kelvara}"
dir="$raiz/build/win"

openssl="$(./scripts/dependencias_windows.sh | tail -1)"

# GoogleTest das fontes do libgtest-dev, compilado uma vez por versão.
vgtest=$(dpkg-query -W -f='${Version}' libgtest-dev)
gtest="$cache/gtest-mingw-$vgtest"
if [ ! -f "$gtest/.pronto" ]; then
  echo "compilando o GoogleTest $vgtest para Windows (uma vez)"
  tmp="$cache/gtest-build-$vgtest"
  rm -rf "$tmp" "$gtest"
  cmake -S /usr/src/googletest -B "$tmp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$tmp" -j 2 >/dev/null
  cmake --install "$tmp" >/dev/null
  rm -rf "$tmp"
  touch "$gtest/.pronto"
fi

# O servidor de retransmissão e o técnico nativos, para os testes do programa no Wine: do build de
# testes do Linux, o mesmo do ./test.sh (no CI já está pronto e nada recompila).
nativo="$raiz/build/teste"
cmake -S . -B "$nativo" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARA_SANITIZAR=asan -DKELVARA_TESTES=ON >/dev/null
cmake --build "$nativo" -j 2 --target kelvara-servidor kelvara-teste kelvara-assinar

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw64.cmake" \
  -DKELVARA_WIN_PREFIXOS="$gtest" -DKELVARA_OPENSSL_WIN="$openssl" -DKELVARA_NATIVO="$nativo" \
  -DCMAKE_BUILD_TYPE=Release -DKELVARA_TESTES=ON >/dev/null
cmake --build "$dir" -j 2
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Prefixo do Wine próprio, ligado antes dos testes com a saída descartada: os serviços do Wine
# herdam a saída de quem os inicia e um cano nunca fecharia.
export WINEPREFIX="$dir/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null || true  # já ligado para este prefixo: serve
wine wineboot -i >/dev/null 2>&1 </dev/null
# Sem o depurador automático do Wine: um processo de teste que quebra de propósito termina com o código
# da exceção, como no Windows sem o relatório de erros, em vez de abrir o winedbg (que herdaria a saída
# do teste e a prenderia).
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d "" /f \
  >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

filtro=()
[ $# -gt 0 ] && filtro=(-R "$1")
cd "$dir"
ctest -j 2 --output-on-failure "${filtro[@]}"
