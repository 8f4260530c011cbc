'use strict';

// ---------------------------------------------------------------- estado da página
let modo = 'tecnico';
let estado = null;
let ocultarOffline = false;
const fechados = new Set();
let abaLogin = 'entrar';
let telaAtual = '';
let versaoForm = 0;
let ultimoAvisoNum = null;
let erroFormulario = null;
let erroAtualizacaoMostrado = '';
let timerAviso = null;

const App = () => window.kelvaraApp;
const Janela = () => window.kelvaraJanela;

// ---------------------------------------------------------------- ícones (desenhos fixos)
const svg = (tam, corpo, extra = '') =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${tam}" height="${tam}" viewBox="0 0 24 24" fill="none" ` +
  `stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" ${extra}>${corpo}</svg>`;
const TRIDENTE = '<path d="M12 2v16"/><circle cx="12" cy="20" r="2"/><path d="M12 5l-2 3h4z" fill="currentColor"/>' +
  '<path d="M12 14l-5-3V8"/><rect x="5.5" y="6" width="3" height="3"/><path d="M12 12l5-3V7"/><circle cx="17" cy="6" r="1.5"/>';
const ICONES = {
  usb: svg(24, TRIDENTE),
  // Cronômetro desenhado: o caractere ⏱ não tem glifo num desktop sem fontes de emoji.
  relogio: svg(12, '<circle cx="12" cy="14" r="7"/><path d="M12 10v4l2.5 1.5"/><path d="M10 3h4"/><path d="M12 3v4"/>'),
  bluetooth: svg(24, '<path d="M7 7l10 10-5 5V2l5 5L7 17"/>'),
  entrada: svg(24, '<rect x="6" y="3" width="12" height="18" rx="6"/><path d="M12 3v6"/><path d="M6 10h12"/>'),
  camera: svg(24, '<path d="M3 8h4l2-3h6l2 3h4v11H3z"/><circle cx="12" cy="13" r="3.5"/>'),
  serial: svg(24, '<path d="M3 8h18l-3 8H6z"/><circle cx="8.5" cy="12" r=".9" fill="currentColor"/>' +
    '<circle cx="12" cy="12" r=".9" fill="currentColor"/><circle cx="15.5" cy="12" r=".9" fill="currentColor"/>'),
  pessoa: svg(18, '<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4.4 3.6-7 8-7s8 2.6 8 7"/>'),
  engrenagem: svg(18, '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1' +
    'M4.9 19.1L7 17M17 7l2.1-2.1"/><circle cx="12" cy="12" r="7"/>'),
  logo: '<svg xmlns="http://www.w3.org/2000/svg" width="56" height="56" viewBox="0 0 56 56">' +
    '<rect x="1.5" y="1.5" width="53" height="53" rx="12" fill="#0e0e10" stroke="#e1252c" stroke-width="3"/>' +
    '<g transform="translate(10 9) scale(1.5)" fill="none" stroke="#e1252c" stroke-width="1.8" stroke-linecap="round" ' +
    'stroke-linejoin="round">' + TRIDENTE.replace('fill="currentColor"', 'fill="#e1252c"') + '</g></svg>',
};

// ---------------------------------------------------------------- operações comuns
function el(tag, attrs, ...filhos) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k === 'html') e.innerHTML = v; // só com os ícones fixos de ICONES
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'value') e.value = v;
    else if (v === false || v === undefined || v === null) continue;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const f of filhos.flat(Infinity)) {
    if (f === undefined || f === null || f === false) continue;
    e.append(f instanceof Node ? f : document.createTextNode(String(f)));
  }
  return e;
}

// O que falta instalar no PC (driver do técnico, UsbDk do cliente, usbip do Linux): o texto do programa
// segue igual, com o caminho das instruções, e fica mais tempo na tela.
const FALTA_INSTALAR = /(nao esta instalado|não está carregado|nao esta carregado) neste PC/;

function avisar(texto) {
  if (!texto) return;
  const a = document.getElementById('aviso');
  const falta = FALTA_INSTALAR.test(texto);
  a.textContent = falta ? texto + ' — veja “Instalação” no README do Kelvara' : texto;
  a.hidden = false;
  clearTimeout(timerAviso);
  timerAviso = setTimeout(() => { a.hidden = true; }, falta ? 12000 : 4000);
}

