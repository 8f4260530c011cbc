#!/usr/bin/env bash
# Os pacotes Debian como saem do CPack, conferidos como um operador os receberia.
# Uso: deb.sh gerar|lintian|unidade|programa PASTA_DOS_DEBS [CPackConfig.cmake]
set -euo pipefail
caso=$1
debs=$2
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
falhar() {
  echo "FALHOU: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}
deb() { ls "$debs"/"$1"_*.deb 2>/dev/null | head -1; }
extrair() {
  local d
  d="$(deb "$1")"
  [ -n "$d" ] || falhar "sem o pacote $1 em $debs"
  dpkg-deb -x "$d" "$2"
}

case "$caso" in
  gerar)
    # gzip em vez do xz do empacotar.sh: os binários do build de testes são grandes e o xz levaria minutos.
    rm -rf "$debs"
    cpack --config "$3" -B "$debs" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log"; falhar "cpack"; }
    for p in kelvara kelvara-servidor; do [ -n "$(deb $p)" ] || falhar "o cpack não gerou $p"; done
    ;;

  lintian)
    # Avisos e erros reprovam; as exceções ficam nos overrides dos pacotes, cada uma com o motivo.
    rc=0
    lintian --fail-on error,warning --display-info "$(deb kelvara)" "$(deb kelvara-servidor)" \
      >"$tmp/lintian.txt" 2>&1 || rc=$?
    grep -v 'running with root privileges' "$tmp/lintian.txt" || true
    [ "$rc" -eq 0 ] || falhar "lintian saiu com $rc"
    ! grep -q '^[EW]:' "$tmp/lintian.txt" || falhar "lintian"
    ;;

  unidade)
    # A unidade na raiz do pacote, com as unidades do sistema ao lado (as dependências padrão dela).
    extrair kelvara-servidor "$tmp/raiz"
    cp -rn /lib/systemd/system/. "$tmp/raiz/lib/systemd/system/"
    # Qualquer saída (também um aviso, como uma chave desconhecida) reprova.
    saida=$(MANPATH="$tmp/raiz/usr/share/man" systemd-analyze verify --root="$tmp/raiz" kelvara-servidor.service 2>&1) ||
      falhar "systemd-analyze verify: $saida"
    [ -z "$saida" ] || falhar "systemd-analyze verify: $saida"
    # O endurecimento não pode regredir: exposição medida pelo próprio systemd (0 a 10; OK até 2).
    seguranca=$(systemd-analyze security --offline=true --root="$tmp/raiz" kelvara-servidor.service 2>&1 || true)
    nota=$(sed -n 's/.*Overall exposure level for kelvara-servidor.service: \([0-9.]*\).*/\1/p' <<<"$seguranca")
    [ -n "$nota" ] || falhar "systemd-analyze security sem nota: $seguranca"
    echo "exposição do serviço: $nota"
    awk -v n="$nota" 'BEGIN { exit !(n <= 2.0) }' || falhar "exposição $nota acima de 2.0:
$(grep '✗' <<<"$seguranca")"
    ;;

  programa)
    extrair kelvara "$tmp/raiz"
    r="$tmp/raiz"
    # O comando em /usr/bin leva ao programa, e a biblioteca auxiliar fica ao lado dele, onde o
    # programa a procura.
    [ "$(readlink "$r/usr/bin/kelvara")" = ../lib/kelvara/kelvara ] || falhar "/usr/bin/kelvara não aponta para o programa"
    [ -x "$r/usr/lib/kelvara/kelvara" ] || falhar "programa ausente"
    simbolos=$(nm -D --defined-only "$r/usr/lib/kelvara/libkelvara-usbdk.so")
    for f in UsbDk_GetDevicesList UsbDk_StartRedirect UsbDk_StopRedirect UsbDk_ReadPipe UsbDk_WritePipe; do
      grep -qw "$f" <<<"$simbolos" || falhar "libkelvara-usbdk.so sem $f"
    done
    # Uma entrada de menu por modo, válidas, com o ícone instalado.
    for modo in tecnico:kelvara cliente:"kelvara --cliente"; do
      d="$r/usr/share/applications/kelvara-${modo%%:*}.desktop"
      desktop-file-validate "$d" || falhar "entrada inválida: $d"
      [ "$(sed -n 's/^Exec=//p' "$d")" = "${modo#*:}" ] || falhar "Exec de $d: $(grep ^Exec= "$d")"
      [ "$(sed -n 's/^Icon=//p' "$d")" = kelvara ] || falhar "Icon de $d"
    done
    for i in scalable/apps/kelvara.svg 48x48/apps/kelvara.png 256x256/apps/kelvara.png; do
      [ -s "$r/usr/share/icons/hicolor/$i" ] || falhar "ícone ausente: $i"
    done
    # Largura e altura do PNG (cabeçalho IHDR, big-endian).
    [ "$(od -An -tu1 -j16 -N8 "$r/usr/share/icons/hicolor/256x256/apps/kelvara.png" | tr -s ' ')" = " 0 0 1 0 0 0 1 0" ] ||
      falhar "ícone de 256x256 com outro tamanho"
    ;;

  *)
    falhar "caso desconhecido: $caso"
    ;;
esac
echo "1 passed, 0 failed"
