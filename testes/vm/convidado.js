// Apoio dos roteiros que rodam no convidado do qemu (por chroot na raiz do hospedeiro): o sysfs do
// kernel do convidado e a bancada com o servidor, o técnico e o cliente de verdade, sem navegador,
// dirigidos pela ponte da página. O cliente captura pela libkelvara-usbdk.so (libusb); o técnico
// pluga pelo usbip do Linux no vhci_hcd do mesmo kernel.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const c = require('../ui/comum');
const { assert, esperarQue } = c;

const BUILD = process.env.KELVARA_BUILD;
const BIBLIOTECA = path.join(BUILD, 'src', 'app', 'libkelvara-usbdk.so');
const USB_REAL = path.join(BUILD, 'ferramentas', 'kelvara-usb-real');
const LIMITE = 180000;
// Os aparelhos que rodar.js põe no xHCI do qemu: dois pendrives do mesmo modelo (só o número de
// série muda), teclado, adaptador serial e placa de rede com duas configurações.
const PENDRIVE = { vid: '46f4', pid: '0001', serie: 'KLVPEN1' };
const PENDRIVE2 = { vid: '46f4', pid: '0001', serie: 'KLVPEN2' };
const TECLADO = { vid: '0627', pid: '0001' };
const SERIAL = { vid: '0403', pid: '6001' };
const REDE = { vid: '0525', pid: 'a4a2' };

const sh = (cmd, args, opc = {}) => execFileSync(cmd, args, Object.assign({ encoding: 'utf8', timeout: 900000 }, opc));
const real = (p) => { try { return fs.realpathSync(p); } catch (e) { return ''; } };
const ler = (p) => { try { return fs.readFileSync(p, 'utf8').trim(); } catch (e) { return ''; } };

// A pasta do aparelho USB (a que tem idVendor) acima de um caminho do sysfs.
function aparelhoUsbDe(caminho) {
  for (let p = real(caminho); p && p !== '/'; p = path.dirname(p)) if (fs.existsSync(p + '/idVendor')) return p;
  return null;
}

// O disco (sdX) do pendrive pedido (pelo número de série): abaixo do vhci_hcd (técnico) ou no xHCI
// do qemu (cliente).
function disco(noVhci, a = PENDRIVE) {
  for (const b of fs.readdirSync('/sys/block')) {
    if (!b.startsWith('sd')) continue;
    if (real('/sys/block/' + b).includes('/vhci_hcd') !== noVhci) continue;
    const usb = aparelhoUsbDe('/sys/block/' + b);
    if (!usb || ler(usb + '/serial') !== a.serie) continue;
    if (fs.existsSync('/dev/' + b) && Number(ler('/sys/block/' + b + '/size')) > 0) return '/dev/' + b;
  }
  return null;
}

// O nó /dev/bus/usb/BBB/DDD do aparelho (VID:PID e, se houver, série) no lado pedido.
function noUsb(noVhci, a) {
  for (const n of fs.readdirSync('/sys/bus/usb/devices')) {
    const p = real('/sys/bus/usb/devices/' + n);
    if (n.includes(':') || !fs.existsSync(p + '/idVendor') || p.includes('/vhci_hcd') !== noVhci) continue;
    if (ler(p + '/idVendor') !== a.vid || ler(p + '/idProduct') !== a.pid) continue;
    if (a.serie && ler(p + '/serial') !== a.serie) continue;
    const dois = (x) => String(Number(ler(p + '/' + x))).padStart(3, '0');
    return { sys: p, dev: '/dev/bus/usb/' + dois('busnum') + '/' + dois('devnum') };
  }
  return null;
}

// O driver de cada interface do aparelho (vazio: sem driver).
function drivers(sys) {
  return fs.readdirSync(sys).filter((n) => n.includes(':')).sort().map((n) => path.basename(real(sys + '/' + n + '/driver')));
}

