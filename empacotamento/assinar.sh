#!/usr/bin/env bash
# Assina um .exe ou .msi com Authenticode (osslsigncode), no lugar.
# Uso: assinar.sh --cert CERT --chave CHAVE [--senha-arquivo ARQ] [--carimbo URL] ARQUIVO
# A senha da chave só passa por arquivo: na linha de comando ela ficaria visível a outros usuários.
set -euo pipefail
cert="" chave="" senha="" carimbo=""
while [ $# -gt 1 ]; do
  case "$1" in
    --cert) cert=$2 ;;
    --chave) chave=$2 ;;
    --senha-arquivo) senha=$2 ;;
    --carimbo) carimbo=$2 ;;
    *) echo "assinar.sh: opção desconhecida: $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ $# -eq 1 ] && [ -n "$cert" ] && [ -n "$chave" ] || {
  echo "uso: assinar.sh --cert CERT --chave CHAVE [--senha-arquivo ARQ] [--carimbo URL] ARQUIVO" >&2
  exit 2
}
arquivo=$1
args=(sign -certs "$cert" -key "$chave" -h sha256 -n Kelvara)
[ -z "$senha" ] || args+=(-readpass "$senha")
[ -z "$carimbo" ] || args+=(-ts "$carimbo")
tmp="$arquivo.assinando"
rm -f "$tmp"
if ! saida=$(osslsigncode "${args[@]}" -in "$arquivo" -out "$tmp" 2>&1); then
  rm -f "$tmp"
  echo "assinar.sh: osslsigncode falhou em $arquivo:" >&2
  echo "$saida" >&2
  exit 1
fi
mv -f "$tmp" "$arquivo"
