// Roteiro do convidado (roda dentro do qemu, por chroot na raiz do hospedeiro): o servidor de
// retransmissão, o técnico e o cliente de verdade, sem navegador, dirigidos pela ponte da página.
// O cliente captura pela libkelvara-usbdk.so (libusb) os aparelhos emulados pelo qemu; o técnico os
// pluga pelo usbip do Linux no vhci_hcd do mesmo kernel. Cada cenário imprime "VM:RESULTADO nome ok"
// ou "VM:RESULTADO nome falha motivo", e os valores que o hospedeiro confere ("VM:SHA ...").
// Com KELVARA_VM_DEMO=1 as linhas são as de uma demonstração para uma pessoa acompanhar.
'use strict';
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const c = require('../ui/comum');
const { assert, esperarQue } = c;

const BUILD = process.env.KELVARA_BUILD;
const BIBLIOTECA = path.join(BUILD, 'src', 'app', 'libkelvara-usbdk.so');
const USB_REAL = path.join(BUILD, 'ferramentas', 'kelvara-usb-real');
const DEMO = process.env.KELVARA_VM_DEMO === '1';
const SO = process.env.KELVARA_VM_CENARIOS ? process.env.KELVARA_VM_CENARIOS.split(',') : null;
const LIMITE = 180000;
const PENDRIVE = { vid: '46f4', pid: '0001' };
const TECLADO = { vid: '0627', pid: '0001' };
const SERIAL = { vid: '0403', pid: '6001' };
const SERIAL_TEXTO = 'kelvara-serial-' + crypto.randomBytes(4).toString('hex');

const linha = (s) => console.log(s);
const contar = (s) => { if (DEMO) console.log('VM:DEMO ' + s); };
const sh = (cmd, args, opc = {}) => execFileSync(cmd, args, Object.assign({ encoding: 'utf8', timeout: 600000 }, opc));

// ---- sysfs

const real = (p) => { try { return fs.realpathSync(p); } catch (e) { return ''; } };
const ler = (p) => { try { return fs.readFileSync(p, 'utf8').trim(); } catch (e) { return ''; } };

// O disco (sdX) do aparelho com esse VID/PID: no vhci_hcd (técnico) ou no xHCI do qemu (cliente).
function disco(noVhci) {
  for (const b of fs.readdirSync('/sys/block')) {
    if (!b.startsWith('sd')) continue;
    const r = real('/sys/block/' + b);
    if (r.includes('/vhci_hcd') !== noVhci) continue;
    if (fs.existsSync('/dev/' + b) && Number(ler('/sys/block/' + b + '/size')) > 0) return '/dev/' + b;
  }
  return null;
}

// Nós de /dev da classe (input, tty) cujo aparelho fica abaixo do vhci_hcd.
function noAbaixoDoVhci(classe, prefixo) {
  const pasta = '/sys/class/' + classe;
  if (!fs.existsSync(pasta)) return null;
  for (const n of fs.readdirSync(pasta)) {
    if (!n.startsWith(prefixo)) continue;
    if (real(pasta + '/' + n).includes('/vhci_hcd') && fs.existsSync('/dev/' + (classe === 'input' ? 'input/' : '') + n))
      return '/dev/' + (classe === 'input' ? 'input/' : '') + n;
  }
  return null;
}

const portasEmUso = () => sh('usbip', ['port']).split('\n').filter((l) => /<Port in Use>/.test(l));

// SHA-256 do disco inteiro e a taxa da leitura.
function lerDisco(dev) {
  const inicio = Date.now();
  const sha = sh('sh', ['-c', 'dd if="$1" bs=1M iflag=direct status=none | sha256sum', 'sh', dev]).split(' ')[0];
  const s = (Date.now() - inicio) / 1000;
  const mb = Number(ler('/sys/block/' + path.basename(dev) + '/size')) * 512 / 1048576;
  return { sha, segundos: s, mbs: mb / s };
}

