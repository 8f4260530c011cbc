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
const { LIMITE, PENDRIVE, PENDRIVE2, TECLADO, SERIAL, REDE, sh, real, ler, esperarDisco, lerDisco, portasEmUso, registro, doTipo } = v;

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

// SHA-256 de vários discos lidos ao mesmo tempo.
async function lerJuntos(devs) {
  return Promise.all(devs.map((dev) => new Promise((ok, erro) => {
    const p = spawn('sh', ['-c', 'dd if="$1" bs=1M iflag=direct status=none | sha256sum', 'sh', dev], { stdio: ['ignore', 'pipe', 'inherit'] });
    let saida = '';
    p.stdout.on('data', (d) => { saida += d; });
    p.on('exit', (codigo) => (codigo === 0 ? ok(saida.split(' ')[0]) : erro(new Error('leitura de ' + dev + ' saiu com ' + codigo))));
  })));
}

// Uma leitura do disco inteiro em andamento (para matar um programa no meio dela).
function lendo(dev) {
  const dd = spawn('dd', ['if=' + dev, 'of=/dev/null', 'bs=64k', 'iflag=direct'], { stdio: 'ignore' });
  dd.fim = new Promise((r) => dd.on('exit', (codigo) => r(codigo)));
  return dd;
}

// Dois pendrives do mesmo modelo conectados um logo atrás do outro, dez vezes seguidas; na última,
// os dois discos lidos inteiros ao mesmo tempo.
async function doisPendrives() {
  const direto = await lerJuntos([await esperarDisco(false, PENDRIVE), await esperarDisco(false, PENDRIVE2)]);
  for (let i = 1; i <= 10; i++) {
    const s1 = await b.conectar(PENDRIVE);
    const s2 = await b.conectar(PENDRIVE2);
    // Os dois plugados no vhci_hcd; na última rodada, os dois discos lidos juntos.
    await esperarQue(() => v.plugado(PENDRIVE) && v.plugado(PENDRIVE2), 'os dois pendrives no vhci_hcd (rodada ' + i + ')', LIMITE);
    linha('VM:INFO rodada ' + i + ': ' + v.portasEmUso().length + ' portas em uso');
    if (i === 10) {
      const lidos = await lerJuntos([await esperarDisco(true, PENDRIVE), await esperarDisco(true, PENDRIVE2)]);
      linha('VM:SHA dois_direto ' + direto.join(' '));
      linha('VM:SHA dois_vhci ' + lidos.join(' '));
      assert.deepEqual(lidos, direto, 'os dois discos lidos juntos pelo técnico diferem dos do cliente');
    }
    await b.desconectar(s1);
    await b.desconectar(s2);
  }
  await esperarDisco(false, PENDRIVE);
  await esperarDisco(false, PENDRIVE2);
  for (const l of registro(b.tec).split('\n')) if (/usbip recusou|vhci_hcd nao esta/.test(l)) linha('VM:INFO tecnico ' + l);
}

// O técnico morto no meio de uma leitura: o pendrive volta ao driver do kernel do cliente na
// tolerância do fluxo e mais alguns segundos, sem esperar o servidor dar o técnico por ausente.
async function tecnicoMorto() {
  const s = await b.conectar(PENDRIVE);
  const dd = lendo(await esperarDisco(true));
  await c.dormir(1500);
  const inicio = Date.now();
  await b.matar(false);
  b.sessoes.delete(s);
  await esperarDisco(false, PENDRIVE, 90000);
  const segundos = (Date.now() - inicio) / 1000;
  linha('VM:DEVOLVIDO_EM ' + segundos.toFixed(1));
  const reg = registro(b.cli).split('\n');
  for (const l of reg.slice(reg.findIndex((x) => /tecnico nao voltou/.test(x))))
    if (/tecnico nao voltou|devolvido ao Windows/.test(l)) linha('VM:REGISTRO cliente ' + l);
  assert.ok(segundos <= 75, 'o pendrive voltou ao cliente só em ' + segundos.toFixed(1) + ' s');
  dd.kill('SIGKILL');
  await b.religar(false);
  await esperarQue(() => !v.plugado(PENDRIVE), 'porta virtual do técnico morto solta', LIMITE);
}

