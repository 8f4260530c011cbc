// Diálogos (conta do técnico, configurações do cliente, confirmação), aviso, área de transferência,
// ocultar nós offline e a barra e a tela de atualização.
'use strict';
const c = require('./comum');
const { assert, esperarQue } = c;

c.rodar('dialogos', async () => {
  const srv = await c.subirServidor();
  const sysfs = c.montarSysfs();
  const tec = await c.subirPrograma({ servidor: srv, nome: 'Bancada' });
  const cli = await c.subirPrograma({ cliente: true, servidor: srv, sysfs, nome: 'Caixa 1' });
  await c.abrirNavegador();
  const campo = (p, rotulo) => p.locator('label', { hasText: rotulo }).locator('input');

  const pt = await c.abrirPagina(tec);
  await pt.locator('.cartao-login').waitFor();
  await pt.locator('.aba', { hasText: 'Criar conta' }).click();
  await campo(pt, 'Confirme a senha').waitFor();
  await campo(pt, 'E-mail').fill('conta@exemplo.com.br');
  await campo(pt, 'Senha (mínimo 8 caracteres)').fill('senha-muito-boa');
  await campo(pt, 'Confirme a senha').fill('senha-muito-boa');
  await campo(pt, 'Chave de cadastro do servidor').fill(c.CHAVE);
  await pt.locator('button[type=submit]').click();
  await pt.locator('.faixa-codigo .codigo').waitFor();
  const codigo = (await pt.locator('.faixa-codigo .codigo').textContent()).trim();

  // Copiar pela faixa: o aviso confirma e a área de transferência tem o código.
  await pt.locator('.faixa-codigo .codigo').click();
  await esperarQue(async () => (await pt.locator('#aviso').textContent()) === 'Código ' + codigo + ' copiado', 'aviso de cópia');
  assert.equal(await pt.locator('#aviso').isVisible(), true);
  assert.equal(await pt.evaluate(() => navigator.clipboard.readText()), codigo);

  // Diálogo da conta.
  const dlg = pt.locator('#dlg');
  await pt.locator('button.icone[title="Minha conta"]').click();
  await dlg.locator('.codigo-grande').waitFor();
  assert.equal(await dlg.locator('.codigo-grande').textContent(), codigo);
  assert.equal(await dlg.locator('.dado b').textContent(), 'conta@exemplo.com.br');
  assert.equal(await campo(dlg, 'Nome deste PC').inputValue(), 'Bancada');
  await c.capturar(pt, 'tecnico-dialogo-conta');

  // Gerar novo: Escape na confirmação não faz nada; confirmar troca o código.
  const conf = pt.locator('#dlg-confirmar');
  await dlg.getByRole('button', { name: 'Gerar novo' }).click();
  await conf.locator('.texto-confirmar').waitFor();
  assert.equal(await conf.locator('h2').textContent(), 'Gerar código novo?');
  await c.capturar(pt, 'tecnico-confirmacao');
  await pt.keyboard.press('Escape');
  await esperarQue(async () => !(await conf.isVisible()), 'confirmação fechada');
  assert.equal(await dlg.isVisible(), true);
  await dlg.getByRole('button', { name: 'Gerar novo' }).click();
  await c.gravarAvisos(pt);
  await conf.getByRole('button', { name: 'Gerar novo' }).click();
  // O aviso da página e, pelo estado, o do servidor sobre o código trocado.
  await esperarQue(async () => (await c.avisosVistos(pt)).includes('Código novo gerado'), 'aviso do código novo');
  await esperarQue(async () => (await c.avisosVistos(pt)).some((t) => t.startsWith('Código de atendimento usado ou trocado')),
    'aviso do servidor');
  assert.equal(await dlg.isVisible(), false);
  await esperarQue(async () => (await pt.locator('.faixa-codigo .codigo').textContent()).trim() !== codigo, 'código novo na faixa');
  const codigoNovo = (await pt.locator('.faixa-codigo .codigo').textContent()).trim();

  // Renomear: nome inválido fica no diálogo com o erro; válido fecha e chega à linha de conexão.
  await pt.locator('button.icone[title="Minha conta"]').click();
  await campo(dlg, 'Nome deste PC').fill('   ');
  await dlg.getByRole('button', { name: 'Salvar' }).click();
  await esperarQue(async () => (await dlg.locator('.erro-form').textContent()) === 'o nome precisa ter de 1 a 60 caracteres', 'nome recusado');
  await campo(dlg, 'Nome deste PC').fill('  Bancada Nova  ');
  await dlg.getByRole('button', { name: 'Salvar' }).click();
  await esperarQue(async () => !(await dlg.isVisible()), 'diálogo fechado');
  await esperarQue(async () => (await pt.locator('.conexao').textContent()) === 'Conectado ao servidor como “Bancada Nova”', 'nome novo');

  // Cliente entra com o código novo; diálogo de configurações.
  const entrarCliente = async (prog) => {
    const pc = await c.abrirPagina(prog, { largura: 480, altura: 620 });
    await pc.locator('.campo-codigo').waitFor();
    await pc.locator('.campo-codigo').fill(codigoNovo);
    await pc.getByRole('button', { name: 'Conectar ao técnico' }).click();
    await pc.locator('.cartao-status').waitFor();
    return pc;
  };
  let pc = await entrarCliente(cli);
  const dc = pc.locator('#dlg');
  await pc.locator('button.icone[title="Configurações"]').click();
  await campo(dc, 'Nome deste computador').waitFor();
  assert.equal(await campo(dc, 'Nome deste computador').inputValue(), 'Caixa 1');
  assert.equal(await dc.locator('.campo-codigo').getAttribute('placeholder'), 'deixe vazio para manter');
  await c.capturar(pc, 'cliente-dialogo-configuracoes');
  // Nome trocado e código curto: o nome fica feito, o código volta com erro e o diálogo fica.
  await campo(dc, 'Nome deste computador').fill('Caixa 2');
  await dc.locator('.campo-codigo').fill('abc');
  await dc.getByRole('button', { name: 'Salvar' }).click();
  await esperarQue(async () => (await dc.locator('.erro-form').textContent()) === 'digite o código de atendimento que o técnico passou', 'código curto');
  assert.equal(await dc.isVisible(), true);
  await dc.locator('.campo-codigo').fill('');
  await dc.getByRole('button', { name: 'Salvar' }).click();
  await esperarQue(async () => !(await dc.isVisible()), 'configurações fechadas');
  await esperarQue(async () => (await pc.locator('.cartao-status .pequeno').textContent()).includes('“Caixa 2”'), 'nome novo do cliente');
  const noCli = pt.locator('section.no', { has: pt.locator('.nome', { hasText: 'Caixa 2' }) });
  await esperarQue(async () => (await noCli.count()) === 1, 'técnico vê o nome novo');

  // O cliente fecha: o nó fica offline; ocultar e mostrar pelo rodapé.
  await c.pararPrograma(cli);
  await esperarQue(async () => (await noCli.count()) === 1 && (await noCli.getAttribute('class')).includes('offline'), 'nó offline');
  assert.match(await noCli.locator('.contagem').textContent(), /^offline( desde \d\d\/\d\d,? \d\d:\d\d)? esquecer$/);
  assert.equal(await pt.locator('.rodape .link').textContent(), 'Ocultar nós offline');
  await pt.locator('.rodape .link').click();
  await esperarQue(async () => (await noCli.count()) === 0, 'nó oculto');
  assert.equal(await pt.locator('.rodape .link').textContent(), 'Mostrar nós offline (1)');
  assert.match(await pt.locator('.resumo').textContent(), /· 2 nós, /);
  await pt.locator('.rodape .link').click();
  await esperarQue(async () => (await noCli.count()) === 1, 'nó mostrado');
  // Esquecer não fecha o nó e o tira da lista.
  await noCli.locator('button.link', { hasText: 'esquecer' }).click();
  await esperarQue(async () => (await noCli.count()) === 0, 'nó esquecido');
  assert.equal(await pt.locator('.rodape .link').count(), 0);

  // Outro cliente entra e encerra o atendimento: aviso, e o programa volta a pedir código.
  const cli2 = await c.subirPrograma({ cliente: true, servidor: srv, nome: 'Caixa 3' });
  pc = await entrarCliente(cli2);
  await pc.getByRole('button', { name: 'Encerrar atendimento' }).click();
  await esperarQue(async () => (await pc.locator('#aviso').textContent()) === 'Atendimento encerrado. Os aparelhos voltaram ao normal.', 'aviso do fim');
  await pc.locator('.campo-codigo').waitFor();
  await c.pararPrograma(cli2);

  // Atualização: a barra e a tela desenhadas a partir do estado que o programa manda.
  await pt.evaluate(() => mostrarAtualizacao({ fase: 'disponivel', versao: '0.2.6' }));
  assert.equal(await pt.locator('#barra-atualizacao span').textContent(), 'Nova versão 0.2.6 disponível.');
  await c.capturar(pt, 'tecnico-barra-atualizacao');
  // Sem atualização de verdade, o programa responde sem erro e nada muda na tela.
  await pt.locator('#barra-atualizacao button').click();
  await pt.evaluate(() => mostrarAtualizacao({ fase: 'baixando', versao: '0.2.6', progresso: 0.4567 }));
  assert.equal(await pt.locator('#atualizando p').textContent(), 'Baixando… 46%');
  assert.equal(await pt.locator('#atualizando .progresso > div').evaluate((e) => e.style.width), '46%');
  assert.equal(await pt.locator('#barra-atualizacao').isVisible(), false);
  await c.capturar(pt, 'tecnico-tela-atualizacao');
  await pt.evaluate(() => { mostrarAtualizacao({ fase: 'erro', versao: '0.2.6', erro: 'falhou A' }); });
  assert.equal(await pt.locator('#aviso').textContent(), 'falhou A');
  await pt.evaluate(() => { avisar('outro'); mostrarAtualizacao({ fase: 'erro', versao: '0.2.6', erro: 'falhou A' }); });
  assert.equal(await pt.locator('#aviso').textContent(), 'outro', 'o mesmo erro não aparece duas vezes');
  assert.equal(await pt.locator('#atualizando').isVisible(), false);
  // O estado de verdade do programa: nada a anunciar.
  const atual = await pt.evaluate(() => kelvaraApp.Atualizacao());
  assert.equal(atual.fase, '');

  assert.deepEqual(pt.errosJs, []);
  await c.pararPrograma(tec);
});
