// Roda um roteiro num convidado Linux de verdade: o kernel do Debian no qemu, com os aparelhos USB
// emulados (pendrive, teclado e serial) num xHCI, e a raiz desta máquina montada só para leitura
// (9p), onde o convidado roda os programas do build por chroot. O convidado fala só pelo console:
// cada linha vai para o registro, e as linhas "VM:ACAO ..." pedem ao hospedeiro uma ação no qemu
// (tirar ou recolocar o pendrive, apertar teclas no teclado emulado).
//
//   node rodar.js --roteiro ARQ.js --saida PASTA [--pendrive-mb N] [--limite S] [--env K=V ...]
//                 [--mostrar todas|vm|demo|nada]
//
// Sai com 0 quando o roteiro terminou (linha "VM:FIM"); o registro do console fica em
// PASTA/console.log, o SHA-256 da imagem do pendrive em PASTA/pendrive.sha256 e o que o
// convidado escreveu na serial emulada em PASTA/serial.txt.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const aqui = __dirname;
const raizProjeto = path.resolve(aqui, '..', '..');

function opcoes(argv) {
  const o = { pendriveMb: 16, limite: 900, env: {}, mostrar: 'todas' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => argv[++i];
    if (a === '--roteiro') o.roteiro = path.resolve(v());
    else if (a === '--saida') o.saida = path.resolve(v());
    else if (a === '--pendrive-mb') o.pendriveMb = Number(v());
    else if (a === '--limite') o.limite = Number(v());
    else if (a === '--mostrar') o.mostrar = v();
    else if (a === '--env') {
      const [k, ...r] = v().split('=');
      o.env[k] = r.join('=');
    } else throw new Error('opção desconhecida: ' + a);
  }
  if (!o.roteiro || !o.saida) throw new Error('uso: rodar.js --roteiro ARQ.js --saida PASTA');
  // No convidado /run e /dev são dele: o que estiver ali no hospedeiro ele não vê. O /tmp também é
  // dele, mas as pastas do projeto que estão lá são religadas por cima (veja `manterEmTmp`).
  if (/^\/(run|dev|proc|sys)(\/|$)/.test(o.saida)) throw new Error('--saida fora de /run, /dev, /proc e /sys');
  return o;
}

