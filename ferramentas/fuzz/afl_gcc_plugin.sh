#!/usr/bin/env bash
# O afl++ do Debian 12 traz o plugin do GCC compilado com outra revisão do gcc-12: o plugin recusa
# o compilador ("incompatible versions, expected GCC 12.2.0, is 12.2.0") só pela data/argumentos de
# configuração. Faz em $1 uma cópia de /usr/lib/afl em que essa conferência passa, e imprime a pasta
# para AFL_PATH. Nada do sistema é alterado. Quando o plugin original já funciona, imprime /usr/lib/afl.
set -euo pipefail
destino=$1
teste=$(mktemp -d)
trap 'rm -rf "$teste"' EXIT
echo 'int main() { return 0; }' >"$teste/a.cpp"
if afl-g++-fast -c "$teste/a.cpp" -o "$teste/a.o" >/dev/null 2>&1; then
  echo /usr/lib/afl
  exit 0
fi
rm -rf "$destino"
cp -r /usr/lib/afl "$destino"
plugin="$destino/afl-gcc-pass.so"
# Endereço da chamada a plugin_default_version_check e posição dela no arquivo.
end=$(objdump -d "$plugin" | awk '/call.*<plugin_default_version_check@plt>/ && !feito {sub(":", "", $1); print $1; feito = 1}')
read -r secEnd secOff < <(readelf -SW "$plugin" | awk '$2==".text" {print $4, $5}')
pos=$((0x$end - 0x$secEnd + 0x$secOff))
# A chamada (e8 + 4 bytes) vira "mov eax, 1": a conferência sempre passa.
printf '\xb8\x01\x00\x00\x00' | dd of="$plugin" bs=1 seek="$pos" conv=notrunc status=none
AFL_PATH="$destino" afl-g++-fast -c "$teste/a.cpp" -o "$teste/a.o" >/dev/null 2>&1 || {
  echo "o plugin corrigido ainda não funciona" >&2
  exit 1
}
echo "$destino"