async function acao(chamada) {
  try {
    const r = await chamada;
    if (r) avisar(r);
  } catch (e) {
    avisar(String(e && e.message ? e.message : e));
  }
}

async function ocupado(botao, f) {
  const rotulo = botao.textContent;
  botao.disabled = true;
  botao.textContent = 'Aguarde…';
  try {
    return await f();
  } finally {
    botao.disabled = false;
    botao.textContent = rotulo;
  }
}

function confirmar(titulo, texto, rotulo) {
  const d = document.getElementById('dlg-confirmar');
  return new Promise((resolver) => {
    let resposta = false;
    const fechar = (v) => { resposta = v; d.close(); };
    d.replaceChildren(
      el('h2', {}, titulo),
      el('p', { class: 'texto-confirmar' }, texto),
      el('div', { class: 'acoes-form' },
        el('span', { class: 'espaco' }),
        el('button', { type: 'button', onclick: () => fechar(false) }, 'Cancelar'),
        el('button', { type: 'button', class: 'primario', onclick: () => fechar(true) }, rotulo)));
    d.addEventListener('close', () => resolver(resposta), { once: true });
    d.showModal();
  });
}

function abrirDialogo(...conteudo) {
  const d = document.getElementById('dlg');
  d.replaceChildren(...conteudo.flat().filter(Boolean));
  d.showModal();
}

function fecharDialogo() {
  document.getElementById('dlg').close();
}

async function copiar(texto) {
  let ok = false;
  try { ok = await Janela().ClipboardSetText(texto); } catch (e) { ok = false; }
  avisar(ok ? 'Código ' + texto + ' copiado' : texto);
}

function plural(n, singular, pluralTexto) {
  return n + ' ' + (n === 1 ? singular : pluralTexto);
}

