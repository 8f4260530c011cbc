// A página servida pelo programa do Windows (kelvara-teste.exe --cliente no Wine), no Chromium: a tela
// do código de atendimento com um código recusado e depois o certo, a tela do cliente com o aparelho que
// a SetupAPI do Wine lista, e o fechamento do programa quando a página fecha.
'use strict';
const c = require('./comum');
const { assert, esperarQue } = c;

const LIMITE_WINE = 90000;

c.rodar('windows_pagina', async () => {
  const { srv, tec, pt, codigo } = await c.tecnicoComConta();

  const cli = await c.subirProgramaWindows({ servidor: srv });
  await c.abrirNavegador();
  const pc = await c.abrirPagina(cli, { largura: 480, altura: 620 });

  // Tela do código: título da janela do cliente, nome do PC preenchido, foco no código.
  await pc.locator('.campo-codigo').waitFor({ timeout: LIMITE_WINE });
  assert.equal(await pc.title(), 'Kelvara - Atendimento 0.2.5');
  const nome = pc.locator('label', { hasText: 'Nome deste computador' }).locator('input');
  const nomeDoPC = await nome.inputValue();
  assert.ok(nomeDoPC.length > 0, 'nome do computador do Wine');
  assert.ok(await pc.locator('.campo-codigo').evaluate((e) => e === document.activeElement), 'o código recebe o foco');
  assert.equal(await pc.locator('.campo-codigo').getAttribute('placeholder'), 'XXXX-XXXX');
  assert.equal(await pc.locator('.subtitulo').textContent(), 'Atendimento remoto');
  await c.capturar(pc, 'windows-cliente-codigo');

  // Um código que o servidor não conhece: o erro vai à linha de erro do formulário, que fica na tela.
  await pc.locator('.campo-codigo').fill('ZZZZ-9999');
  await pc.getByRole('button', { name: 'Conectar ao técnico' }).click();
  await esperarQue(async () => ((await pc.locator('.erro-form').textContent()) || '').trim() !== '', 'código recusado', LIMITE_WINE);
  assert.equal(await pc.locator('.erro-form').textContent(), 'código de atendimento inválido ou vencido');
  assert.equal(await pc.locator('.campo-codigo').count(), 1, 'a tela do código fica');
  assert.equal(await pc.locator('.campo-codigo').inputValue(), 'ZZZZ-9999', 'o que foi digitado fica');
  await c.capturar(pc, 'windows-cliente-codigo-recusado');

  // O código certo, em minúsculas, e um nome novo para o PC.
  await pc.locator('.campo-codigo').fill(codigo.toLowerCase());
  await nome.fill('Caixa da Loja');
  await pc.getByRole('button', { name: 'Conectar ao técnico' }).click();
  await esperarQue(async () => (await pc.locator('.cartao-status .grande').count()) &&
    (await pc.locator('.cartao-status .grande').textContent()) === 'Pronto — aguardando o técnico', 'cliente pronto', LIMITE_WINE);
  assert.equal(await pc.locator('.cartao-status .pequeno').textContent(), 'Este PC aparece para o técnico como “Caixa da Loja”.');
  await esperarQue(async () => (await pc.locator('.no .contagem').textContent()) === '(1)', 'o pendrive na lista do cliente');
  assert.equal(await pc.locator('.dispositivo .titulo').textContent(), 'Cruzer Blade');
  assert.equal(await pc.locator('.dispositivo .situacao').textContent(), 'Disponível para conexão');
  await c.capturar(pc, 'windows-cliente-pronto');

  // O técnico vê o PC com o nome novo.
  await esperarQue(async () => ((await pt.chamar('Estado')).nos || []).some((n) => n.nome === 'Caixa da Loja' && n.online),
    'técnico vê o cliente pelo nome novo');

  // Fechar a página fecha o programa do Windows em ordem.
  await pc.close();
  await c.esperarFimOrdenado(cli);
  await c.pararPrograma(tec);
});
