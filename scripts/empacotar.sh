#!/usr/bin/env bash
# Gera em dist/ todos os artefatos de uma versão: os pacotes Debian kelvara e kelvara-servidor (build
# otimizado do Linux, conferidos pelo lintian), o kelvara.exe e o MSI por usuário do Windows
# (assinados com Authenticode quando há certificado) e o SHA256SUMS.
#
# Uso: scripts/empacotar.sh [--cert CERT --chave CHAVE [--senha-arquivo ARQ] [--carimbo URL]]
# Os valores fixados no build vêm do ambiente: KELVARA_VERSAO (X.Y.Z), KELVARA_SERVIDOR_PADRAO,
# KELVARA_DIGESTO_FIXADO, KELVARA_CHAVE_ATUALIZACAO (só no kelvara.exe: no Linux quem atualiza é o apt)
# e KELVARA_MANTENEDOR.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"

assinatura=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cert | --chave | --senha-arquivo)
      [ -f "${2:-}" ] || { echo "empacotar.sh: $1 precisa de um arquivo existente" >&2; exit 2; }
      assinatura+=("$1" "$(realpath "$2")") ;;
    --carimbo)
      [ -n "${2:-}" ] || { echo "empacotar.sh: falta a URL de --carimbo" >&2; exit 2; }
      assinatura+=("$1" "$2") ;;
    -h | --help)
      sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
      exit 0 ;;
    *) echo "empacotar.sh: opção desconhecida: $1 (veja --help)" >&2; exit 2 ;;
  esac
  shift 2
done
cmake_assinatura=()
for ((i = 0; i < ${#assinatura[@]}; i += 2)); do
  case "${assinatura[i]}" in
    --cert) cmake_assinatura+=("-DKELVARA_ASSINATURA_CERT=${assinatura[i + 1]}") ;;
    --chave) cmake_assinatura+=("-DKELVARA_ASSINATURA_CHAVE=${assinatura[i + 1]}") ;;
    --senha-arquivo) cmake_assinatura+=("-DKELVARA_ASSINATURA_SENHA=${assinatura[i + 1]}") ;;
    --carimbo) cmake_assinatura+=("-DKELVARA_ASSINATURA_CARIMBO=${assinatura[i + 1]}") ;;
  esac
done
tem() { [[ " ${assinatura[*]} " == *" $1 "* ]]; }
if [ ${#assinatura[@]} -gt 0 ] && ! { tem --cert && tem --chave; }; then
  echo "empacotar.sh: --cert e --chave vão juntos" >&2
  exit 2
fi
# Sem certificado, as opções de assinatura de um build anterior não ficam no cache.
[ ${#cmake_assinatura[@]} -gt 0 ] || cmake_assinatura=(-DKELVARA_ASSINATURA_CERT= -DKELVARA_ASSINATURA_CHAVE=
  -DKELVARA_ASSINATURA_SENHA= -DKELVARA_ASSINATURA_CARIMBO=)

versao="${KELVARA_VERSAO:-$(sed -n 's/^set(KELVARA_VERSAO "\([^"]*\)".*/\1/p' CMakeLists.txt)}"
[[ "$versao" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "empacotar.sh: KELVARA_VERSAO precisa ser X.Y.Z: '$versao'" >&2; exit 2; }
valores=(-DKELVARA_VERSAO="$versao"
  -DKELVARA_SERVIDOR_PADRAO="${KELVARA_SERVIDOR_PADRAO:-wss://127.0.0.1:8443/ws}"
  -DKELVARA_DIGESTO_FIXADO="${KELVARA_DIGESTO_FIXADO:-}")
[ -z "${KELVARA_MANTENEDOR:-}" ] || valores+=(-DKELVARA_MANTENEDOR="$KELVARA_MANTENEDOR")

[ -n "${KELVARA_SERVIDOR_PADRAO:-}" ] ||
  echo "aviso: KELVARA_SERVIDOR_PADRAO vazio: os programas deste pacote falam com wss://127.0.0.1:8443/ws" >&2

./scripts/dependencias.sh
openssl_win="$(./scripts/dependencias_windows.sh | tail -1)"

echo "== Linux (build/pacote-linux)"
lin=build/pacote-linux
cmake -S . -B "$lin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARA_SANITIZAR=nenhum -DKELVARA_TESTES=OFF \
  -DKELVARA_BENCH=OFF "${valores[@]}" -DKELVARA_CHAVE_ATUALIZACAO= >/dev/null
cmake --build "$lin" -j 2 --target kelvara kelvara-usbdk kelvara-servidor pacote_arquivos
rm -rf "$lin/pacotes"
cpack --config "$lin/CPackConfig.cmake" -B "$lin/pacotes" >"$lin/cpack.log" 2>&1 || { cat "$lin/cpack.log"; exit 1; }
debs=("$lin"/pacotes/*.deb)
echo "lintian: ${debs[*]##*/}"
rc=0
lintian --fail-on error,warning "${debs[@]}" >"$lin/lintian.log" 2>&1 || rc=$?
grep -v 'running with root privileges' "$lin/lintian.log" || true
[ "$rc" -eq 0 ] || { echo "empacotar.sh: lintian reprovou os pacotes" >&2; exit 1; }

echo "== Windows (build/pacote-win)"
win=build/pacote-win
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DKELVARA_TESTES=OFF -DKELVARA_OPENSSL_WIN="$openssl_win" "${valores[@]}" \
  -DKELVARA_CHAVE_ATUALIZACAO="${KELVARA_CHAVE_ATUALIZACAO:-}" "${cmake_assinatura[@]}" >/dev/null
cmake --build "$win" -j 2 --target kelvara msi

rm -rf dist
mkdir -p dist
cp "${debs[@]}" dist/
cp "$win/bin/kelvara.exe" dist/kelvara.exe
cp "$win/bin/kelvara-$versao.msi" dist/
(cd dist && sha256sum -- * >SHA256SUMS)
if [ ${#assinatura[@]} -gt 0 ]; then
  for f in dist/kelvara.exe "dist/kelvara-$versao.msi"; do
    rm -f "$win/assinatura.der"
    osslsigncode extract-signature -in "$f" -out "$win/assinatura.der" >/dev/null 2>&1 ||
      { echo "empacotar.sh: $f sem assinatura" >&2; exit 1; }
  done
  echo "assinados: kelvara.exe e kelvara-$versao.msi"
else
  echo "sem certificado: kelvara.exe e o MSI saem sem assinatura"
fi
echo "== dist/"
ls -l dist