function quandoOffline(t) {
  if (!t || t.startsWith('0001')) return 'offline';
  const d = new Date(t);
  if (isNaN(d.getTime())) return 'offline';
  return 'offline desde ' + d.toLocaleString('pt-BR', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
}

function marca() {
  return el('h1', {}, el('span', { class: 'marca' }, 'Kel'), 'vara');
}

const aparar = (s) => String(s || '').trim();

// ---------------------------------------------------------------- estado e desenho
function receber(e) {
  estado = e;
  if (ultimoAvisoNum !== null && e.aviso_num !== ultimoAvisoNum && e.aviso) avisar(e.aviso);
  ultimoAvisoNum = e.aviso_num;
  if (erroFormulario && e.precisa_credencial && e.erro) erroFormulario.textContent = e.erro;
  desenhar();
}

function qualTela() {
  if (estado.precisa_credencial) return modo === 'cliente' ? 'codigo' : 'login';
  return modo === 'cliente' ? 'cliente' : 'tecnico';
}

const TELAS_FORM = new Set(['login', 'codigo']);

async function desenhar() {
  if (!estado) return;
  const tela = qualTela();
  if (TELAS_FORM.has(tela) && tela === telaAtual) return;
  telaAtual = tela;
  const minha = ++versaoForm;
  const rolagem = window.scrollY;
  let elementos;
  let foco = null;
  try {
    if (tela === 'login') [elementos, foco] = await telaLogin();
    else if (tela === 'codigo') [elementos, foco] = await telaCodigo();
  } catch (e) {
    // A tela não saiu: o próximo estado tenta de novo (senão ficaria presa na anterior).
    if (minha === versaoForm) telaAtual = null;
    throw e;
  }
  if (!TELAS_FORM.has(tela)) {
    erroFormulario = null;
    elementos = tela === 'tecnico' ? telaTecnico() : telaCliente();
  }
  if (minha !== versaoForm) return;
  document.getElementById('app').replaceChildren(...elementos.filter(Boolean));
  if (foco) foco.focus();
  if (!TELAS_FORM.has(tela)) window.scrollTo(0, rolagem);
}

function forcarDesenho() {
  telaAtual = '';
  desenhar();
}

// ---------------------------------------------------------------- atualização
function mostrarAtualizacao(a) {
  const tela = document.getElementById('atualizando');
  const barra = document.getElementById('barra-atualizacao');
  if (!a) a = {};
  if (a.fase === 'baixando' || a.fase === 'instalando') {
    const p = Math.round((a.progresso || 0) * 100);
    const interno = el('div');
    interno.style.width = p + '%';
    tela.replaceChildren(
      el('div', { class: 'logo', html: ICONES.logo }),
      el('h2', {}, 'Atualizando para a versão ' + (a.versao || '') + '…'),
      el('div', { class: 'progresso' }, interno),
      el('p', {}, a.fase === 'instalando' ? 'Instalando. O programa vai reabrir sozinho.' : 'Baixando… ' + p + '%'));
    tela.hidden = false;
    barra.hidden = true;
    return;
  }
  tela.hidden = true;
  if (a.fase === 'disponivel') {
    const b = el('button', { type: 'button', class: 'primario' }, 'Atualizar agora');
    b.addEventListener('click', async () => {
      let r = '';
      try { r = await ocupado(b, () => App().AtualizarAgora()); } catch (e) { r = String(e.message || e); }
      if (r) avisar(r);
    });
    barra.replaceChildren(el('span', {}, 'Nova versão ' + (a.versao || '') + ' disponível.'), b);
    barra.hidden = false;
    return;
  }
  barra.hidden = true;
  if (a.fase === 'erro' && a.erro && a.erro !== erroAtualizacaoMostrado) {
    erroAtualizacaoMostrado = a.erro;
    avisar(a.erro);
  }
}

// ---------------------------------------------------------------- técnico
function iconeDe(classe) {
  const c = String(classe || '').toLowerCase();
  if (c === 'bluetooth') return ICONES.bluetooth;
  if (['entrada', 'mouse', 'keyboard', 'hidclass'].includes(c)) return ICONES.entrada;
  if (c === 'image' || c === 'camera') return ICONES.camera;
  if (c === 'ports') return ICONES.serial;
  return ICONES.usb;
}

async function telaLogin() {
  // Sem a resposta da ponte, a tela sai com o campo vazio em vez de não sair.
  const s = await App().ServidorAtual().catch(() => '');
  const criando = abaLogin === 'criar';
  const erro = el('p', { class: 'erro-form' },
    estado.erro && !criando && estado.precisa_credencial ? estado.erro : '');
  erroFormulario = erro;
  const email = el('input', { type: 'email', autocomplete: 'username', required: true, placeholder: 'voce@empresa.com.br' });
  const senha = el('input', { type: 'password', autocomplete: criando ? 'new-password' : 'current-password', required: true,
    minlength: criando ? '8' : false });
  const confirmacao = criando ? el('input', { type: 'password', autocomplete: 'new-password', required: true }) : null;
  const chave = criando ? el('input', { type: 'password', autocomplete: 'off', required: true }) : null;
  const servidor = el('input', { type: 'text', value: s, placeholder: 'ex.: wss://kelvara.exemplo.com.br/ws' });
  const enviar = el('button', { type: 'submit', class: 'primario largo' }, criando ? 'Criar conta' : 'Entrar');
  const aba = (id, rotulo) => el('button', { type: 'button', class: 'aba' + (abaLogin === id ? ' ativa' : ''),
    onclick: () => { abaLogin = id; forcarDesenho(); } }, rotulo);
  const form = el('form', { class: 'cartao-login' },
    el('div', { class: 'logo', html: ICONES.logo }),
    marca(),
    el('div', { class: 'abas' }, aba('entrar', 'Entrar'), aba('criar', 'Criar conta')),
    el('label', {}, 'E-mail', email),
    el('label', {}, criando ? 'Senha (mínimo 8 caracteres)' : 'Senha', senha),
    criando && el('label', {}, 'Confirme a senha', confirmacao),
    criando && el('label', {}, 'Chave de cadastro do servidor', chave),
    el('details', { class: 'avancado', open: !s }, el('summary', {}, 'Servidor'),
      el('label', {}, 'Endereço do servidor', servidor)),
    erro,
    enviar,
    el('p', { class: 'nota' }, criando ? 'Cada conta tem seus próprios PCs e seu próprio código de atendimento.'
      : 'Use a mesma conta em todos os seus PCs de trabalho.'));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    erro.textContent = '';
    if (criando && senha.value !== confirmacao.value) {
      erro.textContent = 'as senhas não conferem';
      return;
    }
    let r = '';
    try {
      r = await ocupado(enviar, () => criando
        ? App().CriarConta(servidor.value, email.value, senha.value, chave.value)
        : App().Entrar(servidor.value, email.value, senha.value));
    } catch (e) { r = String(e.message || e); }
    if (r) erro.textContent = r;
  });
  return [[el('main', { class: 'centro' }, form)], email];
}

