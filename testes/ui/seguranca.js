// A casca de navegador só atende quem traz o segredo da execução, pelo próprio Host e da própria
// Origin; nenhum pedido recusado chega a um método do programa.
'use strict';
const net = require('node:net');
const crypto = require('node:crypto');
const c = require('./comum');
const { assert, esperarQue } = c;

// Um pedido HTTP cru (cabeçalhos escolhidos à mão), seguido de um quadro WebSocket que chamaria
// RenomearPC caso a conexão fosse aceita. Devolve a linha de status da resposta.
function pedir(porta, { caminho, host, origem, upgrade }) {
  return new Promise((resolver, rejeitar) => {
    const s = net.connect(porta, '127.0.0.1');
    let resposta = '';
    s.on('data', (d) => { resposta += d; });
    s.on('error', () => resolver(resposta.split('\r\n')[0]));
    s.on('close', () => resolver(resposta.split('\r\n')[0]));
    const linhas = ['GET ' + caminho + ' HTTP/1.1', 'Host: ' + host];
    if (origem) linhas.push('Origin: ' + origem);
    if (upgrade) {
      linhas.push('Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13',
        'Sec-WebSocket-Key: ' + crypto.randomBytes(16).toString('base64'));
    } else {
      linhas.push('Connection: close');
    }
    s.write(linhas.join('\r\n') + '\r\n\r\n');
    if (upgrade) {
      // Quadro de texto mascarado com uma chamada, mandado sem esperar a resposta.
      const corpo = Buffer.from(JSON.stringify({ id: 1, metodo: 'RenomearPC', args: ['Invasor'] }));
      const mascara = crypto.randomBytes(4);
      const cab = corpo.length < 126 ? Buffer.from([0x81, 0x80 | corpo.length])
        : Buffer.from([0x81, 0x80 | 126, corpo.length >> 8, corpo.length & 255]);
      const m = Buffer.alloc(corpo.length);
      for (let i = 0; i < corpo.length; i++) m[i] = corpo[i] ^ mascara[i % 4];
      s.write(Buffer.concat([cab, mascara, m]));
      setTimeout(() => s.end(), 500);
    }
  });
}

c.rodar('seguranca', async () => {
  const tec = await c.subirPrograma({ nome: 'Original' });
  const u = new URL(tec.url);
  const porta = Number(u.port);
  const token = u.pathname.split('/')[1];
  assert.match(token, /^[0-9a-f]{64}$/);
  const hostCerto = '127.0.0.1:' + porta;
  const origemCerta = 'http://' + hostCerto;
  const outro = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');

  const casos = [
    // Página.
    { nome: 'página sem segredo', caminho: '/', host: hostCerto, status: 403 },
    { nome: 'arquivo sem segredo', caminho: '/app.js', host: hostCerto, status: 403 },
    { nome: 'segredo errado', caminho: '/' + outro + '/', host: hostCerto, status: 403 },
    { nome: 'segredo curto', caminho: '/' + token.slice(0, 10) + '/', host: hostCerto, status: 403 },
    { nome: 'Host de outro nome', caminho: '/' + token + '/', host: 'kelvara.exemplo.com:' + porta, status: 403 },
    { nome: 'Host localhost', caminho: '/' + token + '/', host: 'localhost:' + porta, status: 403 },
    { nome: 'Origin de fora', caminho: '/' + token + '/app.js', host: hostCerto, origem: 'http://malicioso.exemplo', status: 403 },
    { nome: 'página certa', caminho: '/' + token + '/', host: hostCerto, status: 200 },
    { nome: 'ponte.js certa', caminho: '/' + token + '/ponte.js', host: hostCerto, status: 200 },
    // Ponte.
    { nome: 'ponte sem segredo', caminho: '/ponte', host: hostCerto, origem: origemCerta, upgrade: true, status: 403 },
    { nome: 'ponte com segredo errado', caminho: '/' + outro + '/ponte', host: hostCerto, origem: origemCerta, upgrade: true, status: 403 },
    { nome: 'ponte de outra Origin', caminho: '/' + token + '/ponte', host: hostCerto, origem: 'http://malicioso.exemplo', upgrade: true, status: 403 },
    { nome: 'ponte de Origin parecida', caminho: '/' + token + '/ponte', host: hostCerto, origem: origemCerta + '.exemplo', upgrade: true, status: 403 },
    { nome: 'ponte sem Origin', caminho: '/' + token + '/ponte', host: hostCerto, upgrade: true, status: 403 },
    { nome: 'ponte de outro Host', caminho: '/' + token + '/ponte', host: 'malicioso.exemplo:' + porta, origem: origemCerta, upgrade: true, status: 403 },
  ];
  for (const k of casos) {
    const linha = await pedir(porta, k);
    assert.match(linha, new RegExp('^HTTP/1\\.1 ' + k.status + ' '), k.nome + ': ' + linha);
  }

  // Pela página de verdade: o nome continua o original (nenhuma chamada recusada rodou) e os métodos
  // respondem.
  await c.abrirNavegador();
  const p = await c.abrirPagina(tec);
  await p.locator('.cartao-login').waitFor();
  assert.equal(await p.evaluate(() => kelvaraApp.NomeDoPC()), 'Original');
  assert.equal(await p.evaluate(() => kelvaraApp.Modo()), 'tecnico');
  // Pedidos malformados pela ponte voltam como erro, sem derrubar nada.
  const erro = await p.evaluate(() => kelvaraApp.Bloquear('x', 'sim').then(() => '', (e) => e.message));
  assert.equal(erro, 'Bloquear: argumento de tipo errado');
  assert.equal(await p.evaluate(() => kelvaraApp.RenomearPC().then(() => '', (e) => e.message)), 'RenomearPC: esperava 1 argumentos');

  const log = await c.pararPrograma(tec);
  assert.ok(!log.includes(token), 'o segredo não aparece no registro');
});
