// Roteiro do convidado (dentro do qemu): os cenários da pilha USB de verdade, um depois do outro,
// com o servidor, o técnico e o cliente de verdade. Cada cenário imprime "VM:RESULTADO nome ok" ou
// "VM:RESULTADO nome falha motivo", e os valores que o hospedeiro confere ("VM:SHA ...").
// Com KELVARA_VM_DEMO=1 roda só o caminho principal, contado para uma pessoa acompanhar.
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const c = require('../ui/comum');
const v = require('./convidado');
const { assert, esperarQue } = c;
const { LIMITE, PENDRIVE, TECLADO, SERIAL, sh, real, esperarDisco, lerDisco, portasEmUso, registro, doTipo } = v;

const DEMO = process.env.KELVARA_VM_DEMO === '1';
const b = new v.Bancada();

const linha = (s) => console.log(s);
const contar = (s) => { if (DEMO) console.log('VM:DEMO ' + s); };
const kb = (sha) => sha.slice(0, 16) + '…';

async function ids() {
  const saida = sh(v.USB_REAL, ['listar'], { env: Object.assign({}, process.env, { KELVARA_USBDK: v.BIBLIOTECA }) });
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
  contar('A listagem do cliente e a biblioteca do UsbDk sobre a libusb veem os mesmos aparelhos:');
  for (const id of sistema) contar('    ' + id);
}

async function bloqueioPadrao() {
  const n = await b.noDoCliente((x) => doTipo(x, PENDRIVE) && doTipo(x, SERIAL), 'técnico vê pendrive e serial');
  assert.ok(!doTipo(n, TECLADO), 'o técnico não vê o teclado bloqueado: ' + JSON.stringify(n.dispositivos));
  const t = doTipo(await b.meuNo(), TECLADO);
  assert.ok(t && t.bloqueado, 'o cliente lista o teclado bloqueado: ' + JSON.stringify(t));
}

async function discoInteiro() {
  const dev = await esperarDisco(false);
  const d = lerDisco(dev);
  linha('VM:SHA direto ' + d.sha);
  linha('VM:TAXA direto ' + d.mbs.toFixed(2) + ' MB/s');
  contar('No cliente o pendrive é o disco ' + dev + ' do próprio kernel; lido direto: sha256 ' + kb(d.sha));
  const s = await b.conectar(PENDRIVE);
  contar('O técnico conecta o pendrive ' + s.id + ': o cliente o captura pela libusb');
  const vd = await esperarDisco(true);
  const portas = portasEmUso();
  linha('VM:PORTA ' + portas.join(' | '));
  const p = /Port (\d+):.*at (.*)$/.exec(portas[0] || '');
  assert.ok(p, 'usbip port sem porta em uso');
  contar('No técnico o kernel criou o disco ' + vd + ' abaixo do vhci_hcd (porta ' + Number(p[1]) + ', ' + p[2].trim() + ')');
  const r = lerDisco(vd);
  linha('VM:SHA vhci ' + r.sha);
  linha('VM:TAXA vhci ' + r.mbs.toFixed(2) + ' MB/s');
  contar('O técnico lê o disco inteiro pelo Kelvara: sha256 ' + kb(r.sha) + (r.sha === d.sha ? ', igual ao do cliente' : ', DIFERENTE'));
  assert.equal(r.sha, d.sha, 'o disco lido pelo vhci difere do lido direto');
  return s;
}

async function verificarVirtual() {
  const verificar = () => JSON.parse(sh(v.USB_REAL, ['verificar', PENDRIVE.vid, PENDRIVE.pid]));
  const ligado = verificar();
  linha('VM:VERIFICAR ligado ' + JSON.stringify(ligado));
  assert.ok(ligado.achou && ligado.problema === 0, 'aparelho virtual saudável: ' + JSON.stringify(ligado));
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
  await esperarDisco(true);
}

async function devolucao(s) {
  await b.desconectar(s);
  const dev = await esperarDisco(false);
  await esperarQue(() => /devolvido ao Windows/.test(registro(b.cli)), 'cliente devolve o aparelho', LIMITE);
  contar('O técnico solta o pendrive: a porta virtual fica livre e o disco ' + dev + ' volta ao kernel do cliente');
}

async function serial() {
  const texto = 'kelvara-serial-' + crypto.randomBytes(4).toString('hex');
  const s = await b.conectar(SERIAL);
  const tty = await esperarQue(() => v.noAbaixoDoVhci('tty', 'ttyUSB'), 'ttyUSB do adaptador serial no vhci_hcd', LIMITE);
  sh('stty', ['-F', tty, 'raw', '-echo', '115200']);
  fs.writeFileSync(tty, texto);
  linha('VM:SERIAL ' + texto);
  await c.dormir(1000);
  await b.desconectar(s);
}