function barraConexao() {
  if (estado.conectado) {
    return el('div', { class: 'conexao' }, el('span', { class: 'ponto online' }),
      'Conectado ao servidor como “' + (estado.meu_nome || '') + '”');
  }
  return el('div', { class: 'conexao erro' }, el('span', { class: 'ponto' }),
    'Sem conexão com o servidor' + (estado.erro ? ': ' + estado.erro : '') + ' — tentando de novo…');
}

function latenciaDe(no, disp) {
  const v = (estado.latencias || {})[no + '|' + disp];
  return typeof v === 'number' && v > 0 ? v : 0;
}

function relogio() {
  return el('span', { class: 'relogio', 'aria-hidden': 'true', html: ICONES.relogio });
}

function selo(ms) {
  const q = ms < 80 ? 'boa' : ms < 150 ? 'media' : 'ruim';
  return el('span', { class: 'ping ' + q, title: 'Tempo de ida e volta até o outro PC (passando pelo servidor em SP)' },
    relogio(), ms + ' ms');
}

function semPrimeiraPalavra(t) {
  const m = /^\S+ /.exec(t);
  return m ? t.slice(m[0].length) : t;
}

function dispositivo(no, d, proprio) {
  const meu = !!d.em_uso_por && d.em_uso_por === estado.meu_id;
  const emUso = !!d.em_uso_por;
  const L = meu || (proprio && emUso) ? latenciaDe(no.id, d.id) : 0;
  const botao = (rotulo, f, attrs = {}) => el('button', Object.assign({ type: 'button', onclick: () => acao(f()) }, attrs), rotulo);
  let texto, cor = '', botoes = [];
  if (proprio && d.bloqueado) {
    texto = 'Bloqueado e não visível para outros computadores'; cor = 'vermelho';
    botoes = [botao('Desbloquear', () => App().Bloquear(d.id, false))];
  } else if (proprio && emUso) {
    texto = 'Em uso por ' + (d.em_uso_por_nome || 'outro PC'); cor = 'amarelo';
    botoes = [botao('Bloquear', () => App().Bloquear(d.id, true)),
      botao('Encerrar', () => App().Desconectar(no.id, d.id), { class: 'perigo' })];
  } else if (proprio) {
    texto = 'Disponível para conexão';
    botoes = [botao('Bloquear', () => App().Bloquear(d.id, true))];
  } else if (!no.online) {
    texto = 'PC offline';
  } else if (meu) {
    texto = 'Conectado a este PC'; cor = 'verde';
    botoes = [botao('Desconectar', () => App().Desconectar(no.id, d.id))];
  } else if (emUso) {
    texto = 'Em uso por ' + (d.em_uso_por_nome || 'outro PC'); cor = 'amarelo';
    botoes = [el('button', { type: 'button', disabled: true }, 'Conectar')];
  } else {
    texto = 'Disponível para conexão';
    botoes = [botao('Conectar', () => App().Conectar(no.id, d.id), { class: 'primario', disabled: !estado.conectado })];
  }
  const ids = d.vid ? 'VID ' + d.vid + ' · PID ' + d.pid : '';
  const firmware = d.firmware ? el('div', {
    class: 'firmware' + (String(d.recomendacao || '').startsWith('driver ainda') ? ' desconhecido' : ''),
    title: 'Versão informada pela própria interface ao ser usada',
  }, 'Firmware ' + semPrimeiraPalavra(d.firmware) + ' → ' + (d.recomendacao || '?')) : null;
  return el('div', { class: 'dispositivo' + (d.bloqueado ? ' bloqueado' : ''), title: d.id },
    el('div', { class: 'icone-disp', html: iconeDe(d.classe) }),
    el('div', { class: 'info' },
      el('div', { class: 'titulo' }, d.nome || 'Dispositivo sem nome'),
      el('div', { class: 'desc' }, (d.descricao || '') + (ids ? ' · ' + ids : '')),
      firmware,
      el('div', { class: 'situacao' + (cor ? ' ' + cor : '') }, texto, L > 0 ? selo(L) : null)),
    el('div', { class: 'botoes' }, botoes));
}

