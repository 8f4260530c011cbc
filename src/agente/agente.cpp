/*
 * Keeps this machine connected to the server and turns the server's messages into USB session
 * work. Executar runs one sessao per connection, calls aoDesconectar after each and waits before
 * the next. Incoming messages go through tratar; outgoing ones go through mandar into a bounded
 * Fila that a writer thread empties. `mu` guards the state shown to the interface, the current
 * queue, the local device list and the grace countdown, while cfg_->mu guards the stored settings.
 * Login, logout and code changes edit the settings and then call Reconectar, so the next
 * connection uses them.
 */
#include "agente/agente.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "agente/clientehttp.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/texto.h"
#include "protocolo/json.h"
#include "usbenum/regras.h"
#include "usbenum/usbenum.h"

namespace kelvara::agente {

using base::Falha;
using base::Status;
using protocolo::Mensagem;

namespace {
const char* kSemConexao = "sem conexão com o servidor";
const char* kPerdida = "conexão com o servidor perdida";
constexpr size_t kCapacidadeFila = 16;
// 8 << 20 is 8,388,608 bytes, the read limit put on the control connection.
constexpr size_t kMaiorMensagem = 8 << 20;
}  // namespace

// Credential failures are recognised by this sentinel and not by their text, which may be empty.
// Executar tests for it to decide between retrying on a timer and waiting for the user.
const base::Erro& ErrCredencialBase() {
  static const base::Erro e = base::Erro::Sentinela("");
  return e;
}
base::Erro errCredencial(std::string texto) { return ErrCredencialBase().ComTexto(std::move(texto)); }

std::string CodificarEstado(const Estado& e) {
  protocolo::Json j = protocolo::Json::object();
  j["conectado"] = e.Conectado;
  j["erro"] = e.Erro;
  j["precisa_credencial"] = e.PrecisaCredencial;
  j["conta"] = e.Conta ? protocolo::ParaJson(*e.Conta) : protocolo::Json(nullptr);
  j["aviso"] = e.Aviso;
  j["aviso_num"] = e.AvisoNum;
  j["meu_id"] = e.MeuID;
  j["meu_nome"] = e.MeuNome;
  j["papel"] = e.Papel;
  j["servidor"] = e.Servidor;
  j["nos"] = protocolo::ListaParaJson(e.Nos);
  // An empty map is written as null, not as {}, so a reader has to accept both null and an object
  // here.
  if (e.Latencias.empty()) {
    j["latencias"] = nullptr;
  } else {
    j["latencias"] = protocolo::Json::object();
    for (const auto& [k, v] : e.Latencias) j["latencias"][k] = v;
  }
  return protocolo::Compacto(j);
}

// ------------------------------------------------------------ sessões USB ausentes

void SemSessoesUSB::comecarCompartilhamento(const std::string& sessao, const std::string& dispositivo) {
  // The request is logged and dropped; nothing goes back to the server from here.
  base::Logf("compartilhamento de {} (sessao {}) indisponivel neste build", dispositivo, sessao);
}
void SemSessoesUSB::pararCompartilhamento(const std::string&) {}
void SemSessoesUSB::atenderTunel(const std::string& sessao, int64_t canal) {
  base::Logf("tunel {} da sessao {} ignorado: sem sessoes USB neste build", canal, sessao);
}
void SemSessoesUSB::comecarUso(const std::string& sessao, const std::string& no, const std::string& dispositivo) {
  base::Logf("uso de {} de {} (sessao {}) indisponivel neste build", dispositivo, no, sessao);
}
void SemSessoesUSB::pararUso(const std::string&) {}

// ------------------------------------------------------------ fila de envio

bool Agente::Fila::Por(Mensagem m) {
  {
    std::lock_guard l(mu_);
    // A full or closed queue refuses the message instead of blocking, because mandar calls this
    // while holding the agent's mu.
    if (fechada_ || q_.size() >= kCapacidadeFila) return false;
    q_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

void Agente::Fila::Fechar() {
  {
    std::lock_guard l(mu_);
    // Closing does not discard what is queued: Tirar keeps handing out messages until the queue is
    // empty.
    fechada_ = true;
  }
  cv_.notify_all();
}

std::optional<Mensagem> Agente::Fila::Tirar(std::stop_token st) {
  std::unique_lock l(mu_);
  // The wait is false when a stop was requested with the queue empty and open. A message already
  // queued is still returned after a stop.
  if (!cv_.wait(l, st, [&] { return !q_.empty() || fechada_; })) return std::nullopt;
  // Here the queue is closed and drained. The writer tells this nullopt from the one above by
  // looking at its stop token.
  if (q_.empty()) return std::nullopt;
  Mensagem m = std::move(q_.front());
  q_.pop_front();
  return m;
}

// ------------------------------------------------------------ agente

Agente::Agente(std::shared_ptr<Config> cfg, std::unique_ptr<SessoesUSB> sessoes, OpcoesAgente o)
    : cfg_(std::move(cfg)), usb_(std::move(sessoes)), o_(std::move(o)) {
  // With a default in place, varrer can call listar without testing it.
  if (!o_.listar) o_.listar = [] { return usbenum::Listar(); };
  usb_->ligar(this);
}

Agente::~Agente() {
  // As sessões primeiro: as tarefas delas usam o agente, e as do agente esperam por elas.
  usb_->Fechar();
  tarefas_.Parar();
}

// A pin given in the options wins, even an empty one; otherwise the HTTP client supplies it.
std::string Agente::fixado() const { return o_.fixado ? *o_.fixado : clienteHTTP(0s).FixadoHex(); }

void Agente::Executar(std::stop_token st) {
  // A varredura e a latência param com o sinal do agente ou com o fim do próprio agente.
  for (auto f : {&Agente::varrerSempre, &Agente::medirLatencias}) {
    tarefas_.Iniciar([this, st, f](std::stop_token grupo) {
      // Declared before the two callbacks that refer to it, so they are destroyed first and cannot
      // fire on a dead stop_source.
      std::stop_source junto;
      std::stop_callback peloAgente(st, [&] { junto.request_stop(); });
      std::stop_callback peloGrupo(grupo, [&] { junto.request_stop(); });
      (this->*f)(junto.get_token());
    });
  }
  auto espera = o_.primeiraEspera;
  for (;;) {
    if (st.stop_requested()) return;
    auto inicio = base::Relogio::now();
    auto r = sessao(st);
    // Runs before the stop check, so the state is marked offline and the queue closed even when
    // the agent is ending.
    aoDesconectar(r ? std::nullopt : std::optional<base::Erro>(r.error()));
    if (st.stop_requested()) return;
    if (!r && r.error().Eh(ErrCredencialBase())) {
      // Só o usuário resolve: espera, sem temporizador, o sinal de reinício.
      if (!reiniciar.Esperar(st)) return;
      // The user has just acted, so the backoff starts again from the shortest wait.
      espera = o_.primeiraEspera;
      continue;
    }
    // A session that lasted longer than conexaoLonga resets the backoff; a shorter one carries on
    // from the last wait. The time counted includes dialling and the hello.
    auto esta = base::Relogio::now() - inicio > o_.conexaoLonga ? o_.primeiraEspera : espera;
    if (reiniciar.Esperar(st, base::Relogio::now() + esta)) {
      espera = o_.primeiraEspera;
    } else {
      if (st.stop_requested()) return;
      // Doubles up to the ceiling: with a first wait of 1 s and a maximum of 30 s, repeated
      // failures would wait 1, 2, 4, 8, 16 and then 30 s.
      espera = std::min<std::chrono::nanoseconds>(esta * 2, o_.esperaMaxima);
    }
  }
}

// Handles one connection from dialling to its loss. It returns a failure even after a connection
// that worked, and Executar reads the error's kind to choose how to wait.
Status Agente::sessao(std::stop_token st) {
  // Read afresh on each attempt, which is how a changed server or credential takes effect after
  // Reconectar.
  auto [servidor, credencial, nome] = cfg_->Atual();
  if (servidor.empty()) return Falha(errCredencial("informe o endereço do servidor"));
  if (credencial.empty()) return Falha(errCredencial(""));

  Cliente cli(0s, fixado());
  auto ws = cli.DiscarWS(servidor, o_.limiteAbertura, st);
  if (!ws) return Falha("servidor inacessível");
  auto conexao = std::make_shared<ConexaoControle>(std::move(*ws));
  ConexaoWS& c = conexao->WS();
  c.DefinirLimiteLeitura(kMaiorMensagem);
  // Até a resposta do olá, fechar o programa corta a conexão: nenhuma espera segura o fechamento.
  std::optional<std::stop_callback<std::function<void()>>> cortar;
  cortar.emplace(st, std::function<void()>([&c] { c.Abortar(); }));

  Mensagem ola{.Tipo = "ola",
               .Ola = protocolo::Ola{.ID = cfg_->ID,
                                     .Nome = nome,
                                     .Papel = cfg_->Papel,
                                     .Modo = cfg_->Modo,
                                     .Credencial = credencial,
                                     .Versao = protocolo::VersaoProtocolo}};
  if (auto s = conexao->Enviar(ola); !s) return Falha(s.error());
  // A escrita só enfileira: a falha do olá aparece aqui, com o texto dela. Um servidor que não lê
  // não segura a escrita para sempre: ela tem o mesmo prazo da resposta, e a resposta o seu, depois.
  if (auto s = c.Esvaziar(base::Relogio::now() + o_.limiteResposta); !s) {
    if (s.error().Eh(base::ErrPrazo()) || st.stop_requested()) return Falha("o servidor não respondeu");
    return Falha(s.error());
  }

  c.DefinirPrazoLeitura(base::Relogio::now() + o_.limiteResposta);
  auto resposta = conexao->Receber();
  if (!resposta) return Falha("o servidor não respondeu");
  // The deadline was for the hello's reply; left in place, it would cut a connection that is
  // merely quiet.
  c.DefinirPrazoLeitura({});
  // From here a stop must no longer abort the socket, so that the exit path below can close it
  // with a proper code.
  cortar.reset();
  if (resposta->Tipo == "erro") {
    // This code alone carries the sentinel and parks Executar until the user acts; other server
    // errors are retried with backoff.
    if (resposta->Codigo == "credencial_invalida") return Falha(errCredencial(resposta->Texto));
    return Falha(resposta->Texto);
  }

  // Each connection gets its own queue, so messages left from a lost connection are not sent on
  // the next one.
  auto fila = std::make_shared<Fila>();
  std::optional<std::vector<protocolo::Dispositivo>> copiaLocais;
  {
    std::lock_guard l(mu);
    // From here mandar accepts messages, although the writer starts further down; they wait in the
    // queue until then.
    envio = fila;
    estado.Conectado = true;
    estado.Erro.clear();
    estado.PrecisaCredencial = false;
    if (resposta->Conta) estado.Conta = resposta->Conta;
    if (graca) {
      // Reconnected in time: the countdown begun by aoDesconectar is cancelled and the USB
      // sessions go on.
      graca->request_stop();
      graca.reset();
    }
    usb_->reconciliarSessoes(resposta->Sessoes);
    if (!resposta->Token.empty()) {
      {
        // Lock order is mu first, then cfg_->mu. The other methods here release cfg_->mu before
        // taking mu; nesting them the other way round could deadlock.
        std::lock_guard lc(cfg_->mu);
        // The token takes the place of the credential sent in the hello, such as a code stored by
        // DefinirCodigo, and the next hello will use it.
        cfg_->Credencial = resposta->Token;
      }
      // Saving goes to a task so that file work does not run while mu is held.
      tarefas_.Iniciar([this](std::stop_token) {
        if (auto s = cfg_->Salvar(); !s) base::Logf("salvar configuracao: {}", s.error().Texto());
      });
    }
    copiaLocais = locais;
  }
  notificar();
  base::Logf("conectado a {} como {}", servidor, nome);
  // varrer sends the list when it changes, so a new connection has to be given the current one
  // here. Before the first scan there is none, and varrer will send it. The copy is needed because
  // mandar takes mu itself.
  if (copiaLocais) mandar(Mensagem{.Tipo = "dispositivos", .Dispositivos = *copiaLocais});

  // Sinal desta conexão: cancelado pelo do agente, pelo escritor ou na saída.
  std::stop_source sinalConexao;
  std::stop_callback doAgente(st, [&] { sinalConexao.request_stop(); });
  // Acorda a leitura pendente quando a conexão é cancelada.
  std::stop_callback acordar(sinalConexao.get_token(), [&c] { c.DefinirPrazoLeitura(base::Relogio::now()); });

  std::atomic<bool> filaFechada{false};
  // The thread uses sinalConexao and filaFechada by reference, so it must be joined before this
  // function returns.
  std::jthread escritor([conexao, fila, &sinalConexao, &filaFechada] {
    auto tk = sinalConexao.get_token();
    for (;;) {
      auto m = fila->Tirar(tk);
      if (!m) {
        // No message and no stop means the queue was closed, as Reconectar does; the exit path
        // then closes the WebSocket normally.
        filaFechada = !tk.stop_requested();
        break;
      }
      // Uma mensagem por vez até a conexão: o que espera fica na fila de 16, que descarta o resto
      // (a conexão enfileiraria centenas de KiB sem limite de mensagens).
      if (!conexao->Enviar(*m) || !conexao->WS().Esvaziar({}, tk)) break;
    }
    // Whatever ended the writer also ends the reader: the stop expires the read deadline, and
    // Receber returns.
    sinalConexao.request_stop();
  });

  for (;;) {
    auto m = conexao->Receber();
    // A message that arrives together with the cancellation is dropped, not handled.
    if (!m || sinalConexao.stop_requested()) break;
    tratar(*m);
  }
  // When the reader is the one that failed, this wakes the writer out of Tirar or Esvaziar so that
  // the join below can finish.
  sinalConexao.request_stop();
  if (st.stop_requested()) c.Fechar(1000, "encerrado");
  // Reconectar: o que foi enfileirado sai antes do fechamento, que então é normal (o fechamento
  // abrupto descartaria o que ainda estava a caminho).
  else if (filaFechada) c.Fechar(1000, "");
  c.Abortar();
  escritor.join();
  return Falha(kPerdida);
}

// Runs on the reading loop, so a slow call here delays the next message; tunnels, starting or
// stopping use, and ending the service go to tarefas_. Unknown types are ignored.
void Agente::tratar(const Mensagem& m) {
  const std::string& t = m.Tipo;
  if (t == "erro") {
    avisar(m.Texto);
  } else if (t == "conta") {
    bool trocou = false;
    std::string novo;
    {
      std::lock_guard l(mu);
      // True when there was an account and the new one has a different code. A first account, or
      // one being removed, just refreshes the interface.
      trocou = estado.Conta && m.Conta && estado.Conta->CodigoCliente != m.Conta->CodigoCliente;
      if (m.Conta) novo = m.Conta->CodigoCliente;
      estado.Conta = m.Conta;
    }
    // avisar already notifies, hence the else.
    if (trocou) avisar("Código de atendimento usado ou trocado. Novo código: " + novo);
    else notificar();
  } else if (t == "parar") {
    {
      std::lock_guard l(mu);
      // The entry is removed when the device belongs to this node; if it is another node's device,
      // this machine was using it and has nothing in the map.
      if (m.No == cfg_->ID) compartilhado.erase(m.Dispositivo);
    }
    usb_->pararCompartilhamento(m.Sessao);
    // The message does not say which side this node was on, so sharing and use are both stopped
    // with the same session id.
    tarefas_.Iniciar([this, s = m.Sessao](std::stop_token) { usb_->pararUso(s); });
    base::Logf("sessao encerrada: {}", m.Dispositivo);
    notificar();
  } else if (t == "tunel") {
    tarefas_.Iniciar([this, s = m.Sessao, c = m.Canal](std::stop_token) { usb_->atenderTunel(s, c); });
  } else if (t == "estado") {
    {
      std::lock_guard l(mu);
      // The server's list replaces the old one whole; Estado then puts the local devices back into
      // this node's own entry.
      estado.Nos = m.Nos;
    }
    notificar();
  } else if (t == "sessao") {
    tarefas_.Iniciar(
        [this, s = m.Sessao, n = m.No, d = m.Dispositivo](std::stop_token) { usb_->comecarUso(s, n, d); });
  } else if (t == "encerrar") {
    if (cfg_->Papel == protocolo::PapelCliente)
      tarefas_.Iniciar([this, x = m.Texto](std::stop_token) { encerradoPeloTecnico(x); });
  } else if (t == "compartilhar") {
    {
      std::lock_guard l(mu);
      compartilhado[m.Dispositivo] = m.Tecnico;
    }
    base::Logf("pedido para compartilhar {}", m.Dispositivo);
    usb_->comecarCompartilhamento(m.Sessao, m.Dispositivo);
    notificar();
  }
}

// True means queued, not delivered. False means there is no connection, or the queue is full or
// closed.
bool Agente::mandar(Mensagem m) {
  std::lock_guard l(mu);
  if (!envio) return false;
  return envio->Por(std::move(m));
}

void Agente::aoDesconectar(const std::optional<base::Erro>& e) {
  {
    std::lock_guard l(mu);
    // Failed attempts while offline do not restart the countdown: it runs from the first loss
    // until a reconnection or its expiry.
    if (!graca) {
      graca = std::make_shared<std::stop_source>();
      // The copy identifies this countdown, so expirarGraca can tell whether it is still the
      // current one.
      auto marca = graca;
      tarefas_.Iniciar([this, marca](std::stop_token stGrupo) {
        std::stop_callback junto(stGrupo, [marca] { marca->request_stop(); });
        if (base::Dormir(marca->get_token(), o_.graca)) expirarGraca(marca);
      });
    }
  }
  {
    std::lock_guard l(mu);
    estado.Conectado = false;
    if (e) {
      estado.Erro = e->Texto();
      estado.PrecisaCredencial = e->Eh(ErrCredencialBase());
    } else {
      estado.PrecisaCredencial = false;
    }
    if (envio) {
      envio->Fechar();
      envio.reset();
    }
    // The nodes stay listed after a loss, but offline, until the server sends a new list.
    for (auto& n : estado.Nos) n.Online = false;
  }
  notificar();
}

void Agente::expirarGraca(const std::shared_ptr<std::stop_source>& marca) {
  {
    std::lock_guard l(mu);
    // The sleep may end just as sessao cancels this countdown, or after another has begun; a stale
    // one must not stop the sessions.
    if (graca != marca) return;
    graca.reset();
    if (estado.Conectado) return;
  }
  base::Logf("sem servidor por mais de {}: encerrando as sessoes USB", base::Duracao(o_.graca));
  usb_->PararTudo();
}

// Closing the queue lets the writer send what is left and then ends the session with a normal
// close. Postar cuts short the wait in Executar, so the new settings are tried without the
// backoff.
void Agente::Reconectar() {
  {
    std::lock_guard l(mu);
    if (envio) {
      envio->Fechar();
      envio.reset();
    }
  }
  reiniciar.Postar();
}

void Agente::avisar(const std::string& texto) {
  base::Logf("aviso: {}", texto);
  {
    std::lock_guard l(mu);
    estado.Aviso = texto;
    // Counts up even when the text repeats, so two equal notices can still be told apart in the
    // state.
    estado.AvisoNum++;
  }
  notificar();
}

// With the credential empty, the next sessao fails with the credential sentinel and Executar waits
// for the user. That is why the field is cleared before Reconectar.
void Agente::esquecerCredencial() {
  usb_->PararTudo();
  {
    std::lock_guard l(cfg_->mu);
    cfg_->Credencial.clear();
  }
  cfg_->Salvar();
  Reconectar();
}

void Agente::encerradoPeloTecnico(const std::string& texto) {
  avisar(texto);
  esquecerCredencial();
}

// The order matters: the disconnections and the "encerrar" are queued while the connection is
// still up, and the pause gives the writer time to send them before the credential goes. The
// caller is blocked for pausaEncerrar.
void Agente::EncerrarAtendimento() {
  EncerrarTudo();
  mandar(Mensagem{.Tipo = "encerrar"});
  std::this_thread::sleep_for(o_.pausaEncerrar);
  esquecerCredencial();
}

// ------------------------------------------------------------ estado

agente::Estado Agente::Estado() {
  std::lock_guard l(mu);
  agente::Estado e = estado;
  auto atual = cfg_->Atual();
  e.Servidor = atual.servidor;
  e.MeuNome = atual.nome;
  e.MeuID = cfg_->ID;
  e.Papel = cfg_->Papel;
  bool achou = false;
  for (auto& n : e.Nos) {
    if (n.ID != cfg_->ID) continue;
    achou = true;
    // The pointers refer to n.Dispositivos and are valid until that list is replaced at the end of
    // this block.
    std::map<std::string, const protocolo::Dispositivo*> doServidor;
    for (const auto& d : n.Dispositivos) doServidor[d.ID] = &d;
    std::vector<protocolo::Dispositivo> meus = locais.value_or(std::vector<protocolo::Dispositivo>{});
    // mesclarUso: do servidor só vem quem usa cada dispositivo.
    for (auto& d : meus) {
      auto it = doServidor.find(d.ID);
      if (it == doServidor.end()) continue;
      d.EmUsoPor = it->second->EmUsoPor;
      d.EmUsoPorNome = it->second->EmUsoPorNome;
    }
    n.Dispositivos = std::move(meus);
    // This node's own status follows the live connection, not what the server last said.
    n.Online = e.Conectado;
  }
  // The server's list may lack this node, for instance after Entrar or Sair cleared it; the node
  // is then built from local data and put first.
  if (!achou) {
    protocolo::No eu{.ID = cfg_->ID,
                     .Nome = atual.nome,
                     .Papel = cfg_->Papel,
                     .Modo = cfg_->Modo,
                     .Online = e.Conectado,
                     .Dispositivos = locais.value_or(std::vector<protocolo::Dispositivo>{})};
    e.Nos.insert(e.Nos.begin(), std::move(eu));
  }
  return e;
}

void Agente::notificar() {
  // AoMudar só é lido sob muNotificar: quem o troca (o fim da janela) não corre com esta chamada.
  std::lock_guard l(muNotificar);
  if (!AoMudar) return;
  // Estado takes mu, so callers release it before notifying. The callback runs with muNotificar
  // held, and a slow one holds up other notifications.
  AoMudar(Estado());
}

void Agente::DefinirAoMudar(std::function<void(const agente::Estado&)> f) {
  // Once this returns, no call to the previous function is still running on another thread.
  std::lock_guard l(muNotificar);
  AoMudar = std::move(f);
}

int Agente::SessoesAtivas() {
  std::lock_guard l(mu);
  return usb_->Ativas();
}

// ------------------------------------------------------------ varredura

void Agente::varrerSempre(std::stop_token st) {
  // The first scan does not wait for the interval.
  varrer();
  while (base::Dormir(st, o_.intervaloVarredura)) varrer();
}

void Agente::varrer() {
  auto lista = o_.listar();
  if (!lista) {
    base::Logf("erro ao listar USB: {}", lista.error().Texto());
    return;
  }
  for (auto& d : *lista) {
    auto [bloqueado, existe] = cfg_->bloqueio(d.ID);
    // A choice recorded in the settings wins; the default for the device's class applies when
    // there is none.
    d.Bloqueado = existe ? bloqueado : usbenum::BloqueadoPorPadrao(d.Classe);
  }
  bool mudou = false;
  {
    std::lock_guard l(mu);
    // Um dispositivo capturado sai da lista do sistema: continua publicado enquanto compartilhado.
    auto compartilhados = usb_->Compartilhados();
    for (const auto& c : compartilhados) {
      // Without an ID it cannot be matched against the scan, so it is left out.
      if (c.ID.empty()) continue;
      bool presente = false;
      for (const auto& d : *lista) presente = presente || d.ID == c.ID;
      if (!presente) lista->push_back(c);
    }
    for (const auto& c : compartilhados) {
      if (c.Firmware.empty()) continue;
      // The firmware known to the sharing session replaces whatever the scan reported for the same
      // device.
      for (auto& d : *lista)
        if (d.ID == c.ID) d.Firmware = c.Firmware;
    }
    mudou = !iguais(*lista, locais);
    // Copied, not moved, because the message below is built from *lista after mu is released.
    if (mudou) locais = *lista;
  }
  if (!mudou) return;
  // The result can be ignored: when offline, sessao sends locais after the next hello.
  mandar(Mensagem{.Tipo = "dispositivos", .Dispositivos = *lista});
  notificar();
}

std::optional<protocolo::Dispositivo> Agente::local(const std::string& id) {
  std::lock_guard l(mu);
  if (!locais) return std::nullopt;
  for (const auto& d : *locais)
    if (d.ID == id) return d;
  return std::nullopt;
}

// ------------------------------------------------------------ latência

void Agente::medirLatencias(std::stop_token st) {
  while (base::Dormir(st, o_.intervaloLatencia)) medirUmaVez();
}

bool Agente::medirUmaVez() {
  std::string meu;
  {
    std::lock_guard l(cfg_->mu);
    meu = cfg_->ID;
  }
  auto novo = usb_->Latencias(meu);
  {
    std::lock_guard l(mu);
    // Unchanged figures cause no notification; the return value tells the caller whether anything
    // changed.
    if (novo == estado.Latencias) return false;
    estado.Latencias = std::move(novo);
  }
  notificar();
  return true;
}

void Agente::varrerForcado() {
  {
    std::lock_guard l(mu);
    // Absent differs from any list, even an empty one, so the scan that follows publishes its
    // result whether or not the devices changed.
    locais.reset();
  }
  varrer();
}

bool Agente::iguais(const std::optional<std::vector<protocolo::Dispositivo>>& a,
                    const std::optional<std::vector<protocolo::Dispositivo>>& b) {
  // Ausente vira null e vazia vira [], então as duas diferem.
  auto cod = [](const std::optional<std::vector<protocolo::Dispositivo>>& l) {
    if (!l) return std::string("null");
    protocolo::Json j = protocolo::Json::array();
    // Comparing the encoded form means order counts: the same devices listed in another order are
    // a change.
    for (const auto& d : *l) j.push_back(protocolo::ParaJson(d));
    return protocolo::Compacto(j);
  };
  return cod(a) == cod(b);
}

Status Agente::Bloquear(const std::string& dispositivo, bool bloquear) {
  if (auto s = cfg_->definirBloqueio(dispositivo, bloquear); !s) return s;
  varrerForcado();
  return {};
}

// ------------------------------------------------------------ contas e comandos

Status Agente::postar(const std::string& servidor, const std::string& caminho, const std::string& token,
                      const std::optional<protocolo::PedidoLogin>& corpo, protocolo::RespostaLogin* resposta) {
  std::string url = BaseHTTP(servidor) + caminho;
  // Without a scheme in the result, the address typed by the user could not be turned into a URL.
  if (url.find("://") == std::string::npos) return Falha("endereço do servidor inválido");
  Cabecalhos extra;
  if (!token.empty()) extra["Authorization"] = "Bearer " + token;
  Cliente cli(o_.limiteConta, fixado());
  // A request without a body is sent as the JSON text null.
  auto r = cli.Post(url, corpo ? protocolo::Codificar(*corpo) : "null", "application/json", extra);
  if (!r) {
    // These prefixes have to match the texts produced by the HTTP client; if those change, a
    // mistyped address would be reported as an unreachable server.
    if (r.error().Texto().starts_with("endereço inválido") || r.error().Texto().starts_with("porta inválida") ||
        r.error().Texto().starts_with("endereço sem servidor"))
      return Falha("endereço do servidor inválido");
    return Falha("servidor inacessível");
  }
  // With no place for an answer, as in Sair, any reply counts as success and its body is not read.
  if (!resposta) return {};
  auto lida = protocolo::DecodificarRespostaLogin(r->corpo);
  if (!lida) return Falha("resposta inválida do servidor");
  *resposta = *lida;
  if (!resposta->Erro.empty()) return Falha(resposta->Erro);
  if (resposta->Token.empty()) return Falha("o servidor não devolveu o login");
  return {};
}

Status Agente::Entrar(const std::string& servidor, const std::string& email, const std::string& senha,
                      const std::string& chave) {
  protocolo::RespostaLogin resp;
  // A registration key turns the login into the creation of an account.
  auto caminho = chave.empty() ? "/api/entrar" : "/api/cadastrar";
  if (auto s = postar(servidor, caminho, "", protocolo::PedidoLogin{email, senha, chave}, &resp); !s) return s;
  Status gravou;
  {
    std::lock_guard l(cfg_->mu);
    // Server and token change under one lock, so a reader holding it cannot pair the new server
    // with the old token.
    cfg_->Servidor = servidor;
    cfg_->Credencial = resp.Token;
    cfg_->Email = resp.Conta.Email;
    // salvar is called with cfg_->mu already held; Salvar is the one used where it is not.
    gravou = cfg_->salvar();
  }
  if (!gravou) return gravou;
  {
    std::lock_guard l(mu);
    estado.Conta = resp.Conta;
    // The listed nodes belong to the previous account.
    estado.Nos.clear();
  }
  Reconectar();
  return {};
}

void Agente::Sair() {
  // Goes first, while the connection that must carry the disconnections is still up.
  EncerrarTudo();
  std::string servidor, credencial;
  {
    std::lock_guard l(cfg_->mu);
    servidor = cfg_->Servidor;
    // Copied before being cleared, because the logout request below still needs it and runs
    // outside the lock.
    credencial = cfg_->Credencial;
    cfg_->Credencial.clear();
    cfg_->Email.clear();
    cfg_->salvar();
  }
  // The result is ignored: the local logout stands even when the server cannot be reached.
  if (!credencial.empty()) postar(servidor, "/api/sair", credencial, std::nullopt, nullptr);
  {
    std::lock_guard l(mu);
    estado.Conta.reset();
    estado.Nos.clear();
    estado.PrecisaCredencial = true;
  }
  Reconectar();
  notificar();
}

Status Agente::DefinirCodigo(const std::string& codigo) {
  std::string c = base::Maiusculas(base::Aparar(codigo));
  // The length is taken after trimming, in bytes, so surrounding blanks do not help a short code
  // pass.
  if (c.size() < 8) return Falha("digite o código de atendimento que o técnico passou");
  Status gravou;
  {
    std::lock_guard l(cfg_->mu);
    // The code shares the field used by the login token; the hello sends whichever is there, and
    // the server's reply may replace it with a token.
    cfg_->Credencial = c;
    gravou = cfg_->salvar();
  }
  if (!gravou) return gravou;
  Reconectar();
  return {};
}

namespace {
// Success means the command was queued; its effect arrives later as messages from the server. A
// full queue gives the same text as no connection.
Status enfileirado(bool ok) {
  if (!ok) return Falha(kSemConexao);
  return {};
}
}  // namespace

Status Agente::Conectar(const std::string& no, const std::string& dispositivo) {
  return enfileirado(mandar(Mensagem{.Tipo = "conectar", .No = no, .Dispositivo = dispositivo}));
}
Status Agente::Desconectar(const std::string& no, const std::string& dispositivo) {
  return enfileirado(mandar(Mensagem{.Tipo = "desconectar", .No = no, .Dispositivo = dispositivo}));
}
Status Agente::Esquecer(const std::string& no) { return enfileirado(mandar(Mensagem{.Tipo = "esquecer", .No = no})); }
Status Agente::NovoCodigo() { return enfileirado(mandar(Mensagem{.Tipo = "novo_codigo"})); }
Status Agente::EncerrarCliente(const std::string& no) {
  // Names the node to end; EncerrarAtendimento sends the same type with no node, for this machine
  // itself.
  return enfileirado(mandar(Mensagem{.Tipo = "encerrar", .No = no}));
}

void Agente::EncerrarTudo() {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu);
    // The ids are copied first because mandar takes mu for each message. The entries stay in the
    // map until the server answers with "parar".
    for (const auto& [id, tecnico] : compartilhado) ids.push_back(id);
  }
  for (const auto& id : ids) mandar(Mensagem{.Tipo = "desconectar", .No = cfg_->ID, .Dispositivo = id});
}

}  // namespace kelvara::agente
