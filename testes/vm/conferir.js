// Confere um cenário do convidado pelo que ele imprimiu (console.log de rodar.js), com as contas
// que só o hospedeiro pode fazer: o SHA-256 da imagem que ele criou e o que saiu na serial emulada.
//   node conferir.js CENARIO PASTA
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const [cenario, pasta] = process.argv.slice(2);
const console_ = fs.readFileSync(path.join(pasta, 'console.log'), 'utf8');
const linhas = console_.split('\n');
const valores = (prefixo) => linhas.filter((l) => l.startsWith(prefixo + ' ')).map((l) => l.slice(prefixo.length + 1).trim());
const valor = (prefixo) => {
  const v = valores(prefixo);
  assert.ok(v.length > 0, 'o convidado não imprimiu ' + prefixo);
  return v[v.length - 1];
};
const imagem = fs.readFileSync(path.join(pasta, 'pendrive.sha256'), 'utf8').trim();
const imagem2 = fs.readFileSync(path.join(pasta, 'pendrive2.sha256'), 'utf8').trim();

const conferencias = {
  ids() {
    const sistema = valores('VM:IDS sistema');
    const usbdk = valores('VM:IDS usbdk');
    assert.ok(sistema.length >= 3, 'ids da listagem: ' + sistema);
    for (const id of sistema) assert.ok(usbdk.includes(id), id + ' ausente da biblioteca do UsbDk');
  },
  disco_inteiro() {
    assert.equal(valor('VM:SHA direto'), imagem, 'leitura direta no cliente');
    assert.equal(valor('VM:SHA vhci'), imagem, 'leitura pelo vhci_hcd do técnico');
    const porta = valor('VM:PORTA');
    const m = /Port (\d+): <Port in Use> at (.*)/.exec(porta);
    assert.ok(m, 'porta do vhci: ' + porta);
    // O pendrive do qemu é SuperSpeed: vai para uma porta SuperSpeed do vhci_hcd, nunca a 0.
    assert.match(m[2], /Super Speed/);
    assert.ok(Number(m[1]) > 0, 'porta ' + m[1]);
  },
  verificar_virtual() {
    const ligado = JSON.parse(valor('VM:VERIFICAR ligado'));
    assert.ok(ligado.achou);
    assert.equal(ligado.problema, 0);
    assert.ok(ligado.nos.some((n) => n.driver === 'usb-storage'), JSON.stringify(ligado));
    const sem = JSON.parse(valor('VM:VERIFICAR sem_driver'));
    assert.ok(sem.achou);
    assert.equal(sem.problema, 28);
  },
  serial() {
    const texto = valor('VM:SERIAL');
    const saiu = fs.readFileSync(path.join(pasta, 'serial.txt'), 'utf8');
    assert.ok(saiu.includes(texto), 'a serial emulada recebeu ' + JSON.stringify(saiu));
  },
  teclado() {
    assert.ok(valor('VM:TECLAS').split(' ').includes('30:1'), 'tecla A (30) apertada');
  },
  arquivo_de_volta() {
    assert.equal(valor('VM:SHA arquivo_cliente'), valor('VM:SHA arquivo_tecnico'));
  },
  quedas() {
    assert.equal(valor('VM:SHA quedas_vhci'), valor('VM:SHA quedas_direto'));
    assert.ok(Number(valor('VM:QUEDAS')) > 0, 'túneis derrubados');
  },
  // O primeiro pendrive já foi formatado pelo arquivo_de_volta: vale a leitura direta do próprio
  // cenário; o segundo continua com a imagem.
  dois_pendrives() {
    const [, segundo] = valor('VM:SHA dois_direto').split(' ');
    assert.equal(segundo, imagem2, 'o segundo pendrive lido direto no cliente');
    assert.equal(valor('VM:SHA dois_vhci'), valor('VM:SHA dois_direto'), 'os dois lidos juntos pelo técnico');
  },
  controle_grande() {
    for (const sentido of ['in', 'out']) {
      const r = JSON.parse(valor('VM:CONTROLE ' + sentido));
      assert.notEqual(r.status, -108, 'controle grande ' + sentido + ' virou "aparelho sumiu"');
    }
    // O qemu avisa quando um pedido passa do buffer dele: a prova de que os dois chegaram ao aparelho.
    for (const n of [8192, 5000]) assert.ok(console_.includes('ctrl buffer too small (' + n + ' > 4096)'), 'o pedido de ' + n + ' bytes não chegou ao aparelho');
    assert.equal(valor('VM:SHA controle_vhci'), valor('VM:SHA controle_direto'), 'o disco lido depois dos pedidos grandes');
  },
  configuracoes() {
    const m = /^tecnico ativa=(\d+) cliente=(\d+) driver=(\S+) \S+=(up|unknown)$/.exec(valor('VM:CONFIG'));
    assert.ok(m, valor('VM:CONFIG'));
    assert.equal(m[1], m[2]);
  },
  tecnico_morto() {
    assert.ok(Number(valor('VM:DEVOLVIDO_EM')) <= 75, 'devolvido em ' + valor('VM:DEVOLVIDO_EM') + ' s');
  },
  cliente_morto() {
    assert.equal(valor('VM:SHA cliente_morto_vhci'), valor('VM:SHA cliente_morto_direto'));
  },
  alternar_e_remover() {
    const r = JSON.parse(valor('VM:ALTERNAR'));
    assert.equal(r.setinterface, 0);
    assert.equal(r.segunda, 0);
  },
  remocao() {
    const reg = valores('VM:REGISTRO');
    assert.ok(reg.some((l) => /^cliente .*saiu deste PC: encerrando a sessao/.test(l)), reg.join('\n'));
    assert.ok(reg.some((l) => /^tecnico .*desplugado deste PC/.test(l)), reg.join('\n'));
    assert.equal(valor('VM:SHA recolocado_vhci'), valor('VM:SHA recolocado_direto'));
  },
};

try {
  const r = valores('VM:RESULTADO').find((l) => l.startsWith(cenario + ' '));
  assert.ok(r, 'o cenário ' + cenario + ' não rodou no convidado');
  assert.match(r, new RegExp('^' + cenario + ' ok'), r);
  if (conferencias[cenario]) conferencias[cenario]();
  console.log('1 passed, 0 failed');
} catch (e) {
  console.error('FALHOU vm.' + cenario + ': ' + e.message);
  const i = linhas.findIndex((l) => l.startsWith('VM:RESULTADO ' + cenario + ' '));
  if (i >= 0) console.error(linhas.slice(i, i + 60).join('\n'));
  console.log('0 passed, 1 failed');
  process.exit(1);
}
