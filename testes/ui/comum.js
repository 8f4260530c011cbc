// Apoio dos testes da página: o servidor de retransmissão e os programas como processos de verdade,
// cada um com a sua pasta, e o Chromium do Debian dirigido pelo playwright-core.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');

const EXE = process.env.KELVARA_EXE;
const SERVIDOR_EXE = process.env.KELVARA_SERVIDOR_EXE;
const SYSFS_EXE = process.env.KELVARA_SYSFS_EXE;
const CAPTURAS = process.env.KELVARA_CAPTURAS || path.join(os.tmpdir(), 'kelvara-capturas');
const CHAVE = 'chave-de-cadastro-ui';
const LIMITE = 30000;

const limpar = [];
const processos = [];
const registros = [];
let navegador = null;

function pasta(nome) {
  const p = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-ui-' + nome + '-'));
  limpar.push(() => fs.rmSync(p, { recursive: true, force: true }));
  return p;
}

const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

// Espera uma condição (o teste afirma a condição, não o tempo).
async function esperarQue(f, descricao, limite = LIMITE) {
  const fim = Date.now() + limite;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > fim) throw new Error('não aconteceu: ' + descricao);
    await dormir(50);
  }
}

// Um processo filho com a saída (o registro) guardada.
function iniciar(exe, args, env) {
  const p = spawn(exe, args, { env: Object.assign({}, process.env, env), stdio: ['ignore', 'pipe', 'pipe'] });
  p.saida = '';
  p.stdout.on('data', (d) => { p.saida += d; });
  p.stderr.on('data', (d) => { p.saida += d; });
  processos.push(p);
  p.terminou = new Promise((r) => p.on('exit', (codigo, sinal) => r({ codigo, sinal })));
  limpar.push(() => { if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL'); });
  return p;
}

// O servidor em 127.0.0.1 com uma pasta de dados nova; `exe`, `porta`, `extras` (opções antes das de
// endereço, que valem por cima) e `ambiente` trocam o padrão.
async function subirServidor({ exe = SERVIDOR_EXE, porta: pedida = 0, extras = [],
  ambiente = { KELVARA_CHAVE_CADASTRO: CHAVE } } = {}) {
  const dados = pasta('servidor');
  const p = iniciar(exe, [...extras, '--endereco', '127.0.0.1', '--porta', String(pedida), '--dados', dados], ambiente);
  const porta = await esperarQue(() => {
    if (p.exitCode !== null) throw new Error('o servidor terminou:\n' + p.saida);
    return (/ouvindo em 127\.0\.0\.1:(\d+)/.exec(p.saida) || [])[1];
  }, 'servidor ouvindo');
  const fixado = await esperarQue(() => (/certificado SHA-256: ([0-9a-f]{64})/.exec(p.saida) || [])[1], 'certificado');
  return { processo: p, url: 'wss://127.0.0.1:' + porta + '/ws', fixado, dados };
}

// Árvore sysfs falsa com um teclado, um fone composto, um hub e um pendrive.
function montarSysfs() {
  const raiz = pasta('sysfs');
  execFileSync(SYSFS_EXE, [raiz]);
  return raiz;
}

// O programa no modo dado, com a casca de navegador sem abrir navegador; devolve o endereço da página.
async function subirPrograma({ cliente = false, servidor, sysfs = null, nome }) {
  const config = pasta(cliente ? 'cliente' : 'tecnico');
  const endereco = path.join(config, 'endereco');
  if (nome) {
    // Nome do PC conhecido de antemão, para os testes o procurarem na tela.
    fs.mkdirSync(path.join(config, 'Kelvara'), { recursive: true });
    fs.writeFileSync(path.join(config, 'Kelvara', (cliente ? 'cliente' : 'tecnico') + '.json'), JSON.stringify({ nome }));
  }
  const env = {
    XDG_CONFIG_HOME: config,
    KELVARA_NAVEGADOR: 'nenhum',
    KELVARA_ENDERECO_PAGINA: endereco,
  };
  if (servidor) {
    env.KELVARA_TESTE_SERVIDOR = servidor.url;
    env.KELVARA_TESTE_FIXADO = servidor.fixado;
  }
  // Sem árvore dada, uma vazia: nenhum aparelho de verdade da máquina aparece nos testes.
  env.KELVARA_TESTE_SYSFS = sysfs || pasta('sysfs-vazio');
  // Os aparelhos da árvore de exemplo também na biblioteca simulada do UsbDk (mesmos ids), e o
  // controlador virtual simulado do técnico com uma pasta de estado só deste programa.
  const sim = path.join(config, 'usbdk-sim.json');
  fs.writeFileSync(sim, JSON.stringify({ aparelhos: [
    { vid: '046d', pid: 'c31c', instancia: '1-1' },
    { vid: '0d8c', pid: '0014', instancia: '1-3' },
    { vid: '0781', pid: '5567', serie: '4C530001230508117513' },
  ] }));
  env.KELVARA_USBDK_SIM = sim;
  env.KELVARA_VHCI_SIM_DIR = path.join(config, 'vhci');
  const args = ['--janela=navegador'];
  if (cliente) args.push('--cliente');
  const p = iniciar(EXE, args, env);
  registros.push(path.join(config, 'Kelvara', 'programa-' + (cliente ? 'cliente' : 'tecnico') + '.log'));
  const url = await esperarQue(() => {
    if (p.exitCode !== null) throw new Error('o programa terminou antes de abrir a página:\n' + p.saida);
    return fs.existsSync(endereco) && fs.readFileSync(endereco, 'utf8');
  }, 'endereço da página');
  const modo = fs.statSync(endereco).mode & 0o777;
  assert.equal(modo, 0o600, 'o arquivo do endereço é só do dono');
  return { processo: p, url, config, registro: path.join(config, 'Kelvara', 'programa-' + (cliente ? 'cliente' : 'tecnico') + '.log') };
}

// --- O programa do Windows no Wine (prefixo em WINEPREFIX, preparado por scripts/testes_windows.sh).
const WIN_EXE = process.env.KELVARA_WIN_EXE;

// Um caminho do Linux como o programa no Wine o vê (a unidade Z: é a raiz).
const caminhoWindows = (p) => 'Z:' + p.replace(/\//g, '\\');

function wine(args) {
  return execFileSync('wine', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).replace(/\r/g, '');
}

// A pasta de dados de aplicativos do usuário do Wine (%AppData%), no caminho do Linux.
function pastaDadosWine() {
  const w = wine(['cmd', '/c', 'echo %AppData%']).trim();
  assert.match(w, /^[A-Za-z]:\\/, 'AppData do Wine: ' + w);
  return execFileSync('winepath', ['-u', w], { encoding: 'utf8' }).trim();
}

// Aparelhos USB no registro do Wine, que a SetupAPI dele lista como presentes: um pendrive e um hub
// (o hub nunca aparece). Cada chave é um aparelho inteiro, como o Windows os guarda; sem a classe
// (ClassGUID) a SetupAPI não lista a chave.
const CLASSE_USB = '{36FC9E60-C465-11CF-8056-444553540000}';
const APARELHOS_WINE = [
  { chave: 'USB\\VID_0781&PID_5567\\4C530001230508117513', desc: 'Dispositivo de Armazenamento em Massa USB',
    amigavel: 'Cruzer Blade', classe: 'USB', servico: 'USBSTOR' },
  { chave: 'USB\\VID_05E3&PID_0608\\5&1A2B3C4D&0&1', desc: 'Hub USB genérico', classe: 'USB', servico: 'usbhub' },
];
function registrarAparelhosWine() {
  const linhas = ['Windows Registry Editor Version 5.00', ''];
  for (const a of APARELHOS_WINE) {
    linhas.push('[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\' + a.chave + ']');
    linhas.push('"DeviceDesc"="' + a.desc + '"', '"Class"="' + a.classe + '"', '"ClassGUID"="' + CLASSE_USB + '"',
      '"Service"="' + a.servico + '"');
    if (a.amigavel) linhas.push('"FriendlyName"="' + a.amigavel + '"');
    linhas.push('');
  }
  const reg = path.join(pasta('reg'), 'aparelhos.reg');
  // O regedit lê UTF-16 com BOM (o "é" do hub passa inteiro).
  fs.writeFileSync(reg, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(linhas.join('\r\n') + '\r\n', 'utf16le')]));
  wine(['regedit', '/S', caminhoWindows(reg)]);
}

// kelvara-teste.exe --cliente no Wine, com a casca de navegador sem abrir navegador, numa pasta de
// dados nova (a de verdade do usuário do Wine); devolve o endereço da página e a pasta.
// Com manter, a pasta de dados da execução anterior fica.
async function subirProgramaWindows({ servidor, manter = false }) {
  const dados = path.join(pastaDadosWine(), 'Kelvara');
  if (!manter) {
    fs.rmSync(dados, { recursive: true, force: true });
    limpar.push(() => fs.rmSync(dados, { recursive: true, force: true }));
  }
  const endereco = path.join(pasta('win'), 'endereco');
  const env = {
    KELVARA_NAVEGADOR: 'nenhum',
    KELVARA_ENDERECO_PAGINA: caminhoWindows(endereco),
    KELVARA_TESTE_SERVIDOR: servidor.url,
    KELVARA_TESTE_FIXADO: servidor.fixado,
  };
  const p = iniciar('wine', [WIN_EXE, '--cliente'], env);
  const registro = path.join(dados, 'programa-cliente.log');
  registros.push(registro);
  const url = await esperarQue(() => {
    if (p.exitCode !== null) throw new Error('o programa terminou antes de abrir a página:\n' + p.saida);
    return fs.existsSync(endereco) && fs.readFileSync(endereco, 'utf8');
  }, 'endereço da página do programa no Wine', 90000);
  return { processo: p, url, dados, registro, config: path.join(dados, 'cliente.json') };
}

// A ponte da página (o WebSocket que a página usa), falada pelo teste sem navegador: chama os
// métodos do programa e guarda os eventos. Fechá-la é fechar a página.
async function abrirPonte(prog) {
  const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');
  const u = new URL(prog.url);
  const s = new WebSocket('ws://' + u.host + u.pathname + 'ponte', { origin: u.origin });
  await new Promise((ok, erro) => { s.once('open', ok); s.once('error', erro); });
  const pendentes = new Map();
  let proximo = 1;
  const ponte = { estado: null, eventos: [] };
  s.on('message', (d) => {
    const m = JSON.parse(String(d));
    if (m.id !== undefined) {
      const p = pendentes.get(m.id);
      if (!p) return;
      pendentes.delete(m.id);
      if (m.erro !== undefined) p.erro(new Error(m.erro));
      else p.ok(m.resultado);
    } else if (m.evento !== undefined) {
      ponte.eventos.push(m);
      if (m.evento === 'estado') ponte.estado = m.dados;
    }
  });
  ponte.chamar = (metodo, ...args) => new Promise((ok, erro) => {
    const id = proximo++;
    pendentes.set(id, { ok, erro });
    s.send(JSON.stringify({ id, metodo, args }));
  });
  ponte.fechar = () => s.close();
  limpar.push(() => s.terminate());
  return ponte;
}

// Espera o fim do programa que fecha sozinho (página fechada) e confere o fechamento ordenado.
async function esperarFimOrdenado(prog, limite = 60000) {
  const { codigo } = await esperarQue(() => (prog.processo.exitCode !== null ? { codigo: prog.processo.exitCode } : null),
    'fim do programa', limite);
  assert.equal(codigo, 0, 'o programa saiu com ' + codigo + ':\n' + registroDe(prog));
  const arquivo = fs.readFileSync(prog.registro, 'utf8').replace(/\r/g, '');
  assert.match(arquivo, /== fechado normalmente\n$/, 'fim do registro:\n' + arquivo);
  return arquivo;
}

// O registro da execução (o arquivo do programa; antes de abri-lo, a saída de erro).
function registroDe(prog) {
  const arquivo = fs.existsSync(prog.registro) ? fs.readFileSync(prog.registro, 'utf8') : '';
  return arquivo + prog.processo.saida;
}

// Fecha o programa como o sistema faria (SIGTERM) e confere o fechamento ordenado.
async function pararPrograma(prog) {
  prog.processo.kill('SIGTERM');
  const { codigo } = await prog.processo.terminou;
  assert.equal(codigo, 0, 'o programa saiu com ' + codigo + ':\n' + registroDe(prog));
  const arquivo = fs.existsSync(prog.registro) ? fs.readFileSync(prog.registro, 'utf8') : prog.processo.saida;
  assert.match(arquivo, /== fechado normalmente\n$/, 'fim do registro:\n' + arquivo);
  return registroDe(prog);
}

async function abrirNavegador() {
  const { chromium } = require('playwright-core');
  const perfil = pasta('chromium');
  navegador = await chromium.launchPersistentContext(perfil, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 560, height: 780 },
    locale: 'pt-BR',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return navegador;
}

// Uma página nova no endereço do programa, com a área de transferência liberada.
async function abrirPagina(prog, { largura = 560, altura = 780, ir = true } = {}) {
  const origem = new URL(prog.url).origin;
  await navegador.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: origem });
  const pagina = await navegador.newPage();
  await pagina.setViewportSize({ width: largura, height: altura });
  pagina.errosJs = [];
  pagina.on('pageerror', (e) => pagina.errosJs.push(String(e)));
  if (ir) await pagina.goto(prog.url);
  return pagina;
}

