// Ponte entre a página e o programa, igual em qualquer casca: window.kelvaraApp (cada método do
// programa, assíncrono) e window.kelvaraJanela (EventsOn e ClipboardSetText).
// Na janela GTK as mensagens vão pelo manipulador do WebKit; no navegador, por um WebSocket.
'use strict';
(function () {
  const METODOS = ['Modo', 'Estado', 'Atualizacao', 'AtualizarAgora', 'ServidorAtual', 'Entrar', 'CriarConta',
    'Sair', 'NovoCodigo', 'Conectar', 'Desconectar', 'Bloquear', 'Esquecer', 'EncerrarCliente', 'NomeDoPC',
    'RenomearPC', 'DefinirCodigo', 'EncerrarAtendimento'];
  const pendentes = new Map();
  const ouvintes = new Map();
  let proximo = 1;
  let enviar = null;
  let tituloPrograma = '';

  // Uma mensagem do programa: resposta a um pedido, evento, título ou pedido de foco.
  function receber(m) {
    if (m.id !== undefined) {
      const p = pendentes.get(m.id);
      if (!p) return;
      pendentes.delete(m.id);
      if (m.erro !== undefined) p.rejeitar(new Error(m.erro));
      else p.resolver(m.resultado);
      // O título do programa vale sobre o da página (que o põe logo depois de saber o modo).
      if (p.metodo === 'Modo' && tituloPrograma) setTimeout(() => { document.title = tituloPrograma; }, 0);
    } else if (m.evento !== undefined) {
      for (const f of ouvintes.get(m.evento) || []) {
        try { f(m.dados); } catch (e) { console.error(e); }
      }
    } else if (m.titulo !== undefined) {
      tituloPrograma = m.titulo;
      document.title = m.titulo;
    } else if (m.focar) {
      window.focus();
    }
  }

  function chamar(metodo, args) {
    return new Promise((resolver, rejeitar) => {
      const id = proximo++;
      pendentes.set(id, { resolver, rejeitar, metodo });
      try {
        enviar(JSON.stringify({ id, metodo, args }));
      } catch (e) {
        pendentes.delete(id);
        rejeitar(new Error('sem conexão com o programa'));
      }
    });
  }

  async function copiarNoNavegador(texto) {
    try {
      await navigator.clipboard.writeText(texto);
      return true;
    } catch (e) {
      // Sem a API (ou sem permissão): o comando antigo de cópia, por um campo temporário.
      const t = document.createElement('textarea');
      t.value = texto;
      document.body.appendChild(t);
      t.select();
      let ok = false;
      try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
      t.remove();
      return ok;
    }
  }

  function pronto(copiar) {
    const app = {};
    for (const m of METODOS) app[m] = (...args) => chamar(m, args);
    window.kelvaraApp = Object.freeze(app);
    window.kelvaraJanela = Object.freeze({
      EventsOn(nome, f) {
        if (!ouvintes.has(nome)) ouvintes.set(nome, []);
        ouvintes.get(nome).push(f);
      },
      ClipboardSetText: copiar,
    });
  }

  const gtk = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvara;
  if (gtk) {
    enviar = (texto) => gtk.postMessage(texto);
    Object.defineProperty(window, '__kelvara', { value: Object.freeze({ receber }) });
    pronto((texto) => chamar('__copiar', [texto]).then((r) => r === true, () => false));
    return;
  }

  const url = location.href.replace(/^http/, 'ws').replace(/[?#].*$/, '').replace(/[^/]*$/, '') + 'ponte';
  const ws = new WebSocket(url);
  ws.onmessage = (ev) => {
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    receber(m);
  };
  ws.onopen = () => {
    enviar = (texto) => {
      if (ws.readyState !== WebSocket.OPEN) throw new Error('fechada');
      ws.send(texto);
    };
    pronto(copiarNoNavegador);
  };
  ws.onclose = () => {
    for (const p of pendentes.values()) p.rejeitar(new Error('sem conexão com o programa'));
    pendentes.clear();
    // O programa fechou (numa recarga a página some antes disto): a janela diz isso em vez de
    // mostrar uma tela que não responde mais.
    setTimeout(() => {
      const aviso = document.createElement('div');
      aviso.id = 'programa-fechado';
      aviso.textContent = 'O Kelvara foi fechado. Esta janela pode ser fechada.';
      document.body.replaceChildren(aviso);
    }, 300);
  };
})();
