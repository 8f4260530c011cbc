#!/usr/bin/env python3
# Gera o corpus inicial de cada alvo em fuzz/corpus/<alvo>/ (pequeno; vai no repositório).
import json
import os
import struct

aqui = os.path.dirname(os.path.abspath(__file__))


def gravar(alvo, nome, dados):
    pasta = os.path.join(aqui, "corpus", alvo)
    os.makedirs(pasta, exist_ok=True)
    if isinstance(dados, str):
        dados = dados.encode()
    with open(os.path.join(pasta, nome), "wb") as f:
        f.write(dados)


# ---- quadro: tipo (1), tamanho (4, big-endian), carga
def quadro(tipo, carga=b""):
    return struct.pack(">BI", tipo, len(carga)) + carga


u64 = lambda v: struct.pack(">Q", v)
# O alvo lê antes um byte de opções (veja alvo_quadro.cpp); 0: nada escrito antes, sem eco.
# Transportes sucessivos vão separados por "RETOMA".
gravar("quadro", "ola", b"\0" + quadro(1, u64(0)))
gravar("quadro", "ola-dados-confirma-ping-fim",
       b"\0" + quadro(1, u64(0)) + quadro(2, u64(0) + b"abc") + quadro(2, u64(3) + b"def") + quadro(3, u64(0)) +
       quadro(6, u64(123456789)) + quadro(7, u64(1)) + quadro(5))
gravar("quadro", "dados-repetidos-e-buraco",
       b"\0" + quadro(1, u64(0)) + quadro(2, u64(0) + b"xy") + quadro(2, u64(0) + b"xyz") + quadro(2, u64(10) + b"q"))
gravar("quadro", "ola-fora-de-sincronia", b"\0" + quadro(1, u64(5)))
gravar("quadro", "carga-grande-demais", b"\0" + struct.pack(">BI", 2, 0x8041))
gravar("quadro", "tipo-desconhecido", b"\0" + quadro(1, u64(0)) + quadro(9, b"zz") + quadro(4))
# 1000 bytes escritos antes, eco e transporte livre: confirmações parciais, retomada no meio do que
# foi enviado e reenvio do que o outro lado já tinha.
gravar("quadro", "eco-confirma-retoma",
       bytes([2 | 4 | 8]) + quadro(1, u64(0)) + quadro(2, u64(0) + b"hello") + quadro(3, u64(400)) +
       quadro(6, u64(1)) + quadro(2, u64(5) + b"mundo") +
       b"RETOMA" + quadro(1, u64(600)) + quadro(2, u64(3) + b"lomundo!") + quadro(3, u64(1000)) +
       quadro(3, u64(1010)) + quadro(5))
# Na retomada o outro lado diz ter recebido mais do que foi escrito.
gravar("quadro", "retoma-dessincronizada",
       bytes([1 | 8]) + quadro(1, u64(4)) + quadro(3, u64(8)) + b"RETOMA" + quadro(1, u64(11)))
# Três transportes; o do meio morre no aperto de mão.
gravar("quadro", "tres-transportes",
       bytes([3 | 4]) + quadro(1, u64(0)) + quadro(2, u64(0) + b"a" * 40) + quadro(3, u64(32768)) + b"RETOMA" +
       quadro(2, u64(0)) + b"RETOMA" + quadro(1, u64(32768)) + quadro(2, u64(20) + b"b" * 30) + quadro(3, u64(40000)))

# ---- fluxo: 5 bytes de opções (veja alvo_fluxo.cpp: o byte das opções e 4 tamanhos de pedaço em
# rodízio, 0 para tudo o que falta) e os transportes separados por "RETOMA", entregues em pedaços.
def opcoes(op, *tamanhos):
    return bytes([op]) + bytes(tamanhos)


def dados(pos, carga):
    return quadro(2, u64(pos) + carga)


texto = bytes(range(32, 127))
gravar("fluxo", "pedacos-de-um-byte",
       opcoes(0, 1, 1, 1, 1) + quadro(1, u64(0)) + dados(0, b"abc") + dados(3, b"def") + quadro(3, u64(0)) +
       quadro(6, u64(123456789)) + quadro(7, u64(1)) + quadro(5))
