// Recusas mostradas na linha de erro dos formulários, com os textos do servidor e os da página.
'use strict';
const c = require('./comum');
const { assert, esperarQue } = c;

c.rodar('erros', async () => {
  const srv = await c.subirServidor();
  const tec = await c.subirPrograma({ servidor: srv });
  const cli = await c.subirPrograma({ cliente: true, servidor: srv });
  await c.abrirNavegador();

  const pt = await c.abrirPagina(tec);
  await pt.locator('.cartao-login').waitFor();
  const campo = (p, rotulo) => p.locator('label', { hasText: rotulo }).locator('input');
  const erroDe = (p) => p.locator('.cartao-login .erro-form');

  // Uma conta existe; cada caso de login tem a sua resposta na linha de erro.
  await pt.getByRole('button', { name: 'Criar conta' }).first().click();
  await campo(pt, 'Confirme a senha').waitFor();
  const casosCriar = [
    { senha: 'senha-muito-boa', confirmacao: 'outra-senha-boa', chave: c.CHAVE, erro: 'as senhas não conferem' },
    { senha: 'senha-muito-boa', confirmacao: 'senha-muito-boa', chave: 'chave-errada', erro: 'chave de cadastro inválida' },
    { senha: 'senha-muito-boa', confirmacao: 'senha-muito-boa', chave: '   ', erro: 'informe a chave de cadastro do servidor' },
  ];
  for (const k of casosCriar) {
    await campo(pt, 'E-mail').fill('dono@exemplo.com.br');
    await campo(pt, 'Senha (mínimo 8 caracteres)').fill(k.senha);
    await campo(pt, 'Confirme a senha').fill(k.confirmacao);
    await campo(pt, 'Chave de cadastro do servidor').fill(k.chave);
    await pt.locator('button[type=submit]').click();
    await esperarQue(async () => (await erroDe(pt).textContent()) === k.erro, 'erro ' + k.erro);
    // O formulário guarda o que foi digitado.
    assert.equal(await campo(pt, 'E-mail').inputValue(), 'dono@exemplo.com.br');
  }
  await campo(pt, 'Chave de cadastro do servidor').fill(c.CHAVE);
  await pt.locator('button[type=submit]').click();
  await pt.locator('.faixa-codigo').waitFor();

  // Sai da conta pelo diálogo e tenta entrar com a senha errada e com o servidor em branco.
  await pt.locator('button.icone[title="Minha conta"]').click();
  await pt.locator('#dlg').getByRole('button', { name: 'Sair da conta' }).click();
  await pt.locator('.cartao-login').waitFor();
  assert.equal(await pt.locator('.aba.ativa').textContent(), 'Criar conta');
  await pt.locator('.aba', { hasText: 'Entrar' }).click();
  await esperarQue(async () => (await pt.locator('.aba.ativa').textContent()) === 'Entrar', 'aba entrar');
  const casosEntrar = [
    { senha: 'senha-errada!', servidor: null, erro: 'e-mail ou senha incorretos' },
    { senha: 'senha-muito-boa', servidor: '   ', erro: 'informe o endereço do servidor' },
  ];
  for (const k of casosEntrar) {
    await campo(pt, 'E-mail').fill('dono@exemplo.com.br');
    await campo(pt, 'Senha').fill(k.senha);
    if (k.servidor !== null) {
      await pt.locator('details.avancado summary').click();
      await campo(pt, 'Endereço do servidor').fill(k.servidor);
    }
    await pt.locator('button[type=submit]').click();
    await esperarQue(async () => (await erroDe(pt).textContent()) === k.erro, 'erro ' + k.erro);
  }

  // Cliente: código curto (recusado pelo programa) e código errado (recusado pelo servidor, pelo estado).
  const pc = await c.abrirPagina(cli, { largura: 480, altura: 620 });
  await pc.locator('.campo-codigo').waitFor();
  await pc.locator('.campo-codigo').fill('abc');
  await pc.getByRole('button', { name: 'Conectar ao técnico' }).click();
  await esperarQue(async () => (await erroDe(pc).textContent()) === 'digite o código de atendimento que o técnico passou', 'código curto');
  await pc.locator('.campo-codigo').fill('ZZZZ-ZZZZ');
  await pc.getByRole('button', { name: 'Conectar ao técnico' }).click();
  await esperarQue(async () => (await erroDe(pc).textContent()).includes('código de atendimento inválido ou vencido'),
    'código recusado pelo servidor');
  // O formulário não foi refeito: o código digitado continua lá.
  assert.equal(await pc.locator('.campo-codigo').inputValue(), 'ZZZZ-ZZZZ');
  await c.capturar(pc, 'cliente-codigo-recusado');

  assert.deepEqual(pt.errosJs, []);
  assert.deepEqual(pc.errosJs, []);
  await c.pararPrograma(tec);
  await c.pararPrograma(cli);
});