// O cliente morto no meio de uma leitura e iniciado de novo: o pendrive, compartilhado outra vez, é
// lido inteiro pelo técnico e, no fim, volta ao driver do kernel do cliente.
async function clienteMorto() {
  const direto = lerDisco(await esperarDisco(false));
  let s = await b.conectar(PENDRIVE);
  const dd = lendo(await esperarDisco(true));
  await c.dormir(1500);
  await b.matar(true);
  await b.religar(true);
  dd.kill('SIGKILL');
  // A sessão de antes acaba (o fluxo do cliente morto não volta); o técnico conecta de novo.
  if (v.plugado(PENDRIVE)) await b.desconectar(s).catch(() => {});
  b.sessoes.delete(s);
  await esperarQue(() => !v.plugado(PENDRIVE), 'porta virtual da sessão do cliente morto solta', LIMITE);
  s = await b.conectar(PENDRIVE);
  const vd = await esperarDisco(true);
  // O técnico pode precisar de resets até o pendrive responder: a leitura não desiste antes.
  fs.writeFileSync('/sys/block/' + path.basename(vd) + '/device/timeout', '120');
  const r = lerDisco(vd);
  linha('VM:SHA cliente_morto_direto ' + direto.sha);
  linha('VM:SHA cliente_morto_vhci ' + r.sha);
  assert.equal(r.sha, direto.sha, 'o pendrive compartilhado de novo lido pelo técnico difere');
  await b.desconectar(s);
  const dev = await esperarDisco(false, PENDRIVE, 60000);
  linha('VM:INFO de volta ao cliente: ' + dev + ' com ' + v.drivers(v.noUsb(false, PENDRIVE).sys).join(','));
}

// Pedidos de controle com mais de 4096 bytes de dados, nos dois sentidos: chegam ao aparelho (o do
// qemu os recusa com stall, acima do buffer dele), nunca "aparelho sumiu", e a sessão continua.
async function controleGrande() {
  const direto = lerDisco(await esperarDisco(false));
  const s = await b.conectar(PENDRIVE);
  await esperarDisco(true);
  const no = v.noUsb(true, PENDRIVE);
  const pedidos = [
    ['in', '8006000200000020'],  // GET_DESCRIPTOR(configuração), wLength 8192
    ['out', '4001000000008813'],  // pedido de fabricante OUT, 5000 bytes
  ];
  for (const [sentido, setup] of pedidos) {
    const r = JSON.parse(sh(v.USB_REAL, ['controle', no.dev, setup]));
    linha('VM:CONTROLE ' + sentido + ' ' + JSON.stringify(r));
    assert.ok(r.status === 0 || r.status === -32, 'controle ' + sentido + ' grande: ' + JSON.stringify(r));
  }
  const r = lerDisco(await esperarDisco(true));
  linha('VM:SHA controle_direto ' + direto.sha);
  linha('VM:SHA controle_vhci ' + r.sha);
  assert.equal(r.sha, direto.sha, 'o disco lido depois dos pedidos grandes difere');
  await b.desconectar(s);
}

// A placa de rede com duas configurações: o técnico recebe a que o aparelho está rodando, o driver
// dele se liga e a interface sobe.
async function configuracoes() {
  const cli = v.noUsb(false, REDE);
  assert.ok(cli, 'placa de rede USB no cliente');
  linha('VM:CONFIG cliente ativa=' + ler(cli.sys + '/bConfigurationValue') + ' de ' + ler(cli.sys + '/bNumConfigurations'));
  const s = await b.conectar(REDE);
  const placa = await esperarQue(() => fs.readdirSync('/sys/class/net').find((n) => real('/sys/class/net/' + n).includes('/vhci_hcd')),
    'placa de rede no vhci_hcd', LIMITE);
  const driver = path.basename(real('/sys/class/net/' + placa + '/device/driver'));
  sh('busybox', ['ifconfig', placa, 'up']);
  const estado = await esperarQue(() => {
    const e = ler('/sys/class/net/' + placa + '/operstate');
    return (e === 'up' || e === 'unknown') && e;
  }, 'interface ' + placa + ' no ar', 60000);
  const tec = v.noUsb(true, REDE);
  const ativaTec = ler(tec.sys + '/bConfigurationValue');
  const ativaCli = ler(v.noUsb(false, REDE).sys + '/bConfigurationValue');
  linha('VM:CONFIG tecnico ativa=' + ativaTec + ' cliente=' + ativaCli + ' driver=' + driver + ' ' + placa + '=' + estado);
  assert.equal(ativaTec, ativaCli, 'a configuração do técnico e a do aparelho');
  assert.ok(['cdc_ether', 'rndis_host'].includes(driver), 'driver da placa: ' + driver);
  await b.desconectar(s);
}

