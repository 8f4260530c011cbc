// O MSI do kelvara.exe entregue (não o de teste) no Wine, como um usuário o usa: instala sem
// elevação, os atalhos dos dois modos abrem o programa certo, o cliente aberto pelo atalho conecta ao
// servidor nativo (pelas raízes do sistema, onde o teste põe a sua AC, como um build sem certificado
// fixado faz), um MSI mais novo substitui o antigo sem perder a configuração e a credencial, um mais
// velho é recusado, e desinstalar tira programa, atalhos e restos da atualização mas deixa
// %AppData%\Kelvara.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const c = require('../ui/comum');
const { assert, esperarQue } = c;

const EXE = process.env.KELVARA_EXE_ENTREGUE;
const ICONE = process.env.KELVARA_ICONE;
const MSI_SH = process.env.KELVARA_MSI_SH;
const SERVIDOR_PADRAO = process.env.KELVARA_SERVIDOR_PADRAO;
const FIXADO_NO_BUILD = process.env.KELVARA_DIGESTO_FIXADO;
const LIMITE_WINE = 90000;

// Nada fora do prefixo: sem entradas de menu do Linux para os atalhos e sem navegador do Wine (o teste
// faz o papel do navegador pela ponte da página).
process.env.WINEDLLOVERRIDES = (process.env.WINEDLLOVERRIDES || '') + ';winemenubuilder.exe=d;iexplore.exe=d;winebrowser.exe=d';

function wine(args, opcoes = {}) {
  const r = spawnSync('wine', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opcoes });
  return { codigo: r.status, saida: (r.stdout || '').replace(/\r/g, '') };
}
const linux = (w) => execFileSync('winepath', ['-u', w], { encoding: 'utf8' }).trim().replace(/(.)\/$/, '$1');
const variavel = (nome) => wine(['cmd', '/c', 'echo %' + nome + '%']).saida.trim();

function msiexec(...args) {
  const r = wine(['msiexec', ...args, '/qn']);
  return r.codigo;
}

// Os produtos Kelvara na lista de programas instalados do Wine ({código}|||Kelvara).
function produtos() {
  return wine(['uninstaller', '--list']).saida.split('\n').filter((l) => /\|\|\|Kelvara$/.test(l))
    .map((l) => l.split('|||')[0]);
}

// A entrada de desinstalação de um produto (o Wine a grava em HKLM mesmo por usuário; o Windows em HKCU).
function entrada(codigo) {
  for (const raiz of ['HKCU', 'HKLM']) {
    const r = wine(['reg', 'query', raiz + '\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\' + codigo]);
    if (r.codigo !== 0) continue;
    const valores = {};
    for (const m of r.saida.matchAll(/^[ \t]+(\S+)[ \t]+REG_\w+[ \t]*(.*)$/gm)) valores[m[1]] = m[2].trim();
    return valores;
  }
  return null;
}

// Um atalho .lnk (formato Shell Link): alvo, pasta de trabalho, argumentos e ícone.
function lerAtalho(arquivo) {
  const b = fs.readFileSync(arquivo);
  assert.equal(b.readUInt32LE(0), 0x4c, 'cabeçalho de atalho: ' + arquivo);
  const flags = b.readUInt32LE(0x14);
  let o = 0x4c;
  if (flags & 0x1) o += 2 + b.readUInt16LE(o);
  const a = { alvo: '', pasta: '', args: '', icone: '' };
  if (flags & 0x2) {
    const base = o + b.readUInt32LE(o + 16);
    a.alvo = b.toString('latin1', base, b.indexOf(0, base));
    o += b.readUInt32LE(o);
  }
  const texto = () => {
    const n = b.readUInt16LE(o);
    o += 2;
    const s = flags & 0x80 ? b.toString('utf16le', o, o + 2 * n) : b.toString('latin1', o, o + n);
    o += flags & 0x80 ? 2 * n : n;
    return s.replace(/\0+$/, '');
  };
  if (flags & 0x4) texto();
  if (flags & 0x8) texto();
  if (flags & 0x10) a.pasta = texto();
  if (flags & 0x20) a.args = texto();
  if (flags & 0x40) a.icone = texto();
  return a;
}

// A AC de teste nas raízes do usuário do Wine (o registro que a CertOpenSystemStore lê: a chave é o
// SHA-1 do certificado e o valor, o certificado serializado) e o certificado do servidor emitido por ela.
function acNasRaizes(pasta) {
  const ossl = (...a) => execFileSync('openssl', a, { cwd: pasta, stdio: ['ignore', 'ignore', 'pipe'] });
  ossl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=AC de teste do Kelvara ' + process.pid + '-' + Date.now(),
    '-days', '2', '-keyout', 'ac.key', '-out', 'ac.pem', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ossl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'srv.key', '-out', 'srv.csr');
  fs.writeFileSync(path.join(pasta, 'ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  ossl('x509', '-req', '-in', 'srv.csr', '-CA', 'ac.pem', '-CAkey', 'ac.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'ext', '-out', 'srv.pem');
  const der = execFileSync('openssl', ['x509', '-in', path.join(pasta, 'ac.pem'), '-outform', 'DER']);
  const sha1 = crypto.createHash('sha1').update(der).digest('hex').toUpperCase();
  const cabecalho = Buffer.alloc(12);
  cabecalho.writeUInt32LE(0x20, 0); // CERT_CERT_PROP_ID
  cabecalho.writeUInt32LE(1, 4);
  cabecalho.writeUInt32LE(der.length, 8);
  const chave = 'HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\' + sha1;
  const blob = Buffer.concat([cabecalho, der]).toString('hex').replace(/(..)(?!$)/g, '$1,');
  const reg = path.join(pasta, 'ac.reg');
  const texto = 'Windows Registry Editor Version 5.00\r\n\r\n[' + chave + ']\r\n"Blob"=hex:' + blob + '\r\n';
  fs.writeFileSync(reg, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(texto, 'utf16le')]));
  wine(['regedit', '/S', c.caminhoWindows(reg)]);
  c.aoLimpar(() => wine(['reg', 'delete', chave.replace('HKEY_CURRENT_USER', 'HKCU'), '/f']));
  return { cert: path.join(pasta, 'srv.pem'), chave: path.join(pasta, 'srv.key') };
}

