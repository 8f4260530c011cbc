#!/usr/bin/env bash
# Assinatura Authenticode do kelvara.exe e do MSI com um certificado de uma AC de teste gerada aqui (a
# chave cifrada, com a senha num arquivo): os dois conferem contra essa AC, não contra outra, e uma
# cópia adulterada não confere. O kelvara-assinar publica o executável assinado byte a byte.
# Uso: assinatura.sh KELVARA_EXE ICONE KELVARA_ASSINAR
set -euo pipefail
exe="$(realpath "$1")"
icone="$(realpath "$2")"
assinar_pub="$(realpath "$3")"
empacotamento="$(cd "$(dirname "$0")/../../empacotamento" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
falhar() {
  echo "FALHOU: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}
confere() { osslsigncode verify -CAfile "$1" -in "$2" >"$tmp/verify.log" 2>&1; }

# AC de teste e o certificado de assinatura de código emitido por ela; outra AC que nada emitiu.
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=AC de teste do Kelvara" -days 2 -keyout ac.key -out ac.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=AC estranha" -days 2 -keyout outra.key -out outra.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout ass.key -subj "/CN=Kelvara" -out ass.csr 2>/dev/null
printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' >ext
openssl x509 -req -in ass.csr -CA ac.pem -CAkey ac.key -CAcreateserial -days 2 -extfile ext -out ass.pem 2>/dev/null
(umask 077 && echo "senha de teste $$" >senha)
openssl pkey -in ass.key -aes256 -passout file:senha -out ass-cifrada.key
assinatura=(--cert ass.pem --chave ass-cifrada.key --senha-arquivo senha)

cp "$exe" kelvara.exe
! confere ac.pem kelvara.exe || falhar "o executável sem assinatura conferiu"
"$empacotamento/assinar.sh" "${assinatura[@]}" kelvara.exe
"$empacotamento/msi.sh" --exe kelvara.exe --icone "$icone" --versao 0.2.5 --saida kelvara.msi "${assinatura[@]}"

for f in kelvara.exe kelvara.msi; do
  confere ac.pem "$f" || { cat verify.log; falhar "$f assinado não conferiu com a AC de teste"; }
  ! confere outra.pem "$f" || falhar "$f conferiu com uma AC que não o emitiu"
done

# Adulterados: um byte do código do executável; o fabricante na tabela de propriedades do MSI.
cp kelvara.exe adulterado.exe
printf '\xff' | dd of=adulterado.exe bs=1 seek=$(($(stat -c %s kelvara.exe) / 2)) conv=notrunc 2>/dev/null
cmp -s kelvara.exe adulterado.exe && falhar "a adulteração não mudou o executável"
cp kelvara.msi adulterado.msi
msibuild adulterado.msi -q "UPDATE Property SET Value='Outro' WHERE Property='Manufacturer'"
msiinfo export adulterado.msi Property | grep $'^Manufacturer\tOutro' >/dev/null || falhar "a adulteração não mudou o MSI"
for f in adulterado.exe adulterado.msi; do
  ! confere ac.pem "$f" || falhar "$f conferiu"
done

# O publicador leva o executável assinado como está; um sem assinatura sai com aviso.
"$assinar_pub" chave --privada atualizacao.pem >/dev/null
"$assinar_pub" publicar --privada atualizacao.pem --versao 0.2.6 --programa kelvara.exe --pasta pub >pub.log 2>&1 ||
  { cat pub.log; falhar "publicar"; }
grep -q aviso pub.log && falhar "aviso ao publicar o assinado: $(cat pub.log)"
cmp -s kelvara.exe pub/kelvara-0.2.6.exe || falhar "o publicado não é o executável assinado"
confere ac.pem pub/kelvara-0.2.6.exe || falhar "o publicado não confere"
grep -q "$(sha256sum kelvara.exe | cut -d' ' -f1)" pub/manifesto || falhar "o manifesto não traz o SHA-256 do assinado"
"$assinar_pub" publicar --privada atualizacao.pem --versao 0.2.7 --programa "$exe" --pasta pub >pub.log 2>&1
grep -q "não tem assinatura Authenticode" pub.log || falhar "sem aviso ao publicar um executável sem assinatura"
echo "1 passed, 0 failed"