// SET_INTERFACE com uma leitura em andamento no teclado: a leitura esvaziada não é o aparelho
// saindo, a sessão segue (a leitura seguinte recebe a tecla); depois, tirar o teclado do barramento
// ainda encerra a sessão.
async function alternarERemover() {
  const saidas = () => (registro(b.cli).match(/saiu deste PC: encerrando a sessao/g) || []).length;
  const antes = saidas();
  const t = doTipo(await b.meuNo(), TECLADO);
  assert.equal(await b.pc.chamar('Bloquear', t.id, false), '');
  await b.conectar(TECLADO);
  await esperarQue(() => v.noUsb(true, TECLADO), 'teclado no vhci_hcd', LIMITE);
  const no = v.noUsb(true, TECLADO);
  const p = spawn(v.USB_REAL, ['alternar', no.dev, '0', '0x81'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let saida = '';
  p.stdout.on('data', (d) => { saida += d; });
  const fim = new Promise((r) => p.on('exit', r));
  await esperarQue(() => saida.includes('alternado'), 'SET_INTERFACE feito', 30000);
  await c.dormir(500);
  linha('VM:ACAO teclas b');
  await fim;
  const r = JSON.parse(saida.trim().split('\n').pop());
  linha('VM:ALTERNAR ' + JSON.stringify(r));
  assert.equal(r.setinterface, 0, 'SET_INTERFACE: ' + JSON.stringify(r));
  assert.equal(r.segunda, 0, 'a leitura depois do SET_INTERFACE recebeu a tecla: ' + JSON.stringify(r));
  assert.equal(saidas(), antes, 'o cliente tomou o esvaziamento por remoção');
  assert.ok(v.plugado(TECLADO), 'a sessão do teclado continua');
  linha('VM:ACAO remover teclado');
  await esperarQue(() => saidas() > antes, 'cliente percebe a remoção do teclado', LIMITE);
  await esperarQue(() => !v.plugado(TECLADO), 'porta virtual do teclado solta', LIMITE);
  b.sessoes.clear();
}

// KELVARA_VM_CENARIOS=a,b roda só esses (e o preparo), para quem mexe num deles.
const escolhidos = (process.env.KELVARA_VM_CENARIOS || '').split(',').filter(Boolean);

async function cenario(nome, f) {
  if (escolhidos.length && !escolhidos.includes(nome)) return null;
  const inicio = Date.now();
  try {
    const r = await f();
    linha('VM:RESULTADO ' + nome + ' ok (' + ((Date.now() - inicio) / 1000).toFixed(1) + ' s)');
    return r === undefined ? true : r;
  } catch (e) {
    linha('VM:RESULTADO ' + nome + ' falha ' + String(e && e.message ? e.message : e).split('\n')[0]);
    console.log(String(e && e.stack ? e.stack : e));
    for (const [n, p] of b.registros()) console.log('--- registro do ' + n + ' (fim):\n' + registro(p).split('\n').slice(-40).join('\n'));
    console.log('--- kernel (fim):\n' + sh('dmesg', []).trim().split('\n').slice(-40).join('\n'));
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
    await cenario('dois_pendrives', doisPendrives);
    await cenario('controle_grande', controleGrande);
    await cenario('configuracoes', configuracoes);
    await cenario('tecnico_morto', tecnicoMorto);
    await cenario('cliente_morto', clienteMorto);
    await cenario('quedas', quedas);
    await cenario('remocao', remocao);
    await cenario('alternar_e_remover', alternarERemover);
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