// Guarda cada texto que passa pela linha de aviso (um aviso novo substitui o anterior na tela).
async function gravarAvisos(pagina) {
  await pagina.evaluate(() => {
    window.__avisos = [];
    const a = document.getElementById('aviso');
    new MutationObserver(() => window.__avisos.push(a.textContent)).observe(a, { childList: true, characterData: true, subtree: true });
  });
}
const avisosVistos = (pagina) => pagina.evaluate(() => window.__avisos);

async function capturar(pagina, nome) {
  fs.mkdirSync(CAPTURAS, { recursive: true });
  await dormir(150); // deixa as transições do estilo terminarem antes da foto
  await pagina.screenshot({ path: path.join(CAPTURAS, nome + '.png') });
}

// Mais uma coisa a desfazer no fim do teste.
const aoLimpar = (f) => limpar.push(f);
// O teste não pode rodar aqui (falta o que ele precisa): sai com 77, que o CTest conta como pulado.
let pulado = false;
const pular = () => { pulado = true; };

// Roda o teste e limpa tudo (processos, pastas, navegador) em qualquer saída.
function rodar(nome, f) {
  (async () => {
    let falhou = false;
    try {
      await f();
    } catch (e) {
      falhou = true;
      console.error('FALHOU ' + nome + ': ' + (e && e.stack ? e.stack : e));
      // Fotos de todas as páginas abertas, para ver o que a tela mostrava na falha.
      if (navegador) {
        const paginas = navegador.pages();
        for (let i = 0; i < paginas.length; i++) {
          await capturar(paginas[i], 'falha-' + nome + '-' + i).catch(() => {});
        }
      }
      for (const p of processos) console.error('--- saída de ' + p.spawnargs.join(' ') + ':\n' + p.saida);
      for (const r of registros) {
        if (fs.existsSync(r)) console.error('--- ' + r + ':\n' + fs.readFileSync(r, 'utf8'));
      }
    }
    if (navegador) await navegador.close().catch(() => {});
    for (const l of limpar.reverse()) {
      try { l(); } catch (e) { /* segue limpando */ }
    }
    if (falhou) console.log('0 passed, 1 failed');
    else if (pulado) console.log('0 passed, 0 failed, 1 skipped');
    else console.log('1 passed, 0 failed');
    process.exit(falhou ? 1 : pulado ? 77 : 0);
  })();
}