# Cortes no meio do cabeçalho, da posição e da carga; o aperto lê além do olá.
gravar("fluxo", "cabecalho-partido",
       opcoes(8, 3, 7, 2, 13) + quadro(1, u64(0)) + dados(0, texto[:40]) + quadro(6, u64(1)) + dados(40, texto[40:]))
gravar("fluxo", "tudo-de-uma-vez", opcoes(4 | 8, 0, 0, 0, 0) + quadro(1, u64(0)) + dados(0, texto) + quadro(5))
# Repetido, sobreposto, com buraco e curto demais; tipo desconhecido.
gravar("fluxo", "reenvio-sobreposto",
       opcoes(0, 5, 200, 1, 0) + quadro(1, u64(0)) + dados(0, b"xy") + dados(0, b"xyz") + dados(1, b"yzw") +
       dados(10, b"q") + quadro(2, b"curto") + quadro(9, b"zz") + dados(4, b"v"))
# 1000 bytes escritos antes, eco, transporte livre: confirmações parciais e retomada com reenvio.
gravar("fluxo", "eco-retoma-reenvio",
       opcoes(2 | 4 | 8, 9, 4, 64, 2) + quadro(1, u64(0)) + dados(0, b"hello") + quadro(3, u64(400)) +
       dados(5, b"mundo") + b"RETOMA" + quadro(1, u64(600)) + dados(3, b"lomundo!") + quadro(3, u64(1000)) +
       quadro(5))
# O fim de cada transporte chega depois do aperto do seguinte (a entrega em curso do velho).
gravar("fluxo", "entrega-atrasada",
       opcoes(16, 6, 0, 11, 3) + quadro(1, u64(0)) + dados(0, texto[:30]) + dados(30, texto[30:50]) +
       b"RETOMA" + quadro(1, u64(0)) + dados(0, texto[:60]) + quadro(6, u64(7)) +
       b"RETOMA" + quadro(1, u64(0)) + dados(55, texto[55:]))
# Mais que kConfirmarCedo lido: a confirmação antecipada sai pela entrega.
gravar("fluxo", "confirmacao-cedo",
       opcoes(8, 0x80, 0xff, 0, 0x40) + quadro(1, u64(0)) + dados(0, bytes(i % 251 for i in range(30000))) +
       dados(30000, bytes(i % 241 for i in range(10000))) + quadro(6, u64(3)))
# Lido só no fim de cada transporte; o do meio morre no aperto.
gravar("fluxo", "ler-no-fim-tres-transportes",
       opcoes(3 | 32, 17, 1, 0, 5) + quadro(1, u64(0)) + dados(0, b"a" * 40) + quadro(3, u64(32768)) +
       b"RETOMA" + dados(0, b"b") + b"RETOMA" + quadro(1, u64(32768)) + dados(20, b"b" * 30) +
       quadro(3, u64(40000)))
gravar("fluxo", "carga-grande-demais",
       opcoes(0, 2, 2, 2, 2) + quadro(1, u64(0)) + dados(0, b"ok") + struct.pack(">BI", 2, 0x8041) + u64(2) + b"z")
gravar("fluxo", "retoma-dessincronizada",
       opcoes(1 | 8, 4, 4, 4, 4) + quadro(1, u64(4)) + quadro(3, u64(8)) + b"RETOMA" + quadro(1, u64(11)))

# ---- usbip: operações (versão 0x0111) e comandos (48 bytes de cabeçalho)
def op(codigo, corpo=b""):
    return struct.pack(">HHI", 0x0111, codigo, 0) + corpo


def busid(b):
    return b.encode().ljust(32, b"\0")


def submit(seq, direcao, ep, tamanho, setup=b"\0" * 8, dados=b"", pacotes=0, flags=0):
    return struct.pack(">IIIIIIIiii", 1, seq, 0x10002, direcao, ep, flags, tamanho, 0, pacotes, 0) + setup + dados


def unlink(seq, alvo):
    return struct.pack(">IIIII", 2, seq, 0x10002, 0, 0) + struct.pack(">I", alvo) + b"\0" * 24