// O nó de /dev da classe (input, tty) cujo aparelho fica abaixo do vhci_hcd.
function noAbaixoDoVhci(classe, prefixo) {
  const pasta = '/sys/class/' + classe;
  if (!fs.existsSync(pasta)) return null;
  const dev = (n) => '/dev/' + (classe === 'input' ? 'input/' : '') + n;
  for (const n of fs.readdirSync(pasta))
    if (n.startsWith(prefixo) && real(pasta + '/' + n).includes('/vhci_hcd') && fs.existsSync(dev(n))) return dev(n);
  return null;
}

const portasEmUso = () => sh('usbip', ['port']).split('\n').filter((l) => /<Port in Use>/.test(l));
// Alguma porta do vhci_hcd com o aparelho desse VID:PID (e dessa série, quando há: o usbip port não
// a mostra, o sysfs sim).
const plugado = (a) => (a.serie ? !!noUsb(true, a) : sh('usbip', ['port']).includes('(' + a.vid + ':' + a.pid + ')'));

// SHA-256 do disco inteiro, sem cache de páginas, e a taxa da leitura.
function lerDisco(dev) {
  const inicio = process.hrtime.bigint();
  const sha = sh('sh', ['-c', 'dd if="$1" bs=1M iflag=direct status=none | sha256sum', 'sh', dev]).split(' ')[0];
  const s = Number(process.hrtime.bigint() - inicio) / 1e9;
  const mb = Number(ler('/sys/block/' + path.basename(dev) + '/size')) * 512 / 1048576;
  return { sha, segundos: s, mbs: mb / s };
}

const esperarDisco = (noVhci, a = PENDRIVE, limite = LIMITE) => esperarQue(() => disco(noVhci, a),
  (noVhci ? 'disco do pendrive ' + a.serie + ' no vhci_hcd' : 'disco do pendrive ' + a.serie + ' no kernel do cliente'), limite);

const registro = (prog) => c.registroDe(prog);
const doTipo = (n, a) => (n.dispositivos || []).find((d) => d.vid.toLowerCase() === a.vid && d.pid.toLowerCase() === a.pid &&
  (!a.serie || d.id.toUpperCase().endsWith('\\' + a.serie)));

class Bancada {
  constructor() {
    this.sessoes = new Set();
  }

  // O programa no modo pedido, com a casca de navegador sem navegador. Sem sysfs, UsbDk nem usbip
  // simulados: a árvore /sys, a biblioteca ao lado do programa e o usbip do Linux.
  async programa(cliente, config, extra) {
    const endereco = path.join(config, 'endereco');
    fs.rmSync(endereco, { force: true });
    const env = Object.assign({
      XDG_CONFIG_HOME: config,
      KELVARA_NAVEGADOR: 'nenhum',
      KELVARA_ENDERECO_PAGINA: endereco,
      KELVARA_TESTE_SERVIDOR: this.srv.url,
      KELVARA_TESTE_FIXADO: this.srv.fixado,
    }, extra);
    const p = c.iniciar(c.EXE, ['--janela=navegador', ...(cliente ? ['--cliente'] : [])], env);
    const modo = cliente ? 'cliente' : 'tecnico';
    const prog = { processo: p, config, registro: path.join(config, 'Kelvara', 'programa-' + modo + '.log') };
    prog.url = await esperarQue(() => {
      if (p.exitCode !== null) throw new Error('o programa terminou antes de abrir a página:\n' + p.saida);
      return fs.existsSync(endereco) && fs.readFileSync(endereco, 'utf8');
    }, 'página do ' + modo, LIMITE);
    return prog;
  }

  async subirOsDois(extra = {}) {
    this.tec = await this.programa(false, this.tec ? this.tec.config : c.pasta('tecnico'), extra);
    this.pt = await c.abrirPonte(this.tec);
    this.cli = await this.programa(true, this.cli ? this.cli.config : c.pasta('cliente'), extra);
    this.pc = await c.abrirPonte(this.cli);
  }