// Lê eventos de tecla (struct input_event de 24 bytes) até a tecla pedida descer.
function esperarTecla(dev, codigo, limite) {
  const lidos = [];
  const fd = fs.openSync(dev, 'r');
  const st = fs.createReadStream(null, { fd, highWaterMark: 24 });
  const fim = new Promise((ok) => {
    let buf = Buffer.alloc(0);
    st.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (; buf.length >= 24; buf = buf.subarray(24)) {
        if (buf.readUInt16LE(16) !== 1) continue;
        lidos.push(buf.readUInt16LE(18) + ':' + buf.readInt32LE(20));
        if (buf.readUInt16LE(18) === codigo && buf.readInt32LE(20) === 1) ok();
      }
    });
  });
  return Promise.race([fim, c.dormir(limite)]).then(() => { st.destroy(); return lidos; });
}

async function teclado() {
  const t = doTipo(await b.meuNo(), TECLADO);
  assert.ok(t, 'o cliente lista o teclado');
  assert.equal(await b.pc.chamar('Bloquear', t.id, false), '');
  const s = await b.conectar(TECLADO);
  const ev = await esperarQue(() => v.noAbaixoDoVhci('input', 'event'), 'entrada do teclado no vhci_hcd', LIMITE);
  const lidos = esperarTecla(ev, 30, 60000);
  await c.dormir(500);
  linha('VM:ACAO teclas a');
  const teclas = await lidos;
  linha('VM:TECLAS ' + teclas.join(' '));
  assert.ok(teclas.includes('30:1'), 'tecla A chegou ao ' + ev);
  await b.desconectar(s);
}

async function arquivoDeVolta() {
  const s = await b.conectar(PENDRIVE);
  const vd = await esperarDisco(true);
  sh('mkfs.ext4', ['-q', '-F', vd]);
  const mt = c.pasta('mnt-tecnico');
  sh('mount', [vd, mt]);
  const dados = crypto.randomBytes(1024 * 1024 + 123);
  const sha = crypto.createHash('sha256').update(dados).digest('hex');
  fs.writeFileSync(path.join(mt, 'do-tecnico.bin'), dados);
  sh('sync', []);
  const lista = sh('ls', ['-l', mt]).trim();
  sh('umount', [mt]);
  linha('VM:SHA arquivo_tecnico ' + sha);
  contar('O técnico formata o disco (ext4), grava do-tecnico.bin (sha256 ' + kb(sha) + '), sincroniza e desmonta:');
  for (const l of lista.split('\n')) contar('    ' + l);
  await b.desconectar(s);
  const dev = await esperarDisco(false);
  const mc = c.pasta('mnt-cliente');
  sh('mount', ['-o', 'ro', dev, mc]);
  let lido;
  try {
    lido = crypto.createHash('sha256').update(fs.readFileSync(path.join(mc, 'do-tecnico.bin'))).digest('hex');
  } finally {
    sh('umount', [mc]);
  }
  linha('VM:SHA arquivo_cliente ' + lido);
  contar('De volta ao usb-storage do cliente (' + dev + '), o arquivo é lido lá: sha256 ' + kb(lido) +
    (lido === sha ? ', igual' : ', DIFERENTE'));
  assert.equal(lido, sha, 'o arquivo lido no cliente difere do gravado pelo técnico');
}

async function quedas() {
  await b.reiniciarOsDois({ KELVARA_TESTE_QUEDA: '1' });
  const d = lerDisco(await esperarDisco(false));
  const s = await b.conectar(PENDRIVE);
  const vd = await esperarDisco(true);
  // Com a CPU emulada e um corte a cada segundo, um comando SCSI de 1 MiB leva dezenas de segundos:
  // o prazo padrão de 30 s do disco abortaria a leitura por demora, e aqui se confere o conteúdo.
  fs.writeFileSync('/sys/block/' + path.basename(vd) + '/device/timeout', '300');
  const r = lerDisco(vd);
  const vistas = (registro(b.tec) + registro(b.cli)).split('TESTE: derrubando o tunel').length - 1;
  linha('VM:SHA quedas_direto ' + d.sha);
  linha('VM:SHA quedas_vhci ' + r.sha);
  linha('VM:QUEDAS ' + vistas);
  if (r.sha !== d.sha) {
    // O que explica a diferença: o registro sem as linhas das quedas e o fim do log do kernel.
    for (const [nome, prog] of b.registros())
      for (const l of registro(prog).split('\n'))
        if (l && !/TESTE: derrubando|caiu: reconectando/.test(l)) linha('VM:INFO ' + nome + ' ' + l);
    for (const l of sh('dmesg', []).trim().split('\n').slice(-40)) linha('VM:INFO kernel ' + l);
  }
  assert.equal(r.sha, d.sha, 'disco lido com quedas difere');
  assert.ok(vistas > 0, 'nenhuma queda aconteceu');
  await b.desconectar(s);
  await esperarDisco(false);
  await b.reiniciarOsDois({});
}

