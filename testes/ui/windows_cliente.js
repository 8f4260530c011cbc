// O programa do Windows de ponta a ponta no Wine, sem navegador: kelvara-teste.exe --cliente numa pasta
// de dados nova do usuário do Wine, contra o servidor de retransmissão nativo (TLS com o certificado
// fixado). O teste fala pela ponte da página: o técnico (programa nativo) cria a conta, o cliente entra
// com o código e o técnico o vê online com os aparelhos que a SetupAPI do Wine lista.
'use strict';
const fs = require('node:fs');
const c = require('./comum');
const { assert, esperarQue } = c;

const LIMITE_WINE = 90000;

c.rodar('windows_cliente', async () => {
  const { srv, tec, pt, codigo } = await c.tecnicoComConta();

  // Primeira execução: a configuração nasce na pasta de dados do usuário do Wine, sem credencial.
  const cli = await c.subirProgramaWindows({ servidor: srv });
  const pc = await c.abrirPonte(cli);
  assert.equal(await pc.chamar('Modo'), 'cliente');
  // Sem código o agente nem tenta o servidor: espera o usuário.
  const inicial = await esperarQue(async () => {
    const e = await pc.chamar('Estado');
    return e.precisa_credencial && e;
  }, 'cliente pedindo o código', LIMITE_WINE);
  assert.equal(inicial.conectado, false);
  assert.equal(inicial.erro, '');
  const cfg0 = JSON.parse(fs.readFileSync(cli.config, 'utf8'));
  assert.match(cfg0.id, /^[0-9a-f]{32}$/);
  assert.equal(cfg0.papel, 'cliente');
  assert.equal(cfg0.servidor, srv.url);
  assert.equal(cfg0.credencial, '');
  assert.deepEqual(cfg0.bloqueios, {});
  const nome = await pc.chamar('NomeDoPC');
  assert.ok(nome.length > 0, 'nome do computador do Wine');
  assert.equal(cfg0.nome, nome);

  // O cliente digita o código (minúsculas, com espaços): conecta e fica pronto.
  assert.equal(await pc.chamar('DefinirCodigo', '  ' + codigo.toLowerCase() + ' '), '');
  await esperarQue(async () => {
    const e = await pc.chamar('Estado');
    return e.conectado && !e.precisa_credencial;
  }, 'cliente no Wine conectado', LIMITE_WINE);

  // A credencial só existe no arquivo na forma protegida pela DPAPI.
  const texto = fs.readFileSync(cli.config, 'utf8');
  const cfg = JSON.parse(texto);
  assert.match(cfg.credencial, /^dpapi:v1:[A-Za-z0-9+/]+=*$/);
  const plano = codigo.toUpperCase();
  for (const v of [plano, plano.toLowerCase(), plano.replace('-', ''), plano.replace('-', '').toLowerCase()]) {
    assert.ok(!texto.includes(v), 'o código em claro no arquivo: ' + v);
  }
  assert.equal(cfg.id, cfg0.id, 'o id não muda');

  // O técnico vê o cliente online com o pendrive (o hub nunca aparece).
  const noCli = await esperarQue(async () => {
    const e = await pt.chamar('Estado');
    const n = (e.nos || []).find((x) => x.id === cfg.id);
    return n && n.online && (n.dispositivos || []).length > 0 && n;
  }, 'técnico vê o cliente do Wine com os aparelhos', LIMITE_WINE);
  assert.equal(noCli.nome, nome);
  assert.equal(noCli.papel, 'cliente');
  assert.deepEqual(noCli.dispositivos.map((d) => [d.id, d.vid.toLowerCase(), d.pid.toLowerCase(), d.bloqueado]),
    [['USB\\VID_0781&PID_5567\\4C530001230508117513', '0781', '5567', false]]);
  // Nome amigável, descrição e serviço lidos pela SetupAPI.
  assert.equal(noCli.dispositivos[0].nome, 'Cruzer Blade');
  assert.equal(noCli.dispositivos[0].driver, 'USBSTOR');
  assert.match(noCli.dispositivos[0].descricao, /\(Dispositivo de Armazenamento em Massa USB\)$/);

  // Fechar a página fecha o programa em ordem; o técnico passa a vê-lo offline.
  pc.fechar();
  const registro = await c.esperarFimOrdenado(cli);
  assert.match(registro, /kelvara \S+ iniciado no modo cliente/);
  await esperarQue(async () => {
    const n = ((await pt.chamar('Estado')).nos || []).find((x) => x.id === cfg.id);
    return n && !n.online;
  }, 'cliente offline para o técnico');

  // Segunda execução com o arquivo que ficou: a credencial protegida volta ao valor e conecta sem código.
  const cli2 = await c.subirProgramaWindows({ servidor: srv, manter: true });
  const pc2 = await c.abrirPonte(cli2);
  await esperarQue(async () => {
    const e = await pc2.chamar('Estado');
    return e.conectado && !e.precisa_credencial;
  }, 'cliente no Wine conectado de novo com a credencial guardada', LIMITE_WINE);
  assert.equal(JSON.parse(fs.readFileSync(cli2.config, 'utf8')).id, cfg.id);
  pc2.fechar();
  await c.esperarFimOrdenado(cli2);
  await c.pararPrograma(tec);
});
