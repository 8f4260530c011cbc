// Casca de navegador: recarregar a página não fecha o programa; fechar a página fecha, em ordem.
// E uma segunda abertura no mesmo modo não abre outra página: só avisa a primeira.
'use strict';
const fs = require('node:fs');
const c = require('./comum');
const { assert, esperarQue } = c;

c.rodar('fechar_pagina', async () => {
  const tec = await c.subirPrograma({ nome: 'Único' });
  await c.abrirNavegador();
  const p = await c.abrirPagina(tec);
  await p.locator('.cartao-login').waitFor();

  // Segunda abertura no mesmo modo e na mesma pasta do usuário: sai com 0 sem servir outra página.
  const segunda = c.iniciar(process.env.KELVARA_EXE, ['--janela=navegador'], {
    XDG_CONFIG_HOME: tec.config, KELVARA_NAVEGADOR: 'nenhum', KELVARA_ENDERECO_PAGINA: tec.config + '/endereco2',
  });
  const { codigo } = await segunda.terminou;
  assert.equal(codigo, 0, segunda.saida);
  assert.match(segunda.saida, /kelvara já está aberto no modo tecnico/);
  assert.equal(fs.existsSync(tec.config + '/endereco2'), false);
  // O modo cliente na mesma pasta roda ao lado; quando ele fecha, a página dele diz isso.
  const cliente = await c.subirPrograma({ cliente: true });
  const pc = await c.abrirPagina(cliente);
  await pc.locator('.campo-codigo').waitFor();
  await c.pararPrograma(cliente);
  await esperarQue(async () => (await pc.locator('#programa-fechado').count()) === 1, 'aviso de programa fechado');
  assert.equal(await pc.locator('#programa-fechado').textContent(), 'O Kelvara foi fechado. Esta janela pode ser fechada.');
  await pc.close();

  // Recarregar: a ponte cai e volta; o programa continua e a página funciona de novo.
  await p.reload();
  await p.locator('.cartao-login').waitFor();
  assert.equal(await p.evaluate(() => kelvaraApp.NomeDoPC()), 'Único');
  assert.equal(tec.processo.exitCode, null);

  // Fechar a página: depois da espera curta, o programa fecha sozinho, em ordem.
  await p.close();
  const fim = await tec.processo.terminou;
  assert.equal(fim.codigo, 0, c.registroDe(tec));
  const registro = fs.readFileSync(tec.registro, 'utf8');
  assert.match(registro, /janela: página fechada\n/);
  assert.match(registro, /== fechado normalmente\n$/);
});