// ---- programas

let srv;
let tec;
let cli;
let pt;
let pc;

async function subirReal({ cliente, config, extra = {} }) {
  const endereco = path.join(config, 'endereco');
  fs.rmSync(endereco, { force: true });
  const env = {
    XDG_CONFIG_HOME: config,
    KELVARA_NAVEGADOR: 'nenhum',
    KELVARA_ENDERECO_PAGINA: endereco,
    KELVARA_TESTE_SERVIDOR: srv.url,
    KELVARA_TESTE_FIXADO: srv.fixado,
  };
  Object.assign(env, extra);
  const p = c.iniciar(c.EXE, ['--janela=navegador', ...(cliente ? ['--cliente'] : [])], env);
  const modo = cliente ? 'cliente' : 'tecnico';
  const prog = { processo: p, config, registro: path.join(config, 'Kelvara', 'programa-' + modo + '.log') };
  prog.url = await esperarQue(() => {
    if (p.exitCode !== null) throw new Error('o programa terminou antes de abrir a página:\n' + p.saida);
    return fs.existsSync(endereco) && fs.readFileSync(endereco, 'utf8');
  }, 'página do ' + modo, LIMITE);
  return prog;
}

const registro = (prog) => c.registroDe(prog);

async function subirOsDois(extra = {}) {
  tec = await subirReal({ cliente: false, config: tec ? tec.config : c.pasta('tecnico'), extra });
  pt = await c.abrirPonte(tec);
  cli = await subirReal({ cliente: true, config: cli ? cli.config : c.pasta('cliente'), extra });
  pc = await c.abrirPonte(cli);
}

// O cliente como o técnico o vê, online e com a lista de aparelhos publicada.
async function noDoCliente(condicao = () => true, descricao = 'técnico vê o cliente') {
  return esperarQue(async () => {
    const e = await pt.chamar('Estado');
    const n = (e.nos || []).find((x) => x.papel === 'cliente' && x.online);
    return n && (n.dispositivos || []).length > 0 && condicao(n) && n;
  }, descricao, LIMITE);
}

// O próprio nó do cliente, com os aparelhos da última varredura dele.
async function meuNo() {
  const e = await pc.chamar('Estado');
  return (e.nos || []).find((x) => x.id === e.meu_id);
}

const doTipo = (n, a) => (n.dispositivos || []).find((d) => d.vid.toLowerCase() === a.vid && d.pid.toLowerCase() === a.pid);

async function conectar(a) {
  const n = await noDoCliente((x) => doTipo(x, a), 'técnico vê o aparelho ' + a.vid + ':' + a.pid);
  const d = doTipo(n, a);
  assert.equal(await pt.chamar('Conectar', n.id, d.id), '');
  return { no: n.id, id: d.id, nome: d.nome };
}

// Fim da sessão pelo técnico: a porta virtual solta e o aparelho volta ao kernel do cliente.
async function desconectar(s) {
  assert.equal(await pt.chamar('Desconectar', s.no, s.id), '');
  await esperarQue(() => portasEmUso().length === 0, 'porta virtual solta', LIMITE);
}

async function esperarDiscoDoCliente() {
  return esperarQue(() => disco(false), 'disco do pendrive de volta ao kernel do cliente', LIMITE);
}

// ---- cenários

async function ids() {
  const saida = sh(USB_REAL, ['listar'], { env: Object.assign({}, process.env, { KELVARA_USBDK: BIBLIOTECA }) });
  const sistema = [];
  const usbdk = [];
  for (const l of saida.split('\n')) {
    const m = /^(sistema|usbdk) (\S+)/.exec(l);
    if (!m) continue;
    (m[1] === 'sistema' ? sistema : usbdk).push(m[2]);
    linha('VM:IDS ' + m[1] + ' ' + m[2]);
  }
  assert.ok(sistema.length >= 3, 'a listagem do sistema viu os três aparelhos: ' + saida);
  for (const id of sistema) assert.ok(usbdk.includes(id), 'id da listagem ausente na biblioteca: ' + id + '\n' + saida);
  contar('Listagem do cliente e biblioteca do UsbDk sobre a libusb veem os mesmos ids:');
  for (const id of sistema) contar('  ' + id);
}

