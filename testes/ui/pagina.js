// As regras de desenho da página com estados escolhidos: a página vem do programa (arquivos
// embutidos), mas a ponte é trocada por uma de teste que grava as chamadas e entrega os eventos
// que o teste manda. Assim cada caso de canto (latências, offline, avisos, formulários) é exato.
'use strict';
const c = require('./comum');
const { assert, esperarQue } = c;

// Ponte de teste: mesma interface da verdadeira (kelvaraApp e kelvaraJanela).
const PONTE_FALSA = `'use strict';
(function () {
  window.__chamadas = [];
  window.__respostas = { Modo: 'tecnico', ServidorAtual: 'wss://srv.exemplo/ws', NomeDoPC: 'Meu PC',
    Atualizacao: { fase: '' }, Estado: null };
  Object.assign(window.__respostas, (window.__config || {}).respostas || {});
  const rejeitadas = (window.__config || {}).rejeitadas || [];
  const ouvintes = {};
  window.__emitir = (nome, dados) => (ouvintes[nome] || []).forEach((f) => f(dados));
  window.kelvaraApp = new Proxy({}, { get: (_, metodo) => (...args) => {
    window.__chamadas.push([metodo, ...args]);
    if (rejeitadas.includes(metodo)) return Promise.reject(new Error('a ponte falhou'));
    const r = window.__respostas[metodo];
    return Promise.resolve(r === undefined ? '' : r);
  } });
  window.kelvaraJanela = {
    EventsOn(nome, f) { (ouvintes[nome] = ouvintes[nome] || []).push(f); },
    ClipboardSetText: async () => true,
  };
})();`;

const no = (id, extra = {}) => Object.assign({ id, nome: 'PC ' + id, papel: 'cliente', modo: 'app', online: true,
  ultimo_contato: '0001-01-01T00:00:00Z', dispositivos: [] }, extra);
const disp = (id, extra = {}) => Object.assign({ id, nome: 'Aparelho ' + id, descricao: 'Desc ' + id, classe: 'usb',
  vid: '1234', pid: 'abcd', bloqueado: false }, extra);
const estadoBase = (extra = {}) => Object.assign({ conectado: true, erro: '', precisa_credencial: false,
  conta: { email: 't@x.com', codigo_cliente: 'ABCD-EFGH' }, aviso: '', aviso_num: 0, meu_id: 'eu', meu_nome: 'Meu PC',
  papel: 'tecnico', servidor: 'wss://srv.exemplo/ws', nos: [], latencias: {} }, extra);

