// Roteiro do bench da pilha USB de verdade, dentro do convidado do qemu (bench/vm_usb.sh o roda):
// o pendrive lido inteiro direto no kernel do cliente, pelo USB/IP puro do kernel (usbipd e
// vhci_hcd em 127.0.0.1) e pelo Kelvara (libusb no cliente, relay, vhci_hcd no técnico); depois de
// novo com o netem dando aos dois caminhos a mesma ida e volta de ponta a ponta.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const v = require('../testes/vm/convidado');
const c = require('../testes/ui/comum');
const { esperarQue } = c;
const { sh, real, ler, lerDisco, esperarDisco, portasEmUso, LIMITE, PENDRIVE } = v;

const RTT_MS = Number(process.env.KELVARA_BENCH_RTT_MS || 20);
const RODADAS = Number(process.env.KELVARA_BENCH_RODADAS || 2);
const b = new v.Bancada();
const linha = (s) => console.log(s);

// O nome do pendrive no sysfs do cliente (o barramento muda a cada partida).
function busid() {
  for (const n of fs.readdirSync('/sys/bus/usb/devices')) {
    const p = '/sys/bus/usb/devices/' + n;
    if (ler(p + '/idVendor') === PENDRIVE.vid && ler(p + '/idProduct') === PENDRIVE.pid && !real(p).includes('/vhci_hcd')) return n;
  }
  throw new Error('pendrive não achado no sysfs');
}

// A melhor de algumas leituras inteiras: o TCG do qemu oscila de uma para outra.
function medir(dev) {
  let melhor = null;
  for (let i = 0; i < RODADAS; i++) {
    const r = lerDisco(dev);
    if (!melhor || r.mbs > melhor.mbs) melhor = r;
  }
  return melhor;
}

async function usbipPuro() {
  const id = busid();
  sh('usbip', ['bind', '-b', id]);
  sh('usbipd', ['-D']);
  try {
    await esperarQue(() => { try { sh('usbip', ['list', '-r', '127.0.0.1']); return true; } catch (e) { return false; } }, 'usbipd', LIMITE);
    sh('usbip', ['attach', '-r', '127.0.0.1', '-b', id]);
    const r = medir(await esperarDisco(true));
    const porta = /Port (\d+)/.exec(portasEmUso()[0] || '');
    sh('usbip', ['detach', '-p', porta[1]]);
    return r;
  } finally {
    sh('sh', ['-c', 'kill $(cat /run/usbipd.pid 2>/dev/null || pidof usbipd) 2>/dev/null; true']);
    await esperarQue(() => portasEmUso().length === 0, 'porta solta', LIMITE);
    sh('usbip', ['unbind', '-b', id]);
    await esperarDisco(false);
  }
}

async function kelvara() {
  const s = await b.conectar(PENDRIVE);
  const r = medir(await esperarDisco(true));
  await b.desconectar(s);
  await esperarDisco(false);
  return r;
}

// Atraso só nos pacotes da porta dada (nos dois sentidos) no lo; o resto passa sem fila.
function atrasar(portas) {
  sh('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'prio', 'bands', '4',
    'priomap', ...Array(16).fill('0')]);
  let banda = 2;
  for (const [porta, ms] of portas) {
    const h = (10 * banda) + ':';
    sh('tc', ['qdisc', 'add', 'dev', 'lo', 'parent', '1:' + banda, 'handle', h, 'netem', 'delay', ms + 'ms', 'limit', '100000']);
    for (const lado of ['sport', 'dport'])
      sh('tc', ['filter', 'add', 'dev', 'lo', 'parent', '1:0', 'protocol', 'ip', 'prio', '1', 'u32',
        'match', 'ip', lado, String(porta), '0xffff', 'flowid', '1:' + banda]);
    banda++;
  }
}
const semAtraso = () => sh('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);

// Ida e volta de um aperto de mão TCP até a porta (SYN e SYN-ACK passam pelo atraso).
async function rttTcp(porta) {
  let melhor = Infinity;
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    await new Promise((ok, erro) => {
      const s = net.createConnection({ host: '127.0.0.1', port: porta }, () => { s.destroy(); ok(); });
      s.on('error', erro);
    });
    melhor = Math.min(melhor, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return melhor;
}

async function main() {
  await b.subir();
  const portaRelay = Number(new URL(b.srv.url).port);
  const mb = Number(process.env.KELVARA_VM_PENDRIVE_MB);
  linha('VM:INFO pendrive de ' + mb + ' MiB, melhor de ' + RODADAS + ' leituras inteiras por caminho');
  const r = {};
  r.direto = medir(await esperarDisco(false));
  linha('VM:BENCH direto 0 ' + r.direto.mbs.toFixed(2));
  r.usbip0 = await usbipPuro();
  linha('VM:BENCH usbip 0 ' + r.usbip0.mbs.toFixed(2));
  r.kelvara0 = await kelvara();
  linha('VM:BENCH kelvara 0 ' + r.kelvara0.mbs.toFixed(2));

  // USB/IP puro: uma perna (vhci_hcd ↔ usbipd), RTT/2 em cada sentido. Kelvara: duas pernas pelo
  // relay (técnico ↔ relay ↔ cliente), RTT/4 em cada sentido de cada uma, a mesma ida e volta.
  atrasar([[3240, RTT_MS / 2], [portaRelay, RTT_MS / 4]]);
  try {
    sh('usbipd', ['-D']);
    const rttUsbip = await esperarQue(async () => { try { return await rttTcp(3240); } catch (e) { return null; } }, 'usbipd', LIMITE);
    sh('sh', ['-c', 'kill $(cat /run/usbipd.pid 2>/dev/null || pidof usbipd) 2>/dev/null; true']);
    const rttPerna = await rttTcp(portaRelay);
    linha('VM:RTT usbip ' + rttUsbip.toFixed(1) + ' relay_perna ' + rttPerna.toFixed(1) + ' relay_ponta_a_ponta ' + (2 * rttPerna).toFixed(1));
    r.usbipA = await usbipPuro();
    linha('VM:BENCH usbip ' + RTT_MS + ' ' + r.usbipA.mbs.toFixed(2));
    r.kelvaraA = await kelvara();
    linha('VM:BENCH kelvara ' + RTT_MS + ' ' + r.kelvaraA.mbs.toFixed(2));
  } finally {
    semAtraso();
  }
  for (const [k, x] of Object.entries(r)) if (x.sha !== r.direto.sha) linha('VM:ERRO leitura ' + k + ' difere da direta');
  await b.parar();
}

main().catch((e) => {
  linha('VM:ERRO ' + String(e && e.stack ? e.stack : e));
  for (const [n, p] of b.registros()) console.log('--- registro do ' + n + ':\n' + v.registro(p).split('\n').slice(-40).join('\n'));
}).finally(() => {
  linha('VM:FIM');
  setTimeout(() => process.exit(0), 200);
});