async function bloqueioPadrao() {
  const n = await noDoCliente((x) => doTipo(x, PENDRIVE) && doTipo(x, SERIAL), 'técnico vê pendrive e serial');
  assert.ok(!doTipo(n, TECLADO), 'o técnico não vê o teclado bloqueado: ' + JSON.stringify(n.dispositivos));
  const kb = doTipo(await meuNo(), TECLADO);
  assert.ok(kb && kb.bloqueado, 'o cliente lista o teclado bloqueado: ' + JSON.stringify(kb));
  contar('O teclado do cliente (' + kb.id + ') fica bloqueado por padrão e o técnico não o vê');
}

async function discoInteiro() {
  const direto = esperarDiscoDoCliente();
  const dev = await direto;
  const d = lerDisco(dev);
  linha('VM:SHA direto ' + d.sha);
  contar('No cliente, o pendrive é o disco ' + dev + ' do kernel dele; lido direto: sha256 ' + d.sha.slice(0, 16) + '…');
  const s = await conectar(PENDRIVE);
  contar('O técnico pede o pendrive ' + s.id);
  const v = await esperarQue(() => disco(true), 'disco do pendrive no vhci_hcd', LIMITE);
  const portas = portasEmUso();
  linha('VM:PORTA ' + portas.join(' | '));
  const p = /Port (\d+):.*at (.*)$/.exec(portas[0] || '');
  assert.ok(p, 'usbip port sem porta em uso');
  contar('No técnico, o kernel criou o disco ' + v + ' abaixo do vhci_hcd, porta ' + Number(p[1]) + ' (' + p[2].trim() + ')');
  const r = lerDisco(v);
  linha('VM:SHA vhci ' + r.sha);
  linha('VM:TAXA vhci ' + r.mbs.toFixed(2) + ' MB/s');
  contar('Disco inteiro lido pelo técnico através do Kelvara: sha256 ' + r.sha.slice(0, 16) + '… (' + r.mbs.toFixed(1) + ' MB/s)');
  assert.equal(r.sha, d.sha, 'o disco lido pelo vhci difere do lido direto');
  return { s, v };
}

async function verificarVirtual(v) {
  const verificar = () => JSON.parse(sh(USB_REAL, ['verificar', PENDRIVE.vid, PENDRIVE.pid]));
  const ok = verificar();
  linha('VM:VERIFICAR ligado ' + JSON.stringify(ok));
  assert.ok(ok.achou && ok.problema === 0, 'aparelho virtual saudável: ' + JSON.stringify(ok));
  // Sem o driver na interface, a verificação aponta o problema.
  const pasta = '/sys/bus/usb/drivers/usb-storage';
  const intf = fs.readdirSync(pasta).find((n) => n.includes(':') && real(pasta + '/' + n).includes('/vhci_hcd'));
  assert.ok(intf, 'interface do pendrive virtual no usb-storage');
  fs.writeFileSync(pasta + '/unbind', intf);
  let sem;
  try {
    sem = verificar();
  } finally {
    fs.writeFileSync(pasta + '/bind', intf);
  }
  linha('VM:VERIFICAR sem_driver ' + JSON.stringify(sem));
  assert.ok(sem.achou && sem.problema === 28, 'sem driver: problema 28: ' + JSON.stringify(sem));
  await esperarQue(() => disco(true), 'disco de volta depois do bind', LIMITE);
  contar('VerificarVirtual: o aparelho abaixo do vhci_hcd está ligado ao driver (problema 0)');
  void v;
}