c.rodar('pagina', async () => {
  const prog = await c.subirPrograma({});
  await c.abrirNavegador();

  async function abrir(respostas, rejeitadas = []) {
    const p = await c.abrirPagina(prog, { ir: false });
    await p.route('**/ponte.js', (r) => r.fulfill({ contentType: 'text/javascript', body: PONTE_FALSA }));
    await p.addInitScript(([respostas, rejeitadas]) => { window.__config = { respostas, rejeitadas }; },
      [respostas, rejeitadas]);
    await p.goto(prog.url);
    return p;
  }
  // O estado chega como o evento do programa.
  const mandar = (p, e) => p.evaluate((e) => window.__emitir('estado', e), e);
  const chamadas = (p) => p.evaluate(() => window.__chamadas);

  // --- Técnico: nós, etiquetas, botões de fim, ocultar offline, latências e linhas de aparelho.
  {
    const offline = (id) => no(id, { online: false, ultimo_contato: '2026-03-04T05:06:07Z', dispositivos: [disp(id + '-d')] });
    const meu = { em_uso_por: 'eu', em_uso_por_nome: 'Meu PC' };
    const e = estadoBase({
      nos: [
        no('eu', { papel: 'tecnico', online: false, dispositivos: [disp('p1')] }),
        no('fixo', { modo: 'servico', dispositivos: [
          disp('l79', meu), disp('l80', meu), disp('l149', meu), disp('l150', meu), disp('l0', meu),
        ] }),
        no('outro-tec', { papel: 'tecnico' }),
        no('cli', { dispositivos: [
          disp('ocupado', { em_uso_por: 'x', em_uso_por_nome: '' }),
          disp('semvid', { vid: '', pid: '' }),
          disp('fw', { firmware: 'Scanmatik 2.21.23', recomendacao: 'driver ainda não conhecido' }),
          disp('fw2', { firmware: 'versao', recomendacao: '' }),
          disp('livre'),
        ] }),
        offline('o1'), offline('o2'), offline('o3'),
      ],
      latencias: { 'fixo|l79': 79, 'fixo|l80': 80, 'fixo|l149': 149, 'fixo|l150': 150, 'fixo|l0': 0 },
    });
    const p = await abrir({ Estado: e });
    await p.locator('.faixa').waitFor();
    assert.equal(await p.locator('.resumo').textContent(), 'Todos os dispositivos · 7 nós, 14 dispositivos');
    const secao = (id) => p.locator('section.no', { has: p.locator('.nome', { hasText: new RegExp('^PC ' + id + '$') }) });
    assert.equal(await secao('fixo').locator('.tag').textContent(), 'sempre ligado');
    assert.equal(await secao('fixo').locator('.encerrar-no').textContent(), 'Remover acesso');
    assert.equal(await secao('cli').locator('.tag').count(), 0);
    assert.equal(await secao('cli').locator('.encerrar-no').textContent(), 'Encerrar atendimento');
    assert.equal(await secao('outro-tec').locator('.tag').textContent(), 'meu PC');
    assert.equal(await secao('outro-tec').locator('.encerrar-no').count(), 0);
    assert.equal(await secao('eu').locator('.encerrar-no').count(), 0);
    assert.equal(await secao('outro-tec').locator('.vazio').textContent(), 'Nenhum dispositivo compartilhado.');

    // Selos de latência pelos limites.
    for (const [id, q] of [['l79', 'ping boa'], ['l80', 'ping media'], ['l149', 'ping media'], ['l150', 'ping ruim']]) {
      const l = p.locator(`.dispositivo[title="${id}"] .ping`);
      assert.equal(await l.getAttribute('class'), q, id);
      assert.equal(await l.textContent(), id.slice(1) + ' ms');
      // O cronômetro é desenhado (o caractere ⏱ não tem glifo sem fontes de emoji).
      assert.equal(await l.locator('.relogio svg').count(), 1, id);
    }
    // Linhas que o tema pede em negrito: o estado verde e o firmware conhecido.
    const peso = (sel) => p.locator(sel).first().evaluate((x) => getComputedStyle(x).fontWeight);
    assert.equal(await peso('.situacao.verde'), '700');
    assert.equal(await p.locator('.dispositivo[title="l0"] .ping').count(), 0);
    assert.equal(await p.locator('.dispositivo[title="l79"] .situacao').getAttribute('class'), 'situacao verde');

    // Linhas de aparelho.
    const linha = (id) => p.locator(`.dispositivo[title="${id}"]`);
    assert.equal(await linha('ocupado').locator('.situacao').textContent(), 'Em uso por outro PC');
    assert.equal(await linha('ocupado').locator('button').isDisabled(), true);
    assert.equal(await linha('semvid').locator('.desc').textContent(), 'Desc semvid');
    assert.equal(await linha('livre').locator('.desc').textContent(), 'Desc livre · VID 1234 · PID abcd');
    assert.equal(await linha('fw').locator('.firmware').textContent(), 'Firmware 2.21.23 → driver ainda não conhecido');
    assert.equal(await linha('fw').locator('.firmware').getAttribute('class'), 'firmware desconhecido');
    assert.equal(await linha('fw2').locator('.firmware').textContent(), 'Firmware versao → ?');
    assert.equal(await linha('fw2').locator('.firmware').evaluate((x) => getComputedStyle(x).fontWeight), '700');
    assert.equal(await linha('p1').locator('.situacao').textContent(), 'Disponível para conexão');
    assert.equal(await linha('o1-d').locator('.situacao').textContent(), 'PC offline');
    assert.equal(await linha('livre').getByRole('button', { name: 'Conectar' }).isDisabled(), false);
    assert.match(await secao('o1').locator('.contagem').textContent(), /^offline desde \d\d\/\d\d,? \d\d:\d\d esquecer$/);

    // Conectar chama o método com o nó e o aparelho; a resposta de erro vira aviso.
    await p.evaluate(() => { window.__respostas.Conectar = 'sem conexão com o servidor'; });
    await linha('livre').getByRole('button', { name: 'Conectar' }).click();
    await esperarQue(async () => (await p.locator('#aviso').textContent()) === 'sem conexão com o servidor', 'aviso do erro');
    assert.deepEqual((await chamadas(p)).filter((x) => x[0] === 'Conectar'), [['Conectar', 'cli', 'livre']]);

    // Ocultar offline: o próprio nó fica mesmo offline; o resumo conta todos.
    await p.locator('.rodape .link').click();
    assert.equal(await p.locator('.rodape .link').textContent(), 'Mostrar nós offline (3)');
    assert.equal(await secao('o1').count(), 0);
    assert.equal(await secao('eu').count(), 1);
    assert.equal(await p.locator('.resumo').textContent(), 'Todos os dispositivos · 7 nós, 14 dispositivos');

    // Sem conexão, Conectar de um aparelho livre fica desligado; a linha diz o erro.
    await mandar(p, Object.assign({}, e, { conectado: false, erro: 'servidor inacessível' }));
    assert.equal(await linha('livre').getByRole('button', { name: 'Conectar' }).isDisabled(), true);
    assert.equal(await p.locator('.conexao').textContent(), 'Sem conexão com o servidor: servidor inacessível — tentando de novo…');

    // Escape na confirmação do fim: nada é chamado. "esquecer" e o fim não fecham o nó.
    await secao('cli').locator('.encerrar-no').click();
    await p.locator('#dlg-confirmar .texto-confirmar').waitFor();
    assert.equal(await p.locator('#dlg-confirmar h2').textContent(), 'Encerrar o atendimento de "PC cli"?');
    await p.keyboard.press('Escape');
    await esperarQue(async () => !(await p.locator('#dlg-confirmar').isVisible()), 'confirmação fechada');
    assert.equal((await chamadas(p)).filter((x) => x[0] === 'EncerrarCliente').length, 0);
    assert.ok(!(await secao('cli').getAttribute('class')).includes('fechado'));
    await secao('fixo').locator('.encerrar-no').click();
    assert.equal(await p.locator('#dlg-confirmar h2').textContent(), 'Remover o acesso de "PC fixo"?');
    await p.locator('#dlg-confirmar').getByRole('button', { name: 'Remover acesso' }).click();
    await esperarQue(async () => (await chamadas(p)).some((x) => x[0] === 'EncerrarCliente' && x[1] === 'fixo'), 'fim do fixo');
    assert.ok(!(await secao('fixo').getAttribute('class')).includes('fechado'));

    // Fechar um nó guarda a rolagem.
    await p.setViewportSize({ width: 560, height: 400 });
    await p.evaluate(() => window.scrollTo(0, 300));
    const antes = await p.evaluate(() => window.scrollY);
    assert.ok(antes > 0);
    // (o clique vai direto ao elemento, sem a rolagem que o Playwright faria antes de clicar)
    await secao('cli').locator('.no-cabecalho .nome').dispatchEvent('click');
    assert.ok((await secao('cli').getAttribute('class')).includes('fechado'));
    assert.equal(await p.evaluate(() => window.scrollY), antes);
    await p.close();
  }

  // --- Avisos: o primeiro estado não mostra; o mesmo número não mostra; número novo mostra, mesmo
  // com o mesmo texto.
  {
    const p = await abrir({ Estado: estadoBase({ aviso: 'antigo', aviso_num: 5 }) });
    await p.locator('.faixa').waitFor();
    await c.gravarAvisos(p);
    assert.equal(await p.locator('#aviso').isVisible(), false);
    await mandar(p, estadoBase({ aviso: 'antigo', aviso_num: 5 }));
    await mandar(p, estadoBase({ aviso: 'novo', aviso_num: 6 }));
    await mandar(p, estadoBase({ aviso: 'novo', aviso_num: 8 }));
    assert.deepEqual((await c.avisosVistos(p)).filter((t) => t), ['novo', 'novo']);
    assert.equal(await p.locator('#aviso').isVisible(), true);
    // O que falta instalar leva às instruções; o resto do texto é o do programa.
    const faltas = ['UsbDk nao esta instalado neste PC', 'o driver usbip-win2 nao esta instalado neste PC',
      'o driver do técnico (usbip-win2) não está carregado neste PC: rode o instalador do técnico e reinicie o computador',
      'o usbip do Linux nao esta instalado neste PC', 'o modulo vhci_hcd nao esta carregado neste PC (modprobe vhci-hcd)'];
    let n = 9;
    for (const t of faltas) {
      await mandar(p, estadoBase({ aviso: t, aviso_num: n++ }));
      await esperarQue(async () => (await p.locator('#aviso').textContent()) === t + ' — veja “Instalação” no README do Kelvara',
        'instruções no aviso: ' + t);
    }
    await mandar(p, estadoBase({ aviso: 'usbip-win2 recusou: porta ocupada', aviso_num: n++ }));
    await esperarQue(async () => (await p.locator('#aviso').textContent()) === 'usbip-win2 recusou: porta ocupada', 'aviso comum');
    await p.close();
  }

  // --- Uma chamada da ponte que falha atrás das telas de formulário não deixa a tela presa.
  {
    const login = await abrir({ Estado: estadoBase({ precisa_credencial: true, conta: null }) }, ['ServidorAtual']);
    await login.locator('.cartao-login').waitFor({ timeout: 10000 });
    assert.equal(await login.locator('input[type=text]').inputValue(), '');
    const codigo = await abrir({ Modo: 'cliente', Estado: estadoBase({ precisa_credencial: true, papel: 'cliente' }) },
      ['NomeDoPC']);
    await codigo.locator('.campo-codigo').waitFor({ timeout: 10000 });
  }

  // --- Login: o que é digitado fica entre estados; uma recusa pelo estado vai à linha de erro.
  {
    const e = estadoBase({ precisa_credencial: true, conta: null });
    const p = await abrir({ Estado: e });
    await p.locator('.cartao-login').waitFor();
    assert.equal(await p.locator('details.avancado').getAttribute('open'), null);
    await p.locator('input[type=email]').fill('digitado@x.com');
    await p.locator('input[type=password]').fill('senha-digitada');
    await mandar(p, Object.assign({}, e, { erro: 'credencial recusada pelo servidor' }));
    await mandar(p, Object.assign({}, e, { erro: 'credencial recusada pelo servidor', aviso_num: 1 }));
    assert.equal(await p.locator('input[type=email]').inputValue(), 'digitado@x.com');
    assert.equal(await p.locator('input[type=password]').inputValue(), 'senha-digitada');
    assert.equal(await p.locator('.erro-form').textContent(), 'credencial recusada pelo servidor');
    await p.close();
  }

  // --- Cliente: dois aparelhos em uso, sem conexão, e o formulário do código.
  {
    const emUso = (id, nome) => disp(id, { nome, em_uso_por: 'tec' + id, em_uso_por_nome: 'Técnico ' + id });
    const e = estadoBase({ papel: 'cliente', conta: null, meu_id: 'c1', meu_nome: 'Caixa',
      nos: [no('c1', { dispositivos: [emUso('a', 'Leitor'), emUso('b', 'Scanner'), disp('c')] })],
      latencias: { 'c1|a': 42 } });
    const p = await abrir({ Modo: 'cliente', Estado: e, NomeDoPC: 'Caixa' });
    await p.locator('.cartao-status').waitFor();
    assert.equal(await p.title(), 'Kelvara - Atendimento');
    assert.equal(await p.locator('.cartao-status .grande').textContent(), 'Técnico conectado: Técnico a');
    assert.equal(await p.locator('.cartao-status .pequeno').textContent(), 'Usando: Leitor, Scanner · 42 ms');
    assert.equal(await p.locator('.cartao-status .pequeno .relogio svg').count(), 1);
    assert.equal(await p.locator('.cartao-status .ponto').getAttribute('class'), 'ponto proprio');
    assert.equal(await p.locator('.dispositivo[title="a"] .situacao').textContent(), 'Em uso por Técnico a42 ms');
    assert.deepEqual(await p.locator('.dispositivo[title="a"] button').allTextContents(), ['Bloquear', 'Encerrar']);
    await mandar(p, Object.assign({}, e, { conectado: false }));
    assert.equal(await p.locator('.cartao-status .grande').textContent(), 'Conectando…');
    assert.equal(await p.locator('.cartao-status .pequeno').textContent(), 'Aguarde um instante.');
    // Sem o próprio nó: lista vazia com a contagem (0).
    await mandar(p, Object.assign({}, e, { nos: [] }));
    assert.equal(await p.locator('.no .contagem').textContent(), '(0)');
    assert.equal(await p.locator('.vazio').textContent(), 'Nenhum dispositivo USB encontrado.');

    // Código: nome igual a menos de brancos não renomeia; o código vai como digitado.
    await mandar(p, Object.assign({}, e, { precisa_credencial: true }));
    await p.locator('.campo-codigo').waitFor();
    await p.locator('label', { hasText: 'Nome deste computador' }).locator('input').fill('  Caixa ');
    await p.locator('.campo-codigo').fill('abcd-efgh');
    await p.getByRole('button', { name: 'Conectar ao técnico' }).click();
    await esperarQue(async () => (await chamadas(p)).some((x) => x[0] === 'DefinirCodigo'), 'DefinirCodigo');
    const feitas = (await chamadas(p)).filter((x) => ['RenomearPC', 'DefinirCodigo'].includes(x[0]));
    assert.deepEqual(feitas, [['DefinirCodigo', 'abcd-efgh']]);

    // Configurações com o código vazio: só o nome, nada de DefinirCodigo.
    await mandar(p, e);
    await p.locator('button.icone[title="Configurações"]').click();
    const dlg = p.locator('#dlg');
    await dlg.locator('.campo-codigo').waitFor();
    await dlg.locator('label', { hasText: 'Nome deste computador' }).locator('input').fill('Caixa Nova');
    await dlg.getByRole('button', { name: 'Salvar' }).click();
    await esperarQue(async () => !(await dlg.isVisible()), 'configurações fechadas');
    const depois = (await chamadas(p)).filter((x) => ['RenomearPC', 'DefinirCodigo'].includes(x[0]));
    assert.deepEqual(depois, [['DefinirCodigo', 'abcd-efgh'], ['RenomearPC', 'Caixa Nova']]);
    assert.deepEqual(p.errosJs, []);
    await p.close();
  }

  await c.pararPrograma(prog);
});