function no(n) {
  const proprio = n.id === estado.meu_id;
  const offline = !n.online && !proprio;
  const classes = ['no', offline ? 'offline' : 'online-borda'];
  if (fechados.has(n.id)) classes.push('fechado');
  const ponto = proprio ? el('span', { class: 'ponto proprio', title: 'este PC' })
    : n.online ? el('span', { class: 'ponto online', title: 'online' })
      : el('span', { class: 'ponto', title: 'offline' });
  let tag = null;
  if (proprio) tag = el('span', { class: 'tag' }, 'este PC');
  else if (n.papel === 'tecnico') tag = el('span', { class: 'tag', title: 'Outro PC seu, logado nesta conta' }, 'meu PC');
  else if (n.modo === 'servico') tag = el('span', { class: 'tag',
    title: 'Agente instalado como serviço: fica disponível sempre que o PC está ligado' }, 'sempre ligado');
  const disps = n.dispositivos || [];
  const parar = (f) => (ev) => { ev.stopPropagation(); f(); };
  const contagem = offline
    ? el('span', { class: 'contagem' }, quandoOffline(n.ultimo_contato), ' ',
      el('button', { type: 'button', class: 'link', title: 'Remover este PC da lista',
        onclick: parar(() => acao(App().Esquecer(n.id))) }, 'esquecer'))
    : el('span', { class: 'contagem' }, '(' + plural(disps.length, 'dispositivo', 'dispositivos') + ')');
  let fim = null;
  if (!proprio && n.online && n.papel === 'cliente') {
    const F = n.modo === 'servico';
    fim = el('button', { type: 'button', class: 'encerrar-no',
      title: F ? 'Tirar o acesso deste cliente fixo' : 'Encerrar o atendimento deste cliente',
      onclick: parar(async () => {
        const ok = F
          ? await confirmar('Remover o acesso de "' + n.nome + '"?',
            'É um cliente fixo (sempre ligado): ele perde o acesso e só volta se reinstalar o agente com um código novo.',
            'Remover acesso')
          : await confirmar('Encerrar o atendimento de "' + n.nome + '"?',
            'Os aparelhos voltam ao Windows do cliente e o programa dele volta a pedir um código novo.',
            'Encerrar atendimento');
        if (ok) acao(App().EncerrarCliente(n.id));
      }) }, F ? 'Remover acesso' : 'Encerrar atendimento');
  }
  const cabecalho = el('div', { class: 'no-cabecalho', onclick: () => {
    if (fechados.has(n.id)) fechados.delete(n.id); else fechados.add(n.id);
    desenhar();
  } }, el('span', { class: 'seta' }, '▼'), ponto, el('span', { class: 'nome' }, n.nome), tag, contagem, fim);
  const vazio = proprio ? 'Nenhum dispositivo USB encontrado neste PC.'
    : n.online ? 'Nenhum dispositivo compartilhado.' : 'PC offline.';
  const corpo = el('div', { class: 'dispositivos' },
    disps.length ? disps.map((d) => dispositivo(n, d, proprio)) : el('div', { class: 'vazio' }, vazio));
  return el('section', { class: classes.join(' ') }, cabecalho, corpo);
}

function telaTecnico() {
  const N = estado.nos || [];
  const visiveis = ocultarOffline ? N.filter((n) => n.online || n.id === estado.meu_id) : N;
  const T = N.reduce((t, n) => t + (n.dispositivos || []).length, 0);
  const faixa = el('header', { class: 'faixa' },
    el('div', {}, marca(), el('div', { class: 'resumo' },
      'Todos os dispositivos · ' + plural(N.length, 'nó', 'nós') + ', ' + plural(T, 'dispositivo', 'dispositivos'))),
    el('span', { class: 'espaco' }),
    el('button', { type: 'button', class: 'icone', title: 'Minha conta', html: ICONES.pessoa, onclick: () => abrirConta() }));
  const c = estado.conta;
  const faixaCodigo = c ? el('div', { class: 'faixa-codigo' }, 'Código para clientes:',
    el('button', { type: 'button', class: 'codigo', title: 'Clique para copiar', onclick: () => copiar(c.codigo_cliente) },
      c.codigo_cliente || ''),
    el('span', { class: 'espaco' }),
    el('span', { class: 'email', title: 'Conta atual' }, c.email || '')) : null;
  const principal = el('main', {}, visiveis.length ? visiveis.map(no) : el('p', { class: 'nota' }, 'Nenhum PC para mostrar.'));
  const O = N.filter((n) => !n.online && n.id !== estado.meu_id).length;
  const rodape = el('footer', { class: 'rodape' },
    O ? el('button', { type: 'button', class: 'link', onclick: () => { ocultarOffline = !ocultarOffline; desenhar(); } },
      ocultarOffline ? 'Mostrar nós offline (' + O + ')' : 'Ocultar nós offline') : el('span'),
    'Uso no Brasil · servidor em SP');
  return [faixa, faixaCodigo, barraConexao(), principal, rodape];
}