async function serial() {
  const s = await conectar(SERIAL);
  const tty = await esperarQue(() => noAbaixoDoVhci('tty', 'ttyUSB'), 'ttyUSB do adaptador serial no vhci_hcd', LIMITE);
  sh('stty', ['-F', tty, 'raw', '-echo', '115200']);
  fs.writeFileSync(tty, SERIAL_TEXTO);
  linha('VM:SERIAL ' + SERIAL_TEXTO);
  contar('Adaptador serial: o técnico escreveu em ' + tty + ' e o texto saiu pela serial emulada do cliente');
  await c.dormir(1000);
  await desconectar(s);
}

async function teclado() {
  const antes = await noDoCliente();
  assert.ok(!doTipo(antes, TECLADO), 'teclado bloqueado por padrão');
  const kb = doTipo(await meuNo(), TECLADO);
  assert.ok(kb, 'o cliente lista o teclado');
  assert.equal(await pc.chamar('Bloquear', kb.id, false), '');
  contar('O cliente liberou o teclado; agora o técnico o vê');
  const s = await conectar(TECLADO);
  const ev = await esperarQue(() => noAbaixoDoVhci('input', 'event'), 'dispositivo de entrada do teclado no vhci_hcd', LIMITE);
  const fd = fs.openSync(ev, 'r');
  const lidos = [];
  const leitor = new Promise((ok) => {
    const st = fs.createReadStream(null, { fd, highWaterMark: 24 });
    let buf = Buffer.alloc(0);
    st.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 24) {
        const tipo = buf.readUInt16LE(16);
        const codigo = buf.readUInt16LE(18);
        const valor = buf.readInt32LE(20);
        buf = buf.subarray(24);
        if (tipo === 1) {
          lidos.push(codigo + ':' + valor);
          if (codigo === 30 && valor === 1) {
            st.destroy();
            ok();
          }
        }
      }
    });
  });
  await c.dormir(500);
  linha('VM:ACAO teclas a');
  await Promise.race([leitor, c.dormir(60000)]);
  linha('VM:TECLAS ' + lidos.join(' '));
  assert.ok(lidos.includes('30:1'), 'tecla A chegou ao ' + ev);
  contar('Teclado: o kernel do técnico criou ' + ev + ' e a tecla A apertada no teclado do cliente chegou por interrupção');
  await desconectar(s);
}

async function arquivoDeVolta() {
  const s = await conectar(PENDRIVE);
  const v = await esperarQue(() => disco(true), 'disco do pendrive no vhci_hcd', LIMITE);
  sh('mkfs.ext4', ['-q', '-F', v]);
  const mt = c.pasta('mnt-tecnico');
  sh('mount', [v, mt]);
  const dados = crypto.randomBytes(3 * 1024 * 1024 + 123);
  const sha = crypto.createHash('sha256').update(dados).digest('hex');
  fs.writeFileSync(path.join(mt, 'do-tecnico.bin'), dados);
  sh('sync', []);
  const lista = sh('ls', ['-l', mt]);
  sh('umount', [mt]);
  linha('VM:SHA arquivo_tecnico ' + sha);
  contar('O técnico formatou o disco, gravou do-tecnico.bin (' + dados.length + ' bytes, sha256 ' + sha.slice(0, 16) + '…), desmontou e soltou');
  for (const l of lista.trim().split('\n')) contar('    ' + l);
  await desconectar(s);
  const dev = await esperarDiscoDoCliente();
  const mc = c.pasta('mnt-cliente');
  sh('mount', ['-o', 'ro', dev, mc]);
  let lido;
  try {
    lido = crypto.createHash('sha256').update(fs.readFileSync(path.join(mc, 'do-tecnico.bin'))).digest('hex');
  } finally {
    sh('umount', [mc]);
  }
  linha('VM:SHA arquivo_cliente ' + lido);
  contar('De volta ao usb-storage do cliente (' + dev + '): do-tecnico.bin lido com sha256 ' + lido.slice(0, 16) + '…');
  assert.equal(lido, sha, 'o arquivo lido no cliente difere do gravado pelo técnico');
}