// As pastas do hospedeiro abaixo de /tmp que o convidado precisa ver (o projeto, a saída e o que
// vier no ambiente): o init as religa por cima do /tmp vazio do convidado. Vão na linha do kernel,
// separadas por ':', então espaço e ':' no caminho não passam.
function manterEmTmp(caminhos) {
  const r = [];
  for (const c of caminhos) {
    if (!c || !path.isAbsolute(c)) continue;
    let p = path.resolve(c);
    try { p = fs.realpathSync(p); } catch (e) { /* ainda não existe: vale o caminho dado */ }
    if (!/^\/tmp\/./.test(p)) continue;
    if (/[\s:'"\\]/.test(p)) throw new Error('pasta abaixo de /tmp com espaço ou ":" não chega ao convidado: ' + p);
    r.push(p);
  }
  // Só as de cima: uma pasta dentro de outra já mantida vem junto.
  return r.filter((p) => !r.some((q) => q !== p && p.startsWith(q + '/'))).filter((p, i, a) => a.indexOf(p) === i);
}

// Aspas simples do sh: o valor passa inteiro.
const sh = (v) => "'" + String(v).replace(/'/g, "'\\''") + "'";

// Cliente QMP: um comando de cada vez, cada um com a sua resposta.
async function abrirQmp(caminho, limiteMs) {
  const fim = Date.now() + limiteMs;
  let s;
  for (;;) {
    try {
      s = await new Promise((ok, erro) => {
        const c = net.createConnection(caminho);
        c.once('connect', () => ok(c));
        c.once('error', erro);
      });
      break;
    } catch (e) {
      if (Date.now() > fim) throw new Error('QMP do qemu não respondeu: ' + e.message);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  let resto = '';
  const fila = [];
  s.on('data', (d) => {
    resto += d;
    let i;
    while ((i = resto.indexOf('\n')) >= 0) {
      const linha = resto.slice(0, i).trim();
      resto = resto.slice(i + 1);
      if (!linha) continue;
      const m = JSON.parse(linha);
      if (m.QMP || m.event) continue;
      const p = fila.shift();
      if (p) p(m);
    }
  });
  const cmd = (execute, args) => new Promise((ok, erro) => {
    fila.push((m) => (m.error ? erro(new Error(execute + ': ' + m.error.desc)) : ok(m.return)));
    s.write(JSON.stringify(args ? { execute, arguments: args } : { execute }) + '\n');
  });
  await cmd('qmp_capabilities');
  return { cmd, fechar: () => s.destroy() };
}

async function acao(qmp, partes, log) {
  const [nome, ...args] = partes;
  if (nome === 'remover') {
    await qmp.cmd('device_del', { id: args[0] });
  } else if (nome === 'recolocar') {
    await qmp.cmd('device_add', { driver: 'usb-storage', bus: 'xhci.0', drive: 'pendrive', id: args[0], serial: 'KLVPEN1' });
  } else if (nome === 'teclas') {
    for (const tecla of args) {
      for (const down of [true, false]) {
        await qmp.cmd('input-send-event', {
          device: 'video0',
          events: [{ type: 'key', data: { down, key: { type: 'qcode', data: tecla } } }],
        });
        await new Promise((r) => setTimeout(r, 60));
      }
    }
  } else {
    throw new Error('ação desconhecida: ' + nome);
  }
  log('VM:HOSPEDEIRO feito: ' + partes.join(' '));
}

// Nesta máquina o /dev/kvm existe mas o convidado não chega nem ao init (KVM aninhado parado):
// KVM só quando pedido.
function kvmUsavel() {
  if (process.env.KELVARA_VM_KVM !== '1') return false;
  try {
    fs.accessSync('/dev/kvm', fs.constants.R_OK | fs.constants.W_OK);
    const fd = fs.openSync('/dev/kvm', 'r+');
    fs.closeSync(fd);
    return true;
  } catch (e) {
    return false;
  }
}

async function main() {
  const o = opcoes(process.argv.slice(2));
  fs.mkdirSync(o.saida, { recursive: true });
  const nucleo = execFileSync(path.join(aqui, 'preparar_nucleo.sh'), { encoding: 'utf8' }).trim().split('\n').pop();
  const initrd = path.join(o.saida, 'initrd.img');
  execFileSync(path.join(aqui, 'montar_initramfs.sh'), [nucleo, initrd]);
  const versao = fs.readFileSync(path.join(nucleo, 'pronto'), 'utf8').trim();
  const vmlinuz = path.join(nucleo, 'raiz', 'boot', 'vmlinuz-' + versao);

  // Dois pendrives de conteúdo aleatório; o SHA-256 de cada um fica do lado de cá para conferir o
  // que o convidado leu.
  const imagens = ['pendrive', 'pendrive2'].map((nome) => {
    const imagem = path.join(o.saida, nome + '.img');
    const dados = crypto.randomBytes(o.pendriveMb * 1024 * 1024);
    fs.writeFileSync(imagem, dados);
    fs.writeFileSync(path.join(o.saida, nome + '.sha256'), crypto.createHash('sha256').update(dados).digest('hex') + '\n');
    return imagem;
  });
  const serial = path.join(o.saida, 'serial.txt');
  fs.writeFileSync(serial, '');

  // O que o convidado roda depois do chroot: o roteiro com o ambiente pedido.
  const env = Object.assign({
    PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    HOME: '/tmp',
    LANG: 'C.UTF-8',
    NODE_PATH: path.join(raizProjeto, 'testes', 'ui', 'node_modules'),
    KELVARA_VM_SAIDA: o.saida,
    KELVARA_VM_PENDRIVE_MB: String(o.pendriveMb),
  }, o.env);
  // Os sanitizadores do build de testes valem também lá dentro.
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k] && !env[k]) env[k] = process.env[k];
  const execucao = path.join(o.saida, 'execucao.sh');
  const linhas = ['# Gerado por rodar.js: roda no convidado, depois do chroot na raiz do hospedeiro.'];
  for (const [k, v] of Object.entries(env)) linhas.push('export ' + k + '=' + sh(v));
  linhas.push('cd /tmp', 'node ' + sh(o.roteiro));
  fs.writeFileSync(execucao, linhas.join('\n') + '\n');

  const manter = manterEmTmp([raizProjeto, o.saida, o.roteiro, ...Object.values(env)]);
  const qmpSock = path.join(o.saida, 'qmp.sock');
  fs.rmSync(qmpSock, { force: true });
  const kvm = kvmUsavel();
  const args = [
    // No TCG a CPU "max" traz AES-NI e SSE4.2 emulados: o TLS e os CRCs não caem no código genérico.
    // Sem ERMS/FSRM a glibc e o kernel não copiam memória com "rep movsb", que o TCG emula byte a
    // byte (medido aqui: o USB/IP do kernel de 8,9 para 24 MB/s).
    ...(kvm ? ['-accel', 'kvm', '-cpu', 'host'] : ['-accel', 'tcg,thread=multi', '-cpu', process.env.KELVARA_VM_CPU || 'max,erms=off,fsrm=off']),
    '-m', '2048', '-smp', '2', '-display', 'none', '-no-reboot', '-nic', 'none',
    '-serial', 'stdio', '-monitor', 'none', '-qmp', 'unix:' + qmpSock + ',server=on,wait=off',
    '-kernel', vmlinuz, '-initrd', initrd,
    '-append', 'console=ttyS0 quiet loglevel=3 panic=1 kelvara.execucao=' + execucao +
      (manter.length ? ' kelvara.manter=' + manter.join(':') : ''),
    '-virtfs', 'local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap',
    '-device', 'qemu-xhci,id=xhci',
    '-blockdev', 'driver=file,filename=' + imagens[0] + ',node-name=pendrive-arquivo',
    '-blockdev', 'driver=raw,file=pendrive-arquivo,node-name=pendrive',
    '-device', 'usb-storage,bus=xhci.0,drive=pendrive,id=pendrive0,serial=KLVPEN1',
    // O segundo, igual ao primeiro menos o número de série: dois aparelhos do mesmo modelo.
    '-blockdev', 'driver=file,filename=' + imagens[1] + ',node-name=pendrive2-arquivo',
    '-blockdev', 'driver=raw,file=pendrive2-arquivo,node-name=pendrive2',
    '-device', 'usb-storage,bus=xhci.0,drive=pendrive2,id=pendrive2,serial=KLVPEN2',
    // Placa de rede USB com duas configurações (RNDIS e CDC Ethernet), numa rede sem saída.
    '-netdev', 'user,id=usbrede,restrict=on',
    '-device', 'usb-net,bus=xhci.0,netdev=usbrede,id=rede',
    // O teclado preso ao console do vídeo: as teclas mandadas a esse console vão só para ele.
    '-vga', 'none', '-device', 'VGA,id=video0',
    '-device', 'usb-kbd,bus=xhci.0,id=teclado,display=video0',
    '-chardev', 'file,id=usbserial0,path=' + serial,
    '-device', 'usb-serial,bus=xhci.0,chardev=usbserial0,id=serial',
  ];
  const console_ = fs.openSync(path.join(o.saida, 'console.log'), 'w');
  const inicio = Date.now();
  const log = (linha) => {
    fs.writeSync(console_, linha + '\n');
    if (o.mostrar === 'todas' || (o.mostrar === 'vm' && linha.startsWith('VM:'))) console.log(linha);
    else if (o.mostrar === 'demo' && /^VM:(DEMO|HOSPEDEIRO|RESULTADO \S+ falha)/.test(linha)) console.log(linha.replace(/^VM:(DEMO|HOSPEDEIRO) /, ''));
  };
  log('VM:HOSPEDEIRO qemu ' + (kvm ? 'com KVM' : 'com TCG (sem KVM)') + ', kernel ' + versao);
  const qemu = spawn('qemu-system-x86_64', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const terminou = new Promise((r) => qemu.on('exit', (codigo, sinal) => r({ codigo, sinal })));
  const limite = setTimeout(() => {
    log('VM:HOSPEDEIRO limite de ' + o.limite + ' s: qemu parado');
    qemu.kill('SIGKILL');
  }, o.limite * 1000);
  let qmp = null;
  const qmpPronto = abrirQmp(qmpSock, 30000).then((q) => { qmp = q; return q; });
  qmpPronto.catch(() => {});
  let fim = false;
  let acoes = Promise.resolve();
  let resto = '';
  const aoLer = (d) => {
    resto += String(d).replace(/\r/g, '');
    let i;
    while ((i = resto.indexOf('\n')) >= 0) {
      const linha = resto.slice(0, i);
      resto = resto.slice(i + 1);
      log(linha);
      const m = /VM:ACAO (.+)$/.exec(linha);
      if (m) {
        const partes = m[1].trim().split(/\s+/);
        acoes = acoes.then(async () => acao(qmp || (await qmpPronto), partes, log))
          .catch((e) => log('VM:HOSPEDEIRO ação falhou: ' + e.message));
      }
      if (/VM:FIM\b/.test(linha)) fim = true;
    }
  };
  // Decodificado pelo fluxo: um caractere acentuado partido entre dois pedaços não vira lixo.
  qemu.stdout.setEncoding('utf8');
  qemu.stdout.on('data', aoLer);
  qemu.stderr.on('data', (d) => log('qemu: ' + String(d).trim()));
  const { codigo, sinal } = await terminou;
  clearTimeout(limite);
  if (resto) log(resto);
  if (qmp) qmp.fechar();
  log('VM:HOSPEDEIRO qemu saiu (' + (sinal || codigo) + ') em ' + ((Date.now() - inicio) / 1000).toFixed(1) + ' s');
  fs.closeSync(console_);
  process.exit(fim ? 0 : 1);
}

main().catch((e) => {
  console.error('rodar.js: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
