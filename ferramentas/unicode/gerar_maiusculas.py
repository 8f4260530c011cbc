#!/usr/bin/env python3
# Gera src/base/maiusculas_tabela.inc: o mapeamento simples para maiúscula de cada código Unicode,
# em trechos (início, fim, deslocamento, passo), a partir do unicodedata do Python.
import sys
import unicodedata

pares = []
for c in range(0x110000):
    u = chr(c).upper()
    # Só mapeamentos de um caractere (o simples); ß e afins ficam como estão.
    if len(u) == 1 and ord(u) != c:
        pares.append((c, ord(u) - c))

trechos = []  # [inicio, fim, delta, passo]
for c, d in pares:
    if trechos:
        t = trechos[-1]
        passo = c - t[1]
        if t[2] == d and ((t[0] == t[1] and passo in (1, 2)) or (t[0] != t[1] and passo == t[3])):
            t[1] = c
            t[3] = passo
            continue
    trechos.append([c, c, d, 1])

print(f"// Gerado por ferramentas/unicode/gerar_maiusculas.py (Unicode {unicodedata.unidata_version}); não editar.")
for a, b, d, p in trechos:
    print(f"{{0x{a:X}, 0x{b:X}, {d}, {p}}},")