async function reiniciarOsDois(extra) {
  pt.fechar();
  pc.fechar();
  await c.pararPrograma(tec);
  await c.pararPrograma(cli);
  await subirOsDois(extra);
}

async function quedas() {
  await reiniciarOsDois({ KELVARA_TESTE_QUEDA: '1' });
  const d = lerDisco(await esperarDiscoDoCliente());
  const s = await conectar(PENDRIVE);
  const v = await esperarQue(() => disco(true), 'disco do pendrive no vhci_hcd', LIMITE);
  const r = lerDisco(v);
  const quedasVistas = (registro(tec) + registro(cli)).split('TESTE: derrubando o tunel').length - 1;
  linha('VM:SHA quedas_direto ' + d.sha);
  linha('VM:SHA quedas_vhci ' + r.sha);
  linha('VM:QUEDAS ' + quedasVistas);
  contar('Com os túneis caindo sozinhos (' + quedasVistas + ' quedas), o disco inteiro lido pelo técnico continua igual: ' + (r.sha === d.sha));
  assert.equal(r.sha, d.sha, 'disco lido com quedas difere');
  assert.ok(quedasVistas > 0, 'nenhuma queda aconteceu');
  await desconectar(s);
  await esperarDiscoDoCliente();
  await reiniciarOsDois({});
}

async function remocao() {
  const antes = lerDisco(await esperarDiscoDoCliente());
  const s = await conectar(PENDRIVE);
  const v = await esperarQue(() => disco(true), 'disco do pendrive no vhci_hcd', LIMITE);
  const dd = spawn('dd', ['if=' + v, 'of=/dev/null', 'bs=64k', 'iflag=direct'], { stdio: 'ignore' });
  const ddFim = new Promise((r) => dd.on('exit', (codigo) => r(codigo)));
  await c.dormir(1500);
  const lendo = dd.exitCode === null;
  linha('VM:INFO leitura em andamento ao remover: ' + lendo);
  linha('VM:ACAO remover pendrive0');
  contar('O pendrive é arrancado do cliente no meio de uma leitura do técnico');
  const inicio = Date.now();
  await esperarQue(() => /saiu deste PC: encerrando a sessao/.test(registro(cli)), 'cliente percebe a remoção', LIMITE);
  await esperarQue(() => /desplugado deste PC/.test(registro(tec)), 'técnico solta o aparelho', LIMITE);
  await esperarQue(() => portasEmUso().length === 0, 'porta virtual solta', LIMITE);
  const codigo = await Promise.race([ddFim, c.dormir(LIMITE).then(() => 'travado')]);
  linha('VM:INFO leitura terminou com ' + codigo + ' em ' + ((Date.now() - inicio) / 1000).toFixed(1) + ' s');
  assert.notEqual(codigo, 'travado', 'a leitura do técnico travou');
  for (const [nome, prog] of [['cliente', cli], ['tecnico', tec]]) {
    assert.equal(prog.processo.exitCode, null, 'o ' + nome + ' continua rodando');
    for (const l of registro(prog).split('\n'))
      if (/saiu deste PC|devolvido ao Windows|erro ao devolver|desplugado deste PC|nao foi possivel/.test(l)) linha('VM:REGISTRO ' + nome + ' ' + l);
  }
  contar('Cliente: "' + (registro(cli).match(/aparelho \S+ saiu deste PC[^\n]*/) || [''])[0] + '"');
  contar('Técnico: "' + (registro(tec).match(/aparelho \S+ desplugado deste PC/) || [''])[0] + '"; porta virtual solta');
  linha('VM:ACAO recolocar pendrive1');
  const depois = lerDisco(await esperarDiscoDoCliente());
  const s2 = await conectar(PENDRIVE);
  const v2 = await esperarQue(() => disco(true), 'disco do pendrive recolocado no vhci_hcd', LIMITE);
  const r = lerDisco(v2);
  linha('VM:SHA recolocado_direto ' + depois.sha);
  linha('VM:SHA recolocado_vhci ' + r.sha);
  assert.equal(depois.sha, antes.sha, 'o pendrive recolocado mudou de conteúdo');
  assert.equal(r.sha, depois.sha, 'o pendrive recolocado lido pelo técnico difere');
  contar('Recolocado, o pendrive serve uma sessão nova: disco inteiro igual (' + r.sha.slice(0, 16) + '…)');
  await desconectar(s2);
  await esperarDiscoDoCliente();
  void s;
}