gravar("usbip", "lista", op(0x8005))
gravar("usbip", "importa-e-descreve",
       op(0x8003, busid("1-1")) + submit(1, 1, 0, 18, bytes([0x80, 6, 0, 1, 0, 0, 18, 0])) +
       submit(2, 1, 0, 255, bytes([0x80, 6, 0, 2, 0, 0, 255, 0])))
gravar("usbip", "importa-eco-e-cancela",
       op(0x8003, busid("1-1")) + submit(1, 0, 1, 4, dados=b"ABCD") + submit(2, 1, 1, 4) +
       submit(3, 1, 3, 8) + unlink(4, 3) + submit(5, 0, 0, 0, bytes([0, 9, 1, 0, 0, 0, 0, 0])) +
       submit(6, 0, 0, 0, bytes([1, 11, 1, 0, 1, 0, 0, 0])))
gravar("usbip", "importa-iso",
       op(0x8003, busid("1-1")) + submit(1, 1, 5, 64, pacotes=2) + struct.pack(">IIII", 0, 32, 0, 0) * 2)
gravar("usbip", "importa-outro", op(0x8003, busid("9-9")))
# Leituras que ficam esperando: a do eco (0x81) termina com a escrita seguinte em 0x01, a da
# interrupção (0x83) com o unlink, e a última só no fim da sessão, cancelada.
gravar("usbip", "importa-pendentes",
       op(0x8003, busid("1-1")) + submit(1, 1, 1, 8) + submit(2, 1, 3, 8) + submit(3, 0, 1, 6, dados=b"123456") +
       unlink(4, 2) + unlink(5, 2) + submit(6, 1, 1, 4) + submit(6, 1, 1, 4) +
       submit(7, 0, 0, 0, bytes([2, 1, 0, 0, 0x81, 0, 0, 0])) + submit(8, 1, 1, 16))
gravar("usbip", "versao-errada", struct.pack(">HHI", 0x0106, 0x8003, 0) + busid("1-1"))

# ---- mensagem: registros do protocolo de controle
disp = {"id": "USB\\VID_046D&PID_C31C\\1-1", "nome": "Teclado", "descricao": "d", "classe": "HIDClass",
        "vid": "046D", "pid": "C31C", "driver": "usbhid", "bloqueado": True, "firmware": "f",
        "em_uso_por": "x", "em_uso_por_nome": "y", "recomendacao": "r"}
no = {"id": "0123456789abcdef0123456789abcdef", "nome": "PC", "papel": "cliente", "online": True,
      "ultimo_contato": "2026-12-15T08:00:00.5Z", "dispositivos": [disp]}
mensagens = {
    "ola": {"tipo": "ola", "ola": {"id": "abc", "nome": "PC", "papel": "tecnico", "modo": "app",
                                   "credencial": "ABCD-EFGH", "versao": 5}},
    "resposta": {"tipo": "ok", "conta": {"email": "a@b", "codigo_cliente": "ABCD-EFGH"}, "token": "t",
                 "sessoes": [{"sessao": "s1", "no": "n", "dispositivo": "d", "tecnico": "t"}]},
    "estado": {"tipo": "estado", "nos": [no, {"id": "2"}]},
    "dispositivos": {"tipo": "dispositivos", "dispositivos": [disp, {"id": "b"}]},
    "erro": {"tipo": "erro", "codigo": "credencial_invalida", "texto": "não"},
    "tunel": {"tipo": "tunel", "sessao": "s", "canal": 3},
    "compartilhar": {"tipo": "compartilhar", "sessao": "s", "dispositivo": "d", "tecnico": "t", "no": "n"},
    "login": {"email": "a@b", "senha": "x", "chave_cadastro": "k"},
    "resposta-login": {"token": "t", "conta": {"email": "a@b"}, "erro": ""},
    "tipos-errados": {"tipo": 5, "nos": {"a": 1}, "canal": "x"},
}
for nome, m in mensagens.items():
    gravar("mensagem", nome, json.dumps(m, ensure_ascii=False))
gravar("mensagem", "nulos", '{"tipo":"estado","nos":null,"conta":null,"dispositivos":[null]}')

