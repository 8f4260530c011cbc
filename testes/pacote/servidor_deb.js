// O servidor tirado do pacote kelvara-servidor, numa raiz temporária: roda pela linha ExecStart da
// unidade do pacote, com o arquivo de opções do pacote e a chave de cadastro entregue como o systemd a
// entrega (um arquivo 0400 na pasta de credenciais), até um técnico de verdade criar conta e receber
// a resposta do olá. Depois o SIGTERM o fecha em ordem.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const c = require('../ui/comum');
const { assert, esperarQue } = c;

const DEBS = process.env.KELVARA_DEBS;

c.rodar('deb_servidor', async () => {
  const deb = fs.readdirSync(DEBS).find((n) => n.startsWith('kelvara-servidor_') && n.endsWith('.deb'));
  assert.ok(deb, 'pacote kelvara-servidor em ' + DEBS);
  const raiz = c.pasta('raiz');
  execFileSync('dpkg-deb', ['-x', path.join(DEBS, deb), raiz]);
  const unidade = fs.readFileSync(path.join(raiz, 'lib/systemd/system/kelvara-servidor.service'), 'utf8');
  const exec = /^ExecStart=(.*)$/m.exec(unidade)[1].trim().split(/\s+/);
  const credenciais = /^LoadCredential=chave-cadastro:(.*)$/m.exec(unidade);
  assert.ok(credenciais, 'a chave de cadastro chega pelo LoadCredential');
  assert.ok(!/chave-cadastro\s*=/.test(fs.readFileSync(path.join(raiz, 'etc/kelvara/servidor.conf'), 'utf8')),
    'a chave não vai no arquivo de opções');

  // O que o systemd faria: a credencial numa pasta só do serviço, legível só pelo dono.
  const pastaCred = c.pasta('credenciais');
  const chave = 'chave-do-pacote-' + process.pid;
  fs.writeFileSync(path.join(pastaCred, 'chave-cadastro'), chave + '\n', { mode: 0o400 });
  const args = exec.slice(1).map((a) => a.replace(/^\/etc\/kelvara\//, raiz + '/etc/kelvara/').replace('%d', pastaCred));
  const programa = path.join(raiz, exec[0]);
  assert.ok(args.includes(raiz + '/etc/kelvara/servidor.conf'), 'a unidade usa o arquivo de opções do pacote: ' + args);
  // Só o endereço, a porta e a pasta de dados mudam (127.0.0.1 numa porta livre, pasta temporária).
  const srv = await c.subirServidor({ exe: programa, extras: args, ambiente: {} });
  const p = srv.processo;

  // Um técnico de verdade: a chave errada é recusada, a do arquivo cria a conta e o olá é respondido.
  const tec = await c.subirPrograma({ servidor: srv });
  const pt = await c.abrirPonte(tec);
  assert.notEqual(await pt.chamar('CriarConta', srv.url, 'tecnico@exemplo.com.br', 'senha-muito-boa', 'outra-chave'), '');
  assert.equal(await pt.chamar('CriarConta', srv.url, 'tecnico@exemplo.com.br', 'senha-muito-boa', chave), '');
  const e = await esperarQue(async () => {
    const s = await pt.chamar('Estado');
    return s.conectado && s.conta && s.conta.codigo_cliente && s;
  }, 'técnico conectado ao servidor do pacote');
  assert.match(e.conta.codigo_cliente, /\S/);
  await c.pararPrograma(tec);

  // O segredo nunca vai ao registro; o SIGTERM (o que o systemd manda) fecha em ordem.
  assert.ok(!p.saida.includes(chave), 'a chave de cadastro apareceu no registro do servidor');
  p.kill('SIGTERM');
  const fim = await p.terminou;
  assert.equal(fim.codigo, 0, 'saída do servidor no SIGTERM:\n' + p.saida);
  assert.match(p.saida, /servidor encerrado/);
});
