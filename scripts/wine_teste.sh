#!/bin/sh
# Roda um .exe de teste no Wine (emulador do CTest). A saída passa por um arquivo: um serviço do
# Wine que o teste acorde herda esse arquivo, não o cano do CTest, que senão nunca fecharia.
saida=$(mktemp)
wine "$@" >"$saida" 2>&1 </dev/null
rc=$?
tr -d '\r' <"$saida"
rm -f "$saida"
exit $rc