async function abrirConta() {
  const A = estado.conta || {};
  const nome = await App().NomeDoPC();
  const campoNome = el('input', { type: 'text', value: nome, maxlength: '60' });
  const erro = el('p', { class: 'erro-form' });
  const gerar = el('button', { type: 'button' }, 'Gerar novo');
  gerar.addEventListener('click', async () => {
    const ok = await confirmar('Gerar código novo?',
      'O código atual para de funcionar e os clientes conectados com ele saem. Clientes com o agente “sempre ligado” vão precisar do código novo.',
      'Gerar novo');
    if (!ok) return;
    let r = '';
    try { r = await ocupado(gerar, () => App().NovoCodigo()); } catch (e) { r = String(e.message || e); }
    if (r) { erro.textContent = r; return; }
    fecharDialogo();
    avisar('Código novo gerado');
  });
  const salvar = el('button', { type: 'button', class: 'primario' }, 'Salvar');
  salvar.addEventListener('click', async () => {
    if (aparar(campoNome.value) !== nome) {
      let r = '';
      try { r = await App().RenomearPC(campoNome.value); } catch (e) { r = String(e.message || e); }
      if (r) { erro.textContent = r; return; }
    }
    fecharDialogo();
  });
  abrirDialogo(
    el('h2', {}, 'Minha conta'),
    el('div', { class: 'dado' }, 'Conta ', el('b', {}, A.email || '—')),
    el('div', { class: 'bloco-codigo' },
      el('div', { class: 'rotulo' }, 'Código de atendimento'),
      el('div', { class: 'codigo-grande' }, A.codigo_cliente || '—'),
      el('div', { class: 'linha-botoes' },
        el('button', { type: 'button', class: 'primario', onclick: () => copiar(A.codigo_cliente || '') }, 'Copiar'), gerar),
      el('p', { class: 'nota' }, 'Passe este código para o cliente digitar no programa de atendimento.')),
    el('label', {}, 'Nome deste PC', campoNome),
    erro,
    el('div', { class: 'acoes-form' },
      el('button', { type: 'button', class: 'perigo', onclick: () => { fecharDialogo(); App().Sair(); } }, 'Sair da conta'),
      el('span', { class: 'espaco' }),
      el('button', { type: 'button', onclick: fecharDialogo }, 'Fechar'),
      salvar));
}

// ---------------------------------------------------------------- cliente
const NOTA_CLIENTE = 'Mouse e teclado ficam bloqueados. Ao fechar este programa, tudo volta ao normal.';

async function telaCodigo() {
  const M = await App().NomeDoPC().catch(() => '');
  const codigo = el('input', { type: 'text', class: 'campo-codigo', placeholder: 'XXXX-XXXX', maxlength: '12',
    autocomplete: 'off', required: true });
  const nome = el('input', { type: 'text', value: M, maxlength: '60', required: true });
  const erro = el('p', { class: 'erro-form' }, estado.precisa_credencial && estado.erro ? estado.erro : '');
  erroFormulario = erro;
  const enviar = el('button', { type: 'submit', class: 'primario largo' }, 'Conectar ao técnico');
  const form = el('form', { class: 'cartao-login' },
    el('div', { class: 'logo', html: ICONES.logo }),
    marca(),
    el('p', { class: 'subtitulo' }, 'Atendimento remoto'),
    el('label', {}, 'Código de atendimento (o técnico passa para você)', codigo),
    el('label', {}, 'Nome deste computador', nome),
    erro,
    enviar,
    el('p', { class: 'nota' }, NOTA_CLIENTE));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    erro.textContent = '';
    let r = '';
    try {
      r = await ocupado(enviar, async () => {
        if (aparar(nome.value) !== M) {
          const x = await App().RenomearPC(nome.value);
          if (x) return x;
        }
        return App().DefinirCodigo(codigo.value);
      });
    } catch (e) { r = String(e.message || e); }
    if (r) erro.textContent = r;
  });
  return [[el('main', { class: 'centro' }, form)], codigo];
}

