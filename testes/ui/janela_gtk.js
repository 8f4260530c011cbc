// O programa de verdade com a janela GTK/WebKit num Xvfb: a página carrega do esquema próprio, fala
// com o programa (o título da página vem do modo que o programa respondeu, a tela de login vem do
// estado) e a janela tem o título com a versão. Pulado (77) onde não há como subir uma tela.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const c = require('./comum');
const { assert, esperarQue } = c;

const EXE = process.env.KELVARA_GTK_EXE;
if (spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) {
  console.log('PULADO: Xvfb ausente, a janela GTK não pode ser testada aqui');
  process.exit(77);
}
const comGtk = spawnSync('sh', ['-c', 'ldd "$1" | grep -q libwebkit2gtk-4.1', 'sh', EXE]).status === 0;
if (!comGtk) {
  console.log('PULADO: kelvara compilado sem GTK/WebKitGTK');
  process.exit(77);
}

// Sob TSan, as corridas de dentro das bibliotecas da janela (sem TSan) não são nossas.
const opcoesTsan = [process.env.TSAN_OPTIONS, 'suppressions=' + path.join(__dirname, 'tsan_gtk.supp')]
  .filter(Boolean).join(':');

c.rodar('janela_gtk', async () => {
  const config = c.pasta('gtk');
  fs.mkdirSync(c.CAPTURAS, { recursive: true });
  const prefixo = path.join(c.CAPTURAS, 'gtk-tecnico-login');
  for (const ext of ['.png', '.txt']) fs.rmSync(prefixo + ext, { force: true });
  // Um Xvfb próprio numa tela livre (ele escolhe e diz qual); parado junto com o resto na limpeza.
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x900x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let tela = '';
  x.stdio[3].on('data', (d) => { tela += d; });
  let erroX = '';
  x.stderr.on('data', (d) => { erroX += d; });
  const saiuX = new Promise((r) => x.on('exit', r));
  c.aoLimpar(() => { if (x.exitCode === null) x.kill('SIGKILL'); });
  const numero = await Promise.race([
    esperarQue(() => /^\d+\n/.test(tela) && tela.trim(), 'tela do Xvfb'),
    saiuX.then(() => null),
  ]);
  if (!numero) {
    console.log('PULADO: o Xvfb não sobe nesta máquina, a janela GTK não pode ser testada aqui\n' + erroX);
    c.pular();
    return;
  }
  const p = c.iniciar(EXE, [], {
    DISPLAY: ':' + numero,
    XDG_CONFIG_HOME: config,
    KELVARA_CAPTURA: prefixo,
    // Antes da primeira tentativa de conexão o agente ainda não sabe que falta o login: a primeira
    // tela pode ser a do técnico, trocada logo pela de login. A captura espera a de login.
    KELVARA_CAPTURA_TEXTO: 'Criar conta',
    // A GTK e o fontconfig guardam memória até o fim do processo de propósito; não é vazamento nosso.
    ASAN_OPTIONS: 'detect_leaks=0',
    TSAN_OPTIONS: opcoesTsan,
    // Num contêiner como root o WebKit não monta a própria caixa de areia.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
  });
  await esperarQue(() => {
    if (p.exitCode !== null) throw new Error('o programa terminou:\n' + p.saida);
    return fs.existsSync(prefixo + '.png') && fs.existsSync(prefixo + '.txt');
  }, 'captura da janela', 90000);
  const info = fs.readFileSync(prefixo + '.txt', 'utf8');
  assert.match(info, /^janela=Kelvara - Tecnico \S+$/m, info);
  if (process.env.KELVARA_VERSAO && process.env.KELVARA_VERSAO !== 'dev') {
    assert.ok(info.includes('janela=Kelvara - Tecnico ' + process.env.KELVARA_VERSAO), info);
  }
  assert.match(info, /^pagina=Kelvara - Técnico$/m, info);
  assert.match(info, /Criar conta/, info);
  assert.match(info, /E-mail/, info);
  assert.ok(fs.statSync(prefixo + '.png').size > 1000);

  // Uma segunda abertura no mesmo modo não abre janela: avisa a primeira, que vem para a frente.
  const segunda = c.iniciar(EXE, [], { XDG_CONFIG_HOME: config, ASAN_OPTIONS: 'detect_leaks=0', TSAN_OPTIONS: opcoesTsan });
  const { codigo } = await segunda.terminou;
  assert.equal(codigo, 0, segunda.saida);
  assert.match(segunda.saida, /kelvara já está aberto no modo tecnico/);
  const registroDe = () => fs.readFileSync(path.join(config, 'Kelvara', 'programa-tecnico.log'), 'utf8');
  await esperarQue(() => registroDe().includes('janela trazida para a frente'), 'janela trazida');

  // O processo da página cai: a janela recarrega a página.
  const web = spawnSync('pgrep', ['-P', String(p.pid), '-f', 'WebKitWebProcess']).stdout.toString().trim().split('\n').filter(Boolean);
  assert.ok(web.length > 0, 'processo da página do WebKit');
  for (const w of web) process.kill(Number(w), 'SIGKILL');
  await esperarQue(() => registroDe().includes('janela: o processo da página terminou; recarregando'), 'recarga da página');

  // Fecha como o sistema faria.
  p.kill('SIGTERM');
  await p.terminou;
  const registro = registroDe();
  assert.match(registro, /== fechado normalmente\n$/, registro);
});
