#!/usr/bin/env bash
# Instala (só o que falta) o mingw-w64 e o Wine, e prepara o OpenSSL estático para Windows a partir do
# pacote-fonte do Debian, guardado fora do checkout (recompilado só quando a versão muda).
# Imprime no fim a pasta do OpenSSL pronto.
set -euo pipefail
cache="${KELVARA_CACHE:-/var/cache/kelvara}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

pacotes=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev make perl)
faltam=()
for p in "${pacotes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' >/dev/null || faltam+=("$p")
done
if [ ${#faltam[@]} -gt 0 ]; then
  echo "instalando: ${faltam[*]}" >&2
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${faltam[@]}" >/dev/null
fi

# Índice de fontes próprio: a configuração do apt do sistema não muda.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial"
cat > "$apt_dir/fontes.list" <<FIM
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
FIM
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/fontes.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
mkdir -p "$apt_dir/cache/archives/partial"

# A versão vem do índice (atualizado no máximo uma vez por dia).
if [ -z "$(find "$apt_dir/lists" -name '*Sources*' -mtime -1 2>/dev/null | head -1)" ]; then
  apt-get "${apt_opts[@]}" update -qq >&2
fi
# A versão mais nova do índice cujo pacote-fonte baixa (um espelho pode ainda não ter a última).
versoes=$(apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null | awk '/^Version:/{print $2}' | sort -rV)
[ -n "$versoes" ] || { echo "openssl não encontrado no índice de fontes" >&2; exit 1; }
# A revisão muda com a configuração do build: um OpenSSL feito com a anterior não é reaproveitado.
revisao=3
for versao in $versoes; do
  destino="$cache/openssl-mingw-$versao-r$revisao"
  if [ -f "$destino/.pronto" ]; then
    echo "$destino"
    exit 0
  fi
  trabalho="$cache/openssl-fonte-$versao"
  rm -rf "$trabalho"
  mkdir -p "$trabalho"
  # O apt confere as somas do pacote-fonte contra o índice assinado.
  if (cd "$trabalho" && apt-get "${apt_opts[@]}" source -qq "openssl=$versao" >/dev/null 2>"$trabalho.erro"); then
    rm -f "$trabalho.erro"
    break
  fi
  echo "pacote-fonte do openssl $versao indisponível: $(grep -m1 '^E:' "$trabalho.erro" || true)" >&2
  rm -rf "$trabalho" "$trabalho.erro"
  trabalho=""
done
[ -n "$trabalho" ] || { echo "nenhum pacote-fonte do openssl baixou" >&2; exit 1; }

echo "compilando o OpenSSL $versao para Windows (uma vez)" >&2
rm -rf "$destino"
fonte=$(find "$trabalho" -maxdepth 1 -mindepth 1 -type d -name 'openssl-*' | head -1)
registro="$cache/openssl-mingw-$versao-r$revisao.log"
# Nada de configuração, engine ou módulo lido de uma pasta em tempo de execução: sem carga dinâmica
# (no-dso), sem openssl.cnf automático, e as pastas embutidas apontam para um lugar protegido do
# Windows, nunca para o cache deste build (que no Windows cairia em C:\, onde qualquer usuário cria pastas).
protegida="C:/Program Files/Common Files/Kelvara/ssl"
# (O Configure daqui não reconhece C:/ como absoluto e prefixaria o cache: as três vão pelo make.)
pastas=("OPENSSLDIR=$protegida" "ENGINESDIR=$protegida/engines-3" "MODULESDIR=$protegida/ossl-modules")
if ! (
  cd "$fonte"
  ./Configure mingw64 no-shared no-tests no-dso no-autoload-config --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$destino" --libdir=lib "--openssldir=$protegida"
  make -j2 build_libs "${pastas[@]}"
  make install_dev "${pastas[@]}"
) >"$registro" 2>&1; then
  tail -30 "$registro" >&2
  echo "falhou o build do OpenSSL (registro em $registro)" >&2
  exit 1
fi
rm -rf "$trabalho"
touch "$destino/.pronto"
echo "$destino"