  // Servidor, técnico com conta nova e cliente com o código dele, vendo-se.
  async subir(extra = {}) {
    this.srv = await c.subirServidor();
    await this.subirOsDois(extra);
    assert.equal(await this.pt.chamar('CriarConta', this.srv.url, 'tecnico@exemplo.com.br', 'senha-muito-boa', c.CHAVE), '');
    const codigo = await esperarQue(async () => ((await this.pt.chamar('Estado')).conta || {}).codigo_cliente,
      'código do técnico', LIMITE);
    assert.equal(await this.pc.chamar('DefinirCodigo', codigo), '');
    return this.noDoCliente();
  }

  async pararOsDois() {
    this.pt.fechar();
    this.pc.fechar();
    await c.pararPrograma(this.tec);
    await c.pararPrograma(this.cli);
  }

  // Um dos programas morto com SIGKILL no meio do que fazia: nada é fechado nem avisado.
  async matar(cliente) {
    const prog = cliente ? this.cli : this.tec;
    (cliente ? this.pc : this.pt).fechar();
    prog.processo.kill('SIGKILL');
    await prog.processo.terminou;
  }

  // O mesmo programa de novo, com a mesma pasta (conta, código e configuração de antes).
  async religar(cliente, extra = {}) {
    if (cliente) {
      this.cli = await this.programa(true, this.cli.config, extra);
      this.pc = await c.abrirPonte(this.cli);
    } else {
      this.tec = await this.programa(false, this.tec.config, extra);
      this.pt = await c.abrirPonte(this.tec);
    }
  }

  async reiniciarOsDois(extra) {
    await this.pararOsDois();
    await this.subirOsDois(extra);
  }

  async parar() {
    await this.pararOsDois();
    this.srv.processo.kill('SIGTERM');
    await this.srv.processo.terminou;
  }

  // O cliente como o técnico o vê, online e com a lista de aparelhos publicada.
  async noDoCliente(condicao = () => true, descricao = 'técnico vê o cliente') {
    return esperarQue(async () => {
      const e = await this.pt.chamar('Estado');
      const n = (e.nos || []).find((x) => x.papel === 'cliente' && x.online);
      return n && (n.dispositivos || []).length > 0 && condicao(n) && n;
    }, descricao, LIMITE);
  }

  // O próprio nó do cliente, com os aparelhos da última varredura dele.
  async meuNo() {
    const e = await this.pc.chamar('Estado');
    return (e.nos || []).find((x) => x.id === e.meu_id);
  }

  async conectar(a) {
    const n = await this.noDoCliente((x) => doTipo(x, a), 'técnico vê o aparelho ' + a.vid + ':' + a.pid);
    const d = doTipo(n, a);
    assert.equal(await this.pt.chamar('Conectar', n.id, d.id), '');
    const s = { no: n.id, id: d.id, nome: d.nome, aparelho: a };
    this.sessoes.add(s);
    return s;
  }

  // Fim da sessão pelo técnico: a porta virtual do aparelho solta.
  async desconectar(s) {
    assert.equal(await this.pt.chamar('Desconectar', s.no, s.id), '');
    this.sessoes.delete(s);
    await esperarQue(() => !plugado(s.aparelho), 'porta virtual solta', LIMITE);
  }

  // Depois de um cenário que falhou: solta o que ele deixou plugado, para o próximo começar limpo.
  async soltarTudo() {
    for (const s of [...this.sessoes]) await this.desconectar(s).catch(() => {});
  }

  registros() {
    return [['tecnico', this.tec], ['cliente', this.cli]].filter(([, p]) => p);
  }
}

module.exports = {
  Bancada, BIBLIOTECA, USB_REAL, LIMITE, PENDRIVE, PENDRIVE2, TECLADO, SERIAL, REDE,
  sh, real, ler, disco, noUsb, drivers, noAbaixoDoVhci, portasEmUso, plugado, lerDisco, esperarDisco, registro, doTipo,
};