# ---- config
cfg = {"id": "0123456789abcdef0123456789abcdef", "nome": "PC da recepção", "servidor": "wss://r.exemplo/ws",
       "credencial": "ABCD-EFGH", "email": "a@b", "papel": "cliente", "modo": "app",
       "bloqueios": {"USB\\VID_1": True, "USB\\VID_2": False}}
gravar("config", "completa", json.dumps(cfg, indent=2, ensure_ascii=False))
gravar("config", "bom", b"\xef\xbb\xbf" + json.dumps({"id": "x"}).encode())
gravar("config", "so-bom", b"\xef\xbb\xbf")
gravar("config", "bloqueios-nulos", '{"bloqueios": null, "credencial": "protegido:v1:AAAA"}')
gravar("config", "tipos-errados", '{"id": 1, "bloqueios": {"a": "sim"}}')
gravar("config", "vazia", "")

# ---- servidor: pedidos HTTP crus e aberturas de WebSocket
def pedido(linha, cab=None, corpo=b""):
    cab = dict(cab or {})
    cab.setdefault("Host", "127.0.0.1")
    if corpo:
        cab["Content-Length"] = str(len(corpo))
    s = linha + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in cab.items()) + "\r\n"
    return s.encode() + (corpo if isinstance(corpo, bytes) else corpo.encode())


ws = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


def quadro_ws(texto, opcode=1):
    dados = texto.encode() if isinstance(texto, str) else texto
    mascara = b"\x01\x02\x03\x04"
    n = len(dados)
    cab = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return cab + mascara + bytes(b ^ mascara[i % 4] for i, b in enumerate(dados))


json_ct = {"Content-Type": "application/json"}
gravar("servidor", "cadastrar", pedido("POST /api/cadastrar HTTP/1.1", json_ct,
                                       json.dumps({"email": "a@b.c", "senha": "segredo123", "chave_cadastro": "chave-fuzz"})))
gravar("servidor", "entrar-errado", pedido("POST /api/entrar HTTP/1.1", json_ct, '{"email":"a@b.c","senha":1}'))
gravar("servidor", "sair", pedido("POST /api/sair HTTP/1.1", {"Authorization": "Bearer abc"}))
gravar("servidor", "diagnostico", pedido("POST /api/diagnostico HTTP/1.1",
                                         {"Authorization": "Bearer abc", "X-No": "n1"}, "registro"))
gravar("servidor", "atualizacao-manifesto", pedido("GET /atualizacao/manifesto HTTP/1.1") +
       pedido("GET /atualizacao/kelvara-0.2.6.exe HTTP/1.1"))
gravar("servidor", "atualizacao-nomes", pedido("GET /atualizacao/..%2fdados%2fkelvara.db HTTP/1.1") +
       pedido("GET /atualizacao/../dados HTTP/1.1") + pedido("HEAD /atualizacao/manifesto HTTP/1.1"))
gravar("servidor", "tunel", pedido("GET /tunel?sessao=abc&lado=dono&canal=3 HTTP/1.1", ws))
gravar("servidor", "tunel-consulta-ruim", pedido("GET /tunel?sessao=%zz&lado=tecnico&canal=99999999999&sessao=x HTTP/1.1", ws))
gravar("servidor", "controle-ola", pedido("GET /ws HTTP/1.1", ws) +
       quadro_ws(json.dumps(mensagens["ola"])) + quadro_ws(json.dumps({"tipo": "dispositivos", "dispositivos": [disp]})))
gravar("servidor", "controle-lixo", pedido("GET /ws HTTP/1.1", ws) + quadro_ws("não é json") + quadro_ws("", 8))
# A conta que o alvo põe no banco: fuzz@kelvara.teste / senha-do-fuzz, login "token-do-fuzz", código KLVR-FUZZ.
gravar("servidor", "entrar-conta", pedido("POST /api/entrar HTTP/1.1", json_ct,
                                          json.dumps({"email": "Fuzz@Kelvara.teste ", "senha": "senha-do-fuzz"})) +
       pedido("POST /api/entrar HTTP/1.1", json_ct, json.dumps({"email": "fuzz@kelvara.teste", "senha": "errada"})))