async function cenario(nome, f) {
  if (SO && !SO.includes(nome)) return undefined;
  const inicio = Date.now();
  try {
    const r = await f();
    linha('VM:RESULTADO ' + nome + ' ok (' + ((Date.now() - inicio) / 1000).toFixed(1) + ' s)');
    return r;
  } catch (e) {
    linha('VM:RESULTADO ' + nome + ' falha ' + String(e && e.message ? e.message : e).split('\n')[0]);
    console.log(String(e && e.stack ? e.stack : e));
    for (const [n, p] of [['tecnico', tec], ['cliente', cli]]) {
      if (p) console.log('--- registro do ' + n + ' (fim):\n' + registro(p).split('\n').slice(-40).join('\n'));
    }
    return undefined;
  }
}

async function main() {
  if (!DEMO) linha('VM:INFO cenários no convidado: kernel ' + sh('uname', ['-r']).trim());
  srv = await c.subirServidor();
  contar('Servidor de retransmissão no ar em ' + srv.url);
  await subirOsDois({});
  assert.equal(await pt.chamar('CriarConta', srv.url, 'tecnico@exemplo.com.br', 'senha-muito-boa', c.CHAVE), '');
  const codigo = await esperarQue(async () => ((await pt.chamar('Estado')).conta || {}).codigo_cliente, 'código do técnico', LIMITE);
  assert.equal(await pc.chamar('DefinirCodigo', codigo), '');
  const n = await noDoCliente();
  contar('Técnico e cliente conectados; o técnico vê: ' + n.dispositivos.map((d) => d.nome + ' (' + d.vid + ':' + d.pid + ')').join(', '));

  await cenario('ids', ids);
  await cenario('bloqueio_padrao', bloqueioPadrao);
  const sessao = await cenario('disco_inteiro', discoInteiro);
  if (sessao) {
    await cenario('verificar_virtual', () => verificarVirtual(sessao.v));
    await cenario('devolucao', async () => {
      await desconectar(sessao.s);
      await esperarDiscoDoCliente();
      await esperarQue(() => /devolvido ao Windows/.test(registro(cli)), 'cliente devolve o aparelho', LIMITE);
      contar('O técnico soltou o pendrive; ele voltou ao usb-storage do cliente');
    });
  }
  if (!DEMO) {
    await cenario('serial', serial);
    await cenario('teclado', teclado);
  }
  await cenario('arquivo_de_volta', arquivoDeVolta);
  if (!DEMO) {
    await cenario('quedas', quedas);
    await cenario('remocao', remocao);
  }
  await cenario('fechamento', async () => {
    pt.fechar();
    pc.fechar();
    await c.pararPrograma(tec);
    await c.pararPrograma(cli);
    srv.processo.kill('SIGTERM');
    await srv.processo.terminou;
  });
  linha('VM:FIM');
}

main().catch((e) => {
  linha('VM:RESULTADO preparo falha ' + String(e && e.message ? e.message : e).split('\n')[0]);
  console.log(String(e && e.stack ? e.stack : e));
  for (const [n, p] of [['tecnico', tec], ['cliente', cli]]) if (p) console.log('--- registro do ' + n + ':\n' + registro(p));
  linha('VM:FIM');
}).finally(() => {
  setTimeout(() => process.exit(0), 200);
});