// Para os testes do programa do Windows: aparelhos no registro do Wine, o servidor (um novo, quando
// não é dado) e um técnico nativo com conta criada pela ponte, e o código de atendimento dele.
async function tecnicoComConta(srv = null) {
  registrarAparelhosWine();
  srv = srv || await subirServidor();
  const tec = await subirPrograma({ servidor: srv, nome: 'Bancada do Técnico' });
  const pt = await abrirPonte(tec);
  assert.equal(await pt.chamar('CriarConta', srv.url, 'tecnico@exemplo.com.br', 'senha-muito-boa', CHAVE), '');
  const codigo = await esperarQue(async () => ((await pt.chamar('Estado')).conta || {}).codigo_cliente, 'código do técnico');
  return { srv, tec, pt, codigo };
}

module.exports = {
  assert, CHAVE, CAPTURAS, EXE, pasta, dormir, esperarQue, iniciar, subirServidor, montarSysfs, subirPrograma,
  pararPrograma, registroDe, abrirNavegador, abrirPagina, capturar, rodar, gravarAvisos, avisosVistos, aoLimpar, pular,
  WIN_EXE, caminhoWindows, pastaDadosWine, registrarAparelhosWine, subirProgramaWindows, abrirPonte, esperarFimOrdenado, tecnicoComConta,
};