gravar("servidor", "diagnostico-tecnico", pedido("POST /api/diagnostico HTTP/1.1",
                                                 {"Authorization": "Bearer token-do-fuzz", "X-No": "tec1"}, "linha 1\n"))
ola_tec = {"tipo": "ola", "ola": {"id": "tec1", "nome": "Técnico", "papel": "tecnico", "modo": "app",
                                  "credencial": "token-do-fuzz", "versao": 5}}
gravar("servidor", "controle-tecnico", pedido("GET /ws HTTP/1.1", ws) + quadro_ws(json.dumps(ola_tec)) +
       quadro_ws(json.dumps({"tipo": "dispositivos", "dispositivos": [disp]})) +
       quadro_ws(json.dumps({"tipo": "conectar", "no": "cli1", "dispositivo": disp["id"]})) +
       quadro_ws(json.dumps({"tipo": "desconectar", "sessao": "s1"})) +
       quadro_ws(json.dumps({"tipo": "esquecer", "no": "cli1"})) +
       quadro_ws(json.dumps({"tipo": "novo_codigo"})) + quadro_ws(json.dumps({"tipo": "encerrar", "no": "cli1"})) +
       quadro_ws(struct.pack(">H", 1000) + b"tchau", 8))
ola_cli = {"tipo": "ola", "ola": {"id": "cli1", "nome": "PC", "papel": "cliente", "modo": "app",
                                  "credencial": "klvr fuzz", "versao": 5}}
gravar("servidor", "controle-cliente", pedido("GET /ws HTTP/1.1", ws) + quadro_ws(json.dumps(ola_cli)) +
       quadro_ws(json.dumps({"tipo": "dispositivos", "dispositivos": [disp, {"id": "b"}]})) +
       quadro_ws(json.dumps({"tipo": "falha", "sessao": "s1", "texto": "x"})) +
       quadro_ws(json.dumps({"tipo": "conectar", "no": "tec1"})))
gravar("servidor", "pipeline-e-lixo", pedido("GET /nada HTTP/1.1") + b"GARBAGE / HTTP/9\r\n\r\n")

# ---- atualizacao: envelope e manifesto; "S" na frente pede ao alvo para assinar
manifesto = {"versao": "0.2.6", "publicado": "2026-12-15T08:00:00Z",
             "programas": {"tecnico": {"nome": "kelvara-0.2.6.exe", "sha256": "ab" * 32, "tamanho": 1024},
                           "cliente": {"nome": "kelvara-cliente.exe", "sha256": "cd" * 32, "tamanho": 2048}}}
gravar("atualizacao", "manifesto", json.dumps(manifesto))
gravar("atualizacao", "assinar-manifesto", "S" + json.dumps(manifesto))
gravar("atualizacao", "assinar-nome-com-barra",
       "S" + json.dumps({**manifesto, "programas": {"tecnico": {"nome": "../x", "sha256": "ab", "tamanho": -1}}}))
gravar("atualizacao", "envelope", json.dumps({"conteudo": json.dumps(manifesto), "assinatura": "QUJD"}))
gravar("atualizacao", "versoes", "0.2.6\n0.2.5")
gravar("atualizacao", "versoes-dev", "dev\n1.99999999999999999999.0")

# ---- hid: descritores de relatório; capacidades (teclas \0 relativos)
gravar("hid", "teclado", bytes([0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x81, 0x02, 0xC0]))
gravar("hid", "receptor", bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x81, 0x00, 0xC0,
                                 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x01, 0xA1, 0x00,
                                 0xA4, 0x05, 0x09, 0xB4, 0x81, 0x02, 0xC0, 0xC0]))
gravar("hid", "nobreak", bytes([0x05, 0x84, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x24, 0xA1, 0x02, 0x85, 0x01,
                                0x09, 0xFE, 0x79, 0x01, 0xB1, 0x22, 0xC0, 0xC0]))
gravar("hid", "item-longo", bytes([0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x0B, 0x06, 0x00, 0x01, 0x00, 0xA1, 0x01, 0xC0]))
gravar("hid", "capacidades", b"70000 0 0 0 0\x00103")