async function remocao() {
  const antes = lerDisco(await esperarDisco(false));
  await b.conectar(PENDRIVE);
  const vd = await esperarDisco(true);
  const dd = spawn('dd', ['if=' + vd, 'of=/dev/null', 'bs=64k', 'iflag=direct'], { stdio: 'ignore' });
  const ddFim = new Promise((r) => dd.on('exit', (codigo) => r(codigo)));
  await c.dormir(1500);
  linha('VM:INFO leitura em andamento ao remover: ' + (dd.exitCode === null));
  linha('VM:ACAO remover pendrive0');
  const inicio = Date.now();
  await esperarQue(() => /saiu deste PC: encerrando a sessao/.test(registro(b.cli)), 'cliente percebe a remoção', LIMITE);
  await esperarQue(() => /desplugado deste PC/.test(registro(b.tec)), 'técnico solta o aparelho', LIMITE);
  await esperarQue(() => !v.plugado(PENDRIVE), 'porta virtual solta', LIMITE);
  b.sessoes.clear();
  const codigo = await Promise.race([ddFim, c.dormir(LIMITE).then(() => 'travada')]);
  linha('VM:INFO leitura terminou com ' + codigo + ' em ' + ((Date.now() - inicio) / 1000).toFixed(1) + ' s');
  // Para entender quanto o kernel do técnico leva para soltar o aparelho: o registro do técnico e o
  // do kernel desde a remoção.
  for (const l of registro(b.tec).split('\n').slice(-12)) linha('VM:INFO tecnico ' + l);
  for (const l of sh('dmesg', []).trim().split('\n').slice(-25)) linha('VM:INFO kernel ' + l);
  assert.notEqual(codigo, 'travada', 'a leitura do técnico travou');
  for (const [nome, prog] of b.registros()) {
    assert.equal(prog.processo.exitCode, null, 'o ' + nome + ' continua rodando');
    for (const l of registro(prog).split('\n'))
      if (/saiu deste PC|devolvido ao Windows|erro ao devolver|desplugado deste PC/.test(l)) linha('VM:REGISTRO ' + nome + ' ' + l);
  }
  linha('VM:ACAO recolocar pendrive1');
  const depois = lerDisco(await esperarDisco(false));
  const s2 = await b.conectar(PENDRIVE);
  const r = lerDisco(await esperarDisco(true));
  linha('VM:SHA recolocado_direto ' + depois.sha);
  linha('VM:SHA recolocado_vhci ' + r.sha);
  assert.equal(depois.sha, antes.sha, 'o pendrive recolocado mudou de conteúdo');
  assert.equal(r.sha, depois.sha, 'o pendrive recolocado lido pelo técnico difere');
  await b.desconectar(s2);
  await esperarDisco(false);
}

async function cenario(nome, f) {
  const inicio = Date.now();
  try {
    const r = await f();
    linha('VM:RESULTADO ' + nome + ' ok (' + ((Date.now() - inicio) / 1000).toFixed(1) + ' s)');
    return r === undefined ? true : r;
  } catch (e) {
    linha('VM:RESULTADO ' + nome + ' falha ' + String(e && e.message ? e.message : e).split('\n')[0]);
    console.log(String(e && e.stack ? e.stack : e));
    for (const [n, p] of b.registros()) console.log('--- registro do ' + n + ' (fim):\n' + registro(p).split('\n').slice(-40).join('\n'));
    await b.soltarTudo();
    return null;
  }
}

async function main() {
  linha('VM:INFO cenários no convidado: kernel ' + sh('uname', ['-r']).trim());
  const n = await b.subir();
  contar('Servidor de retransmissão, técnico e cliente no ar; o técnico vê no cliente: ' +
    n.dispositivos.map((d) => d.nome + ' (' + d.vid + ':' + d.pid + ')').join(', '));
  await cenario('ids', ids);
  await cenario('bloqueio_padrao', bloqueioPadrao);
  const s = await cenario('disco_inteiro', discoInteiro);
  if (s) {
    if (!DEMO) await cenario('verificar_virtual', verificarVirtual);
    await cenario('devolucao', () => devolucao(s));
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
  await cenario('fechamento', () => b.parar());
}

main().catch((e) => {
  linha('VM:RESULTADO preparo falha ' + String(e && e.message ? e.message : e).split('\n')[0]);
  console.log(String(e && e.stack ? e.stack : e));
  for (const [n, p] of b.registros()) console.log('--- registro do ' + n + ':\n' + registro(p));
}).finally(() => {
  linha('VM:FIM');
  setTimeout(() => process.exit(0), 200);
});
