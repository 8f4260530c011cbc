#!/usr/bin/env bash
# Roda um comando com um PostgreSQL próprio: initdb numa pasta temporária, escutando só em 127.0.0.1
# numa porta livre, com KELVARA_TESTE_POSTGRES apontando para ele ("postgresql://kelvara@127.0.0.1:P/").
# O servidor é parado no fim, aconteça o que acontecer. O PostgreSQL se recusa a rodar como root:
# como root, ele roda como o usuário nobody.
set -euo pipefail
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bin/initdb" ] || { echo "PostgreSQL não instalado (scripts/dependencias.sh instala)" >&2; exit 1; }
pasta=$(mktemp -d /tmp/kelvara-pg-XXXXXX)
como=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$pasta"
  como=(runuser -u nobody --)
fi
parar() {
  "${como[@]}" "$bin/pg_ctl" -D "$pasta/dados" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$pasta"
}
trap parar EXIT
"${como[@]}" "$bin/initdb" -D "$pasta/dados" -U kelvara -A trust -E UTF8 --no-sync >"$pasta/initdb.log" 2>&1 ||
  { cat "$pasta/initdb.log" >&2; exit 1; }
# Uma porta ao acaso; ocupada, tenta outra.
for tentativa in 1 2 3 4 5 6 7 8; do
  porta=$((20000 + RANDOM % 30000))
  if "${como[@]}" "$bin/pg_ctl" -D "$pasta/dados" -l "$pasta/pg.log" -w -t 60 \
      -o "-h 127.0.0.1 -p $porta -k $pasta -c fsync=off -c max_connections=300" start >/dev/null; then
    break
  fi
  [ "$tentativa" = 8 ] && { cat "$pasta/pg.log" >&2; exit 1; }
done
export KELVARA_TESTE_POSTGRES="postgresql://kelvara@127.0.0.1:$porta/"
# Para os testes que param e voltam o banco: "$KELVARA_TESTE_PG parar" e "$KELVARA_TESTE_PG iniciar".
cat >"$pasta/pg.sh" <<FIM
#!/usr/bin/env bash
set -eu
case "\$1" in
  parar) ${como[*]} "$bin/pg_ctl" -D "$pasta/dados" -m fast -w stop >/dev/null ;;
  iniciar) ${como[*]} "$bin/pg_ctl" -D "$pasta/dados" -l "$pasta/pg.log" -w -t 60 \
             -o "-h 127.0.0.1 -p $porta -k $pasta -c fsync=off -c max_connections=300" start >/dev/null ;;
esac
FIM
chmod 755 "$pasta/pg.sh"
export KELVARA_TESTE_PG="$pasta/pg.sh"
"$@"
