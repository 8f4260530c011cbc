// Técnico e cliente de ponta a ponta pela página: conta criada, código digitado, cada lado vê o outro,
// o cliente bloqueia e libera, o técnico conecta e desconecta um aparelho.
'use strict';
const c = require('./comum');
const { assert, esperarQue } = c;

// A linha do aparelho pelo nome mostrado.
// (o localizador interno de "has" é relativo à linha, por isso nasce da página)
const pag = (raiz) => (typeof raiz.page === 'function' ? raiz.page() : raiz);
const linha = (raiz, nome) => raiz.locator('.dispositivo').filter({ has: pag(raiz).locator('.titulo', { hasText: nome }) });
const no = (pagina, nome) => pagina.locator('section.no', { has: pagina.locator('.no-cabecalho .nome', { hasText: nome }) });

c.rodar('tecnico_e_cliente', async () => {
  const srv = await c.subirServidor();
  const sysfs = c.montarSysfs();
  const tec = await c.subirPrograma({ servidor: srv, nome: 'Bancada do Técnico' });
  const cli = await c.subirPrograma({ cliente: true, servidor: srv, sysfs, nome: 'PC da Loja' });
  await c.abrirNavegador();

  // Técnico: tela de login, aba de criar conta.
  const pt = await c.abrirPagina(tec);
  await pt.locator('.cartao-login').waitFor();
  assert.equal(await pt.title(), 'Kelvara - Tecnico ' + (process.env.KELVARA_VERSAO || '0.2.5'));
  assert.equal(await pt.locator('.aba.ativa').textContent(), 'Entrar');
  await c.capturar(pt, 'tecnico-login');
  await pt.getByRole('button', { name: 'Criar conta' }).first().click();
  await pt.locator('label', { hasText: 'Confirme a senha' }).waitFor();
  await pt.locator('label', { hasText: 'E-mail' }).locator('input').fill('tecnico@exemplo.com.br');
  await pt.locator('label', { hasText: 'Senha (mínimo 8 caracteres)' }).locator('input').fill('senha-muito-boa');
  await pt.locator('label', { hasText: 'Confirme a senha' }).locator('input').fill('senha-muito-boa');
  await pt.locator('label', { hasText: 'Chave de cadastro do servidor' }).locator('input').fill(c.CHAVE);
  // O campo do servidor mostra a URL inteira, com o esquema.
  assert.equal(await pt.locator('label', { hasText: 'Endereço do servidor' }).locator('input').inputValue(), srv.url);
  await pt.locator('button[type=submit]').click();

  // Tela do técnico: faixa com o código e a conta, linha de conexão, o próprio nó.
  await pt.locator('.faixa-codigo .codigo').waitFor();
  const codigo = (await pt.locator('.faixa-codigo .codigo').textContent()).trim();
  assert.match(codigo, /^[A-Z0-9]{4}-?[A-Z0-9]{4}/);
  assert.equal(await pt.locator('.faixa-codigo .email').textContent(), 'tecnico@exemplo.com.br');
  await esperarQue(async () => (await pt.locator('.conexao').textContent()) === 'Conectado ao servidor como “Bancada do Técnico”',
    'linha de conexão do técnico');
  assert.equal(await no(pt, 'Bancada do Técnico').locator('.tag').textContent(), 'este PC');

  // Cliente: tela do código; digita o código em minúsculas.
  const pc = await c.abrirPagina(cli, { largura: 480, altura: 620 });
  await pc.locator('.campo-codigo').waitFor();
  assert.equal(await pc.title(), 'Kelvara - Atendimento ' + (process.env.KELVARA_VERSAO || '0.2.5'));
  assert.equal(await pc.locator('label', { hasText: 'Nome deste computador' }).locator('input').inputValue(), 'PC da Loja');
  assert.ok(await pc.locator('.campo-codigo').evaluate((e) => e === document.activeElement), 'o código recebe o foco');
  await c.capturar(pc, 'cliente-codigo');
  await pc.locator('.campo-codigo').fill(codigo.toLowerCase());
  await pc.getByRole('button', { name: 'Conectar ao técnico' }).click();
  await esperarQue(async () => (await pc.locator('.cartao-status .grande').count()) &&
    (await pc.locator('.cartao-status .grande').textContent()) === 'Pronto — aguardando o técnico', 'cliente pronto');
  assert.equal(await pc.locator('.cartao-status .pequeno').textContent(), 'Este PC aparece para o técnico como “PC da Loja”.');

  // O cliente vê os três aparelhos; o teclado nasce bloqueado.
  assert.equal(await pc.locator('.no .contagem').textContent(), '(3)');
  assert.equal(await linha(pc, 'USB Keyboard').locator('.situacao').textContent(), 'Bloqueado e não visível para outros computadores');
  assert.equal(await linha(pc, 'Cruzer Blade').locator('.situacao').textContent(), 'Disponível para conexão');
  await c.capturar(pc, 'cliente-dispositivos');

  // O técnico vê o cliente online, sem o teclado bloqueado.
  const noCli = no(pt, 'PC da Loja');
  await esperarQue(async () => (await noCli.count()) && (await noCli.locator('.dispositivo').count()) === 2, 'técnico vê o cliente');
  assert.equal(await noCli.locator('.ponto').getAttribute('title'), 'online');
  assert.equal(await noCli.locator('.encerrar-no').textContent(), 'Encerrar atendimento');
  assert.match(await pt.locator('.resumo').textContent(), /^Todos os dispositivos · 2 nós, \d+ dispositivos?$/);
  await c.capturar(pt, 'tecnico-lista');

  // O cliente bloqueia o pendrive: some da lista do técnico; libera: volta.
  await linha(pc, 'Cruzer Blade').getByRole('button', { name: 'Bloquear' }).click();
  await esperarQue(async () => (await linha(pc, 'Cruzer Blade').locator('.situacao').textContent()).startsWith('Bloqueado'), 'bloqueio no cliente');
  await esperarQue(async () => (await linha(noCli, 'Cruzer Blade').count()) === 0, 'técnico deixa de ver o pendrive');
  await linha(pc, 'Cruzer Blade').getByRole('button', { name: 'Desbloquear' }).click();
  await esperarQue(async () => (await linha(noCli, 'Cruzer Blade').count()) === 1, 'técnico vê o pendrive de novo');
  // Liberar o teclado o mostra ao técnico.
  await linha(pc, 'USB Keyboard').getByRole('button', { name: 'Desbloquear' }).click();
  await esperarQue(async () => (await linha(noCli, 'USB Keyboard').count()) === 1, 'técnico vê o teclado liberado');

  // O técnico conecta o pendrive: o servidor abre a sessão, os dois lados mostram o uso.
  const pendriveTec = linha(noCli, 'Cruzer Blade');
  await pendriveTec.getByRole('button', { name: 'Conectar' }).click();
  await esperarQue(() => /sessao \S+ aberta: \S+ usa \S+ de \S+/.test(srv.processo.saida), 'sessão aberta no servidor');
  await esperarQue(async () => (await pendriveTec.locator('.situacao').textContent()).startsWith('Conectado a este PC'), 'técnico conectado');
  assert.equal(await pendriveTec.locator('.situacao').getAttribute('class'), 'situacao verde');
  await esperarQue(async () => (await pc.locator('.cartao-status .grande').textContent()) === 'Técnico conectado: Bancada do Técnico',
    'cliente vê o técnico');
  assert.match(await pc.locator('.cartao-status .pequeno').textContent(), /^Usando: Cruzer Blade/);
  assert.equal(await linha(pc, 'Cruzer Blade').locator('.situacao').textContent().then((t) => t.replace(/\d+ ms$/, '')),
    'Em uso por Bancada do Técnico');
  await c.capturar(pc, 'cliente-em-uso');
  await c.capturar(pt, 'tecnico-conectado');

  // E desconecta: o servidor encerra a sessão e o aparelho volta a ficar livre.
  await pendriveTec.getByRole('button', { name: 'Desconectar' }).click();
  await esperarQue(() => /sessao \S+ encerrada/.test(srv.processo.saida), 'sessão encerrada no servidor');
  await esperarQue(async () => (await pendriveTec.locator('.situacao').textContent()) === 'Disponível para conexão', 'técnico livre');
  await esperarQue(async () => (await pc.locator('.cartao-status .grande').textContent()) === 'Pronto — aguardando o técnico', 'cliente livre');

  // Colapsar o nó esconde os aparelhos e sobrevive aos redesenhos.
  await noCli.locator('.no-cabecalho').click();
  await esperarQue(async () => (await noCli.getAttribute('class')).includes('fechado'), 'nó fechado');
  assert.equal(await noCli.locator('.dispositivos').isVisible(), false);
  await linha(pc, 'USB Audio Device').getByRole('button', { name: 'Bloquear' }).click(); // força estados novos
  await esperarQue(async () => (await noCli.locator('.dispositivo').count()) === 2, 'redesenho com o nó fechado');
  assert.ok((await noCli.getAttribute('class')).includes('fechado'));

  assert.deepEqual(pt.errosJs, []);
  assert.deepEqual(pc.errosJs, []);
  const logTec = await c.pararPrograma(tec);
  await c.pararPrograma(cli);
  assert.ok(!logTec.includes(new URL(tec.url).pathname.split('/')[1]), 'o segredo da página não aparece no registro');
});
