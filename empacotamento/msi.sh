#!/usr/bin/env bash
# Monta o MSI por usuário do Kelvara (wixl) e, com certificado, o assina.
# Uso: msi.sh --exe kelvara.exe --icone kelvara.ico --versao X.Y.Z --saida ARQ.msi
#             [--cert CERT --chave CHAVE [--senha-arquivo ARQ] [--carimbo URL]]
set -euo pipefail
aqui="$(cd "$(dirname "$0")" && pwd)"
exe="" icone="" versao="" saida=""
assinatura=()
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "msi.sh: falta o valor de $1" >&2; exit 2; }
  case "$1" in
    --exe) exe=$2 ;;
    --icone) icone=$2 ;;
    --versao) versao=$2 ;;
    --saida) saida=$2 ;;
    --cert | --chave | --senha-arquivo | --carimbo) assinatura+=("$1" "$2") ;;
    *) echo "msi.sh: opção desconhecida: $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ -f "$exe" ] && [ -f "$icone" ] && [ -n "$saida" ] || { echo "msi.sh: faltam --exe, --icone ou --saida" >&2; exit 2; }
# A versão do produto no Windows Installer é numérica, e é por ela que um MSI mais novo substitui o antigo.
[[ "$versao" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "msi.sh: versão precisa ser X.Y.Z: '$versao'" >&2; exit 2; }

for f in wixl msibuild; do
  command -v $f >/dev/null || { echo "msi.sh: falta o $f (pacotes wixl e msitools; scripts/dependencias.sh)" >&2; exit 1; }
done
[ ${#assinatura[@]} -eq 0 ] || command -v osslsigncode >/dev/null ||
  { echo "msi.sh: falta o osslsigncode (scripts/dependencias.sh)" >&2; exit 1; }

# O wixl acha os arquivos pelo nome relativo ao .wxs: tudo numa pasta de montagem.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cp "$exe" "$tmp/kelvara.exe"
cp "$icone" "$tmp/kelvara.ico"
cp "$aqui/kelvara.wxs" "$tmp/"
(cd "$tmp" && wixl -a x64 -D Versao="$versao" -o kelvara.msi kelvara.wxs)
# Restos da atualização automática ao lado do programa saem com ele (o wixl não aceita RemoveFile).
for n in novo antigo falhou; do
  msibuild "$tmp/kelvara.msi" -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) \
VALUES ('Resto_$n', 'Programa', 'kelvara.exe.$n', 'INSTALLDIR', 2)"
done
if [ ${#assinatura[@]} -gt 0 ]; then
  "$aqui/assinar.sh" "${assinatura[@]}" "$tmp/kelvara.msi"
fi
mkdir -p "$(dirname "$saida")"
cp "$tmp/kelvara.msi" "$saida.tmp"
mv -f "$saida.tmp" "$saida"