function telaCliente() {
  const E = (estado.nos || []).find((n) => n.id === estado.meu_id) || { id: estado.meu_id, dispositivos: [] };
  const D = E.dispositivos || [];
  const U = D.filter((d) => d.em_uso_por);
  let classe = '', grande, pequeno;
  if (!estado.conectado) {
    grande = 'Conectando…';
    pequeno = estado.erro ? 'Sem conexão: ' + estado.erro + '. Tentando de novo…' : 'Aguarde um instante.';
  } else if (U.length) {
    classe = 'proprio';
    grande = 'Técnico conectado: ' + (U[0].em_uso_por_nome || '');
    const L = latenciaDe(estado.meu_id, U[0].id);
    pequeno = ['Usando: ' + U.map((d) => d.nome).join(', '), ...(L > 0 ? [' · ', relogio(), L + ' ms'] : [])];
  } else {
    classe = 'online';
    grande = 'Pronto — aguardando o técnico';
    pequeno = 'Este PC aparece para o técnico como “' + (estado.meu_nome || '') + '”.';
  }
  const faixa = el('header', { class: 'faixa' },
    el('div', {}, marca(), el('div', { class: 'resumo' }, 'Atendimento remoto')),
    el('span', { class: 'espaco' }),
    el('button', { type: 'button', class: 'icone', title: 'Configurações', html: ICONES.engrenagem,
      onclick: () => abrirConfigCliente() }));
  const encerrar = el('button', { type: 'button', class: 'perigo' }, 'Encerrar atendimento');
  encerrar.addEventListener('click', async () => {
    try {
      await ocupado(encerrar, () => App().EncerrarAtendimento());
      avisar('Atendimento encerrado. Os aparelhos voltaram ao normal.');
    } catch (e) { avisar(String(e.message || e)); }
  });
  const principal = el('main', {},
    el('div', { class: 'cartao-status' }, el('span', { class: 'ponto' + (classe ? ' ' + classe : '') }),
      el('div', {}, el('div', { class: 'grande' }, grande), el('div', { class: 'pequeno' }, pequeno))),
    el('section', { class: 'no' },
      el('div', { class: 'no-cabecalho' }, el('span', { class: 'nome' }, 'Dispositivos deste PC'),
        el('span', { class: 'contagem' }, '(' + D.length + ')')),
      el('div', { class: 'dispositivos' },
        D.length ? D.map((d) => dispositivo(E, d, true)) : el('div', { class: 'vazio' }, 'Nenhum dispositivo USB encontrado.'))),
    el('div', { class: 'acoes-cliente' }, encerrar),
    el('p', { class: 'nota' }, NOTA_CLIENTE));
  return [faixa, principal];
}

async function abrirConfigCliente() {
  const M = await App().NomeDoPC();
  const nome = el('input', { type: 'text', value: M, maxlength: '60' });
  const codigo = el('input', { type: 'text', class: 'campo-codigo', placeholder: 'deixe vazio para manter', maxlength: '12' });
  const erro = el('p', { class: 'erro-form' });
  const salvar = el('button', { type: 'button', class: 'primario' }, 'Salvar');
  salvar.addEventListener('click', async () => {
    try {
      if (aparar(nome.value) !== M) {
        const r = await App().RenomearPC(nome.value);
        if (r) { erro.textContent = r; return; }
      }
      if (aparar(codigo.value)) {
        const r = await App().DefinirCodigo(codigo.value);
        if (r) { erro.textContent = r; return; }
      }
      fecharDialogo();
    } catch (e) { erro.textContent = String(e.message || e); }
  });
  abrirDialogo(
    el('h2', {}, 'Configurações'),
    el('label', {}, 'Nome deste computador', nome),
    el('label', {}, 'Trocar código de atendimento', codigo),
    erro,
    el('div', { class: 'acoes-form' },
      el('button', { type: 'button', onclick: fecharDialogo }, 'Cancelar'),
      salvar));
}

// ---------------------------------------------------------------- início
async function iniciar() {
  while (!window.kelvaraApp || !window.kelvaraJanela) await new Promise((r) => setTimeout(r, 30));
  modo = await App().Modo();
  document.title = modo === 'cliente' ? 'Kelvara - Atendimento' : 'Kelvara - Técnico';
  Janela().EventsOn('atualizacao', mostrarAtualizacao);
  mostrarAtualizacao(await App().Atualizacao());
  Janela().EventsOn('estado', receber);
  receber(await App().Estado());
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', iniciar);
else iniciar();