// O cliente aberto como o atalho o abre; devolve o programa com o endereço da página, que ele grava em
// abrir-cliente.html para o navegador.
async function abrirPeloAtalho(atalho, dados) {
  const abrir = path.join(dados, 'abrir-cliente.html');
  fs.rmSync(abrir, { force: true });
  const p = c.iniciar('wine', [atalho.alvo, ...atalho.args.split(' ').filter(Boolean)], {});
  const url = await esperarQue(() => {
    if (p.exitCode !== null) throw new Error('o programa terminou antes de abrir a página:\n' + p.saida);
    const m = fs.existsSync(abrir) && /url=(http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\/)/.exec(fs.readFileSync(abrir, 'utf8'));
    return m && m[1];
  }, 'página do programa instalado', LIMITE_WINE);
  return { processo: p, url, registro: path.join(dados, 'programa-cliente.log') };
}

c.rodar('msi', async () => {
  const alvo = new URL(SERVIDOR_PADRAO.replace(/^wss:/, 'https:'));
  if (alvo.hostname !== '127.0.0.1' || FIXADO_NO_BUILD) {
    console.log('o kelvara.exe deste build fala com ' + SERVIDOR_PADRAO + (FIXADO_NO_BUILD ? ' com certificado fixado' : '') +
      ': o servidor do teste não pode fazer esse papel');
    c.pular();
    return;
  }
  // Produtos de uma execução interrompida saem antes.
  for (const p of produtos()) msiexec('/x', p);
  c.aoLimpar(() => { for (const p of produtos()) msiexec('/x', p); });

  const trabalho = c.pasta('msi');
  const msi = (v) => path.join(trabalho, 'kelvara-' + v + '.msi');
  for (const v of ['0.2.5', '0.2.6']) {
    execFileSync(MSI_SH, ['--exe', EXE, '--icone', ICONE, '--versao', v, '--saida', msi(v)]);
  }
  const pastaPrograma = path.join(linux(variavel('LocalAppData')), 'Programs', 'Kelvara');
  const menu = path.join(linux(variavel('AppData')), 'Microsoft', 'Windows', 'Start Menu', 'Programs');
  const dados = path.join(c.pastaDadosWine(), 'Kelvara');
  fs.rmSync(dados, { recursive: true, force: true });
  c.aoLimpar(() => fs.rmSync(dados, { recursive: true, force: true }));
  const atalhos = { tecnico: path.join(menu, 'Kelvara Técnico.lnk'), cliente: path.join(menu, 'Kelvara Cliente.lnk') };

  // Instalação: o programa numa pasta do usuário, os dois atalhos e a entrada com a versão.
  assert.equal(msiexec('/i', c.caminhoWindows(msi('0.2.5'))), 0, 'msiexec /i');
  const instalado = path.join(pastaPrograma, 'kelvara.exe');
  assert.ok(fs.readFileSync(instalado).equals(fs.readFileSync(EXE)), 'kelvara.exe instalado igual ao do build');
  const [cod025] = produtos();
  assert.ok(cod025, 'Kelvara na lista de programas instalados');
  const e025 = entrada(cod025);
  assert.equal(e025.DisplayName, 'Kelvara');
  assert.equal(e025.DisplayVersion, '0.2.5');
  assert.equal(e025.Publisher, 'Kelvara');
  const lidos = {};
  for (const [modo, arquivo] of Object.entries(atalhos)) {
    assert.ok(fs.existsSync(arquivo), 'atalho ' + arquivo);
    const a = lerAtalho(arquivo);
    assert.equal(linux(a.alvo), instalado, 'alvo do atalho ' + modo);
    assert.equal(a.args, modo === 'cliente' ? '--cliente' : '', 'argumentos do atalho ' + modo);
    assert.equal(linux(a.pasta), pastaPrograma, 'pasta de trabalho do atalho ' + modo);
    assert.ok(fs.readFileSync(linux(a.icone)).equals(fs.readFileSync(ICONE)), 'ícone do atalho ' + modo + ': ' + a.icone);
    lidos[modo] = a;
  }

  // O cliente aberto pelo atalho: conecta ao servidor com o código de atendimento do técnico.
  const cert = acNasRaizes(c.pasta('ac'));
  const srv = await c.subirServidor({ porta: Number(alvo.port || 443), extras: ['--cert', cert.cert, '--chave', cert.chave] });
  const { tec, pt, codigo } = await c.tecnicoComConta(srv);
  const online = (id) => esperarQue(async () => {
    const n = ((await pt.chamar('Estado')).nos || []).find((x) => x.id === id);
    return n && n.online && n;
  }, 'técnico vê o cliente instalado online', LIMITE_WINE);
  const cli = await abrirPeloAtalho(lidos.cliente, dados);
  const pc = await c.abrirPonte(cli);
  assert.equal(await pc.chamar('Modo'), 'cliente');
  assert.equal(await pc.chamar('DefinirCodigo', codigo), '');
  await esperarQue(async () => (await pc.chamar('Estado')).conectado, 'cliente instalado conectado', LIMITE_WINE);
  const config = fs.readFileSync(path.join(dados, 'cliente.json'), 'utf8');
  const id = JSON.parse(config).id;
  assert.equal((await online(id)).papel, 'cliente');
  pc.fechar();
  await c.esperarFimOrdenado(cli);

  // Restos de uma atualização automática ao lado do programa.
  for (const r of ['kelvara.exe.antigo', 'kelvara.exe.falhou']) fs.writeFileSync(path.join(pastaPrograma, r), 'x');

  // Um MSI mais novo substitui o antigo: uma só entrada, com a versão nova; configuração intacta, e o
  // cliente volta a conectar sem código.
  assert.equal(msiexec('/i', c.caminhoWindows(msi('0.2.6'))), 0, 'msiexec /i da 0.2.6');
  const depois = produtos();
  assert.equal(depois.length, 1, 'uma só entrada depois da atualização: ' + depois);
  assert.notEqual(depois[0], cod025);
  assert.equal(entrada(depois[0]).DisplayVersion, '0.2.6');
  assert.equal(entrada(cod025), null, 'a entrada da 0.2.5 saiu');
  assert.ok(fs.existsSync(instalado) && fs.existsSync(atalhos.tecnico) && fs.existsSync(atalhos.cliente));
  assert.equal(fs.readFileSync(path.join(dados, 'cliente.json'), 'utf8'), config, 'configuração depois da atualização');
  const cli2 = await abrirPeloAtalho(lerAtalho(atalhos.cliente), dados);
  const pc2 = await c.abrirPonte(cli2);
  await esperarQue(async () => {
    const e = await pc2.chamar('Estado');
    return e.conectado && !e.precisa_credencial;
  }, 'cliente atualizado conectado com a credencial guardada', LIMITE_WINE);
  await online(id);
  pc2.fechar();
  await c.esperarFimOrdenado(cli2);

  // Um MSI mais velho não rebaixa o instalado.
  assert.notEqual(msiexec('/i', c.caminhoWindows(msi('0.2.5'))), 0, 'a 0.2.5 instalou por cima da 0.2.6');
  assert.equal(entrada(produtos()[0]).DisplayVersion, '0.2.6');

  // Desinstalar tira programa, restos, atalhos e a entrada; a configuração do usuário fica.
  assert.equal(msiexec('/x', c.caminhoWindows(msi('0.2.6'))), 0, 'msiexec /x');
  assert.ok(!fs.existsSync(pastaPrograma), 'pasta do programa depois de desinstalar: ' +
    (fs.existsSync(pastaPrograma) ? fs.readdirSync(pastaPrograma) : ''));
  assert.ok(!fs.existsSync(atalhos.tecnico) && !fs.existsSync(atalhos.cliente), 'atalhos depois de desinstalar');
  assert.deepEqual(produtos(), []);
  assert.equal(entrada(depois[0]), null);
  assert.ok(fs.readFileSync(path.join(dados, 'cliente.json'), 'utf8').includes(id), 'configuração depois de desinstalar');
  await c.pararPrograma(tec);
});
