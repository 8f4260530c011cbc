// O programa de verdade com a janela GTK/WebKit num Xvfb: a página carrega do esquema próprio, fala
// com o programa (o título da página vem do modo que o programa respondeu, a tela de login vem do
// estado) e a janela tem o título com a versão. Pulado (77) onde não há como subir uma tela.
'use strict';
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const c = require('./comum');
const { assert, esperarQue } = c;

const EXE = process.env.KELVARA_GTK_EXE;
const temXvfb = spawnSync('sh', ['-c', 'command -v xvfb-run && command -v Xvfb']).status === 0;
if (!temXvfb) {
  console.log('PULADO: xvfb-run/Xvfb ausente, a janela GTK não pode ser testada aqui');
  process.exit(77);
}
const comGtk = spawnSync('sh', ['-c', 'ldd "$1" | grep -q libwebkit2gtk-4.1', 'sh', EXE]).status === 0;
if (!comGtk) {
  console.log('PULADO: kelvara compilado sem GTK/WebKitGTK');
  process.exit(77);
}

c.rodar('janela_gtk', async () => {
  const config = c.pasta('gtk');
  fs.mkdirSync(c.CAPTURAS, { recursive: true });
  const prefixo = path.join(c.CAPTURAS, 'gtk-tecnico-login');
  for (const ext of ['.png', '.txt']) fs.rmSync(prefixo + ext, { force: true });
  const p = c.iniciar('xvfb-run', ['-a', '-s', '-screen 0 1024x900x24', EXE], {
    XDG_CONFIG_HOME: config,
    KELVARA_CAPTURA: prefixo,
    // A GTK e o fontconfig guardam memória até o fim do processo de propósito; não é vazamento nosso.
    ASAN_OPTIONS: 'detect_leaks=0',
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

  // Fecha como o sistema faria: xvfb-run repassa o SIGTERM ao programa.
  const filho = execFileSync('pgrep', ['-P', String(p.pid), '-x', 'kelvara']).toString().trim().split('\n');
  for (const f of filho) process.kill(Number(f), 'SIGTERM');
  await p.terminou;
  const registro = fs.readFileSync(path.join(config, 'Kelvara', 'programa-tecnico.log'), 'utf8');
  assert.match(registro, /== fechado normalmente\n$/, registro);
});
