#include "retomavel/fluxo.h"

#include <algorithm>
#include <cstring>
#include <future>

namespace kelvara::retomavel {

using base::ConexaoPtr;
using base::Falha;
using base::Instante;
using base::Relogio;
using base::Resultado;
using base::Status;

const base::Erro& errFluxoEncerrado() {
  static const base::Erro e = base::Erro::Sentinela("fluxo encerrado");
  return e;
}

const base::Erro& errTempoEsgotado() {
  static const base::Erro e = base::Erro::Sentinela("conexao perdida por tempo demais");
  return e;
}

namespace {
// Transporte abandonado: fecha sem esperar sair o que ainda estava a caminho.
void largar(const ConexaoPtr& t) {
  t->SetWriteDeadline(Relogio::now());
  t->Close();
}

// Relógio de parede em nanossegundos desde 1970, o valor levado no ping.
uint64_t relogioPing() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

Fluxo::Fluxo(std::chrono::nanoseconds tol, Opcoes op) : tolerancia(tol), op_(op), semDesde(Relogio::now()) {}

std::shared_ptr<Fluxo> Fluxo::Novo(std::chrono::nanoseconds tolerancia, Opcoes op) {
  std::shared_ptr<Fluxo> f(new Fluxo(tolerancia, op));
  if (op.vigia) f->tarefas.Iniciar([p = f.get()](std::stop_token st) { p->vigiarTolerancia(st); });
  return f;
}

// O estado da remontagem dos quadros de um transporte com entrega direta.
struct Fluxo::Porta {
  Porta(Fluxo* f, const ConexaoPtr& t, uint64_t g) : f(f), t(t), g(g) {}
  std::mutex mu;  // um pedaço por vez; o destrutor do fluxo espera o que estiver em curso
  Fluxo* f;       // nulo depois que o fluxo começa a sumir
  std::weak_ptr<base::Conexao> t;
  const uint64_t g;
  std::array<uint8_t, kCabecalho + 8> cab{};  // cabeçalho e, nos dados, a posição
  size_t temCab = 0;
  bool emCarga = false;
  bool dados = false;  // a carga em curso é de dados (a posição já foi lida)
  uint8_t tipo = 0;
  size_t falta = 0;  // carga que ainda falta do quadro em curso
  uint64_t pos = 0;  // posição no fluxo do próximo byte de dados do quadro em curso
  std::vector<uint8_t> carga;  // a de um quadro de controle
};

Fluxo::~Fluxo() {
  encerrar(errFluxoEncerrado(), true);
  // Nenhuma entrega toca o fluxo depois daqui: as em curso terminam antes.
  std::vector<std::shared_ptr<Porta>> ps;
  {
    std::lock_guard l(mu);
    ps.swap(portas);
  }
  for (auto& p : ps) {
    std::lock_guard l(p->mu);
    p->f = nullptr;
  }
  tarefas.Parar();
}

Resultado<Fluxo::Aperto> Fluxo::apertar(ConexaoPtr t) {
  ConexaoPtr velho;
  uint64_t g, r;
  {
    std::unique_lock l(mu);
    if (fim) {
      auto e = *fim;
      l.unlock();
      largar(t);
      return Falha(e);
    }
    // Chamado com transporte ativo: o antigo morre aqui e o fluxo passa a contar como
    // sem transporte, para a tolerância valer mesmo se este aperto falhar.
    if (transporte) {
      velho = std::move(transporte);
      transporte = nullptr;
      semDesde = Relogio::now();
    }
    g = ++geracao;
    r = totalRec;
  }
  if (velho) largar(velho);

  auto falhar = [&](base::Erro e) -> Resultado<Aperto> {
    largar(t);
    return Falha(std::move(e));
  };
  t->SetDeadline(Relogio::now() + op_.prazoAperto);
  if (auto s = escreverQuadro(*t, quadroOla, u64(r)); !s) return falhar(s.error());
  // O mesmo leitor segue para a leitura: o que ele já leu além do olá não se perde.
  Aperto a{t, std::make_shared<LeitorBuffer>(*t), g, 0, {}};
  if (auto s = lerQuadro(*a.leitor, a.q); !s) return falhar(s.error());
  if (a.q.tipo != quadroOla || a.q.carga.size() != 8) return falhar(base::Erro("aperto de mao invalido"));
  t->SetDeadline({});
  a.p = lerU64(a.q.carga);
  return a;
}

Status Fluxo::adotar(const Aperto& a, const std::function<void(bool)>& soltar) {
  const ConexaoPtr& t = a.t;
  {
    std::unique_lock l(mu);
    if (geracao != a.g || fim) {
      l.unlock();
      soltar(false);
      largar(t);
      return Falha("transporte substituido");
    }
    if (a.p < basePend || a.p > totalEnv) {
      l.unlock();
      soltar(false);
      largar(t);
      encerrar(base::Erro("fluxos dessincronizados"), false);
      return Falha("fluxos dessincronizados");
    }
    // O olá conta o que o outro lado recebeu: solta o anel até ali e o envio segue dali. A janela
    // fica no que ele confirmou ter lido.
    (void)confirmar(a.p);
    enviadoTr = a.p;
    transporte = t;
    semDesde = {};
    // Nada lido foi informado por este transporte: a primeira escrita informa, e uma confirmação
    // perdida com o antigo não deixa a janela do outro lado para trás.
    ackEnviado = 0;
    empurrado = false;
    ultimaChegada.store(base::AgoraAproximado().time_since_epoch().count(), std::memory_order_relaxed);
  }
  condEscrita.notify_all();
  soltar(true);
  acordarEscritor();
  return {};
}

Status Fluxo::Conectar(ConexaoPtr t) {
  auto a = apertar(std::move(t));
  if (!a) return Falha(a.error());
  t = a->t;
  auto leitor = a->leitor;
  uint64_t g = a->g;
  auto falhar = [&](base::Erro e) -> Status {
    largar(t);
    return Falha(std::move(e));
  };

  // As tarefas nascem antes de o fluxo adotar o transporte e só começam depois: se uma não
  // puder nascer, o erro volta e o fluxo fica como estava.
  std::promise<bool> largada;
  auto vai = largada.get_future().share();
  auto soltar = [&largada](bool v) { largada.set_value(v); };
  try {
    bool ok = tarefas.Iniciar([this, t, leitor, g, vai](std::stop_token) {
      if (vai.get()) ler(t, *leitor, g);
    });
    ok = ok && tarefas.Iniciar([this, t, g, vai](std::stop_token st) {
      if (vai.get()) escrever(t, g, st);
    });
    if (!ok) {
      soltar(false);
      return falhar(base::Erro("transporte substituido"));
    }
  } catch (const std::exception& e) {
    soltar(false);
    return falhar(base::Erro(std::string("iniciar tarefas do fluxo: ") + e.what()));
  }
  return adotar(*a, soltar);
}

Resultado<Fluxo::Aperto> Fluxo::ConectarSemTarefas(ConexaoPtr t) {
  auto a = apertar(std::move(t));
  if (!a) return a;
  if (auto s = adotar(*a, [](bool) {}); !s) return Falha(s.error());
  return a;
}

bool Fluxo::Receber(Aperto& a) { return lerUm(a.t, *a.leitor, a.g, a.q); }

bool Fluxo::EntregarSemTarefas(Aperto& a) { return entregarDireto(a.t, *a.leitor, a.g); }

Resultado<size_t> Fluxo::Read(std::span<uint8_t> buf) {
  std::lock_guard um(muRead);
  std::unique_lock l(mu);
  while (entrada.Vazio()) {
    if (fim) {
      if (fim->Eh(errFluxoEncerrado())) return Falha(base::ErrFim());
      return Falha(*fim);
    }
    lendoEsperando++;
    condLeitura.wait(l);
    lendoEsperando--;
  }
  size_t n = std::min(buf.size(), entrada.Tamanho());
  if (n < kCopiaSemTrava) {
    entrada.Copiar(0, buf.first(n));
  } else {
    // Cópia grande fora da trava: a leitora segue enchendo o fim do anel enquanto isso.
    // Só este Read descarta do começo; a memória fica segura mesmo se o anel crescer.
    auto pino = entrada.Memoria();
    auto trecho = entrada.Trecho(0, n);
    l.unlock();
    copiarDe(trecho, buf.first(n));
    l.lock();
  }
  entrada.Descartar(n);
  // A confirmação conta o lido: é a leitura que abre a janela do outro lado.
  bool cedo = consumido() - ackEnviado >= kConfirmarCedo;
  l.unlock();
  if (cedo && !enviarDaqui()) acordarEscritor();
  return n;
}

Resultado<size_t> Fluxo::Write(std::span<const uint8_t> b) {
  // Uma escrita por vez: os bytes de cada uma ficam juntos e só ela reserva no anel.
  std::lock_guard um(muWrite);
  std::array<std::span<uint8_t>, 2> destino{};
  {
    std::unique_lock l(mu);
    condEscrita.wait(l, [&] { return totalEnv - basePend <= kMarcaPendente || fim; });
    if (fim) return Falha(*fim);
    if (b.size() < kCopiaSemTrava) {
      pendente.Anexar(b);
      totalEnv += b.size();
    } else {
      destino = pendente.Reservar(b.size());
    }
  }
  if (!destino[0].empty()) {
    // Cópia grande fora da trava: o escritor do fluxo segue mandando o que já está no anel.
    copiarPara(destino, b);
    std::lock_guard l(mu);
    pendente.Comprometer(b.size());
    totalEnv += b.size();
  }
  // Fora da trava: manda daqui mesmo ou acorda o escritor.
  if (!enviarDaqui()) acordarEscritor();
  return b.size();
}

Status Fluxo::Close() {
  encerrar(errFluxoEncerrado(), true);
  return {};
}

std::optional<base::Erro> Fluxo::Encerrado() const {
  std::lock_guard l(mu);
  return fim;
}

std::chrono::nanoseconds Fluxo::Latencia() const {
  std::lock_guard l(mu);
  if (!transporte || medidaEm == Instante{} || Relogio::now() - medidaEm > op_.validadeLatencia) return {};
  return latencia;
}

Contagem Fluxo::Contadores() const {
  std::lock_guard l(mu);
  return {basePend, totalEnv, enviadoTr, totalRec, ackEnviado, static_cast<size_t>(totalEnv - basePend),
          entrada.Tamanho(), pendente.Tamanho(), geracao, transporte != nullptr, lendoEsperando};
}

bool Fluxo::confirmar(uint64_t a) {
  if (a <= basePend || a > totalEnv) return false;
  basePend = a;
  soltarPendente();
  // Uma confirmação além do que este transporte enviou: o outro lado já tem esses
  // bytes, então o envio segue dali (nunca de antes do início de `pendente`).
  enviadoTr = std::max(enviadoTr, basePend);
  return true;
}

void Fluxo::soltarPendente() {
  uint64_t ate = basePend;
  for (auto [g, desde] : lendoDesde) ate = std::min(ate, desde);
  if (ate <= baseAnel) return;
  pendente.Descartar(ate - baseAnel);
  baseAnel = ate;
}

void Fluxo::perdeuTransporte(const ConexaoPtr& t, uint64_t g) {
  largar(t);
  {
    std::lock_guard l(mu);
    if (geracao != g || transporte != t) return;
    transporte = nullptr;
    semDesde = Relogio::now();
  }
  caiu.Postar();
  // O escritor desta geração sai já, em vez de esperar o próximo tique.
  acordarEscritor();
}

void Fluxo::escritaFalhou(const ConexaoPtr& t, uint64_t g) {
  {
    std::lock_guard l(mu);
    if (geracao != g || transporte != t) return;
    escritaFalhouEm = Relogio::now();
  }
  // Fechar agora perderia um quadro que já chegou e a leitora ainda não leu (o quadroFim atrás
  // dos dados): ela segue lendo enquanto chega algo, e desiste depois de um prazo curto sem nada.
  drenando = g;
  t->SetReadDeadline(Relogio::now() + op_.prazoDreno);
}

void Fluxo::prazoDeLeitura(const ConexaoPtr& t, uint64_t g) {
  t->SetReadDeadline(base::AgoraAproximado() + op_.prazoLeitura);
  // Depois do prazo normal: se a escrita falhou entre os dois, o prazo curto fica valendo.
  if (drenando == g) t->SetReadDeadline(Relogio::now() + op_.prazoDreno);
}

// Um quadro do lote: o cabeçalho montado aqui e a carga lida direto do anel.
struct Fluxo::quadroSaida {
  std::array<uint8_t, kCabecalho + 8> cab;
  size_t tamCab;
  std::array<std::span<const uint8_t>, 2> dados;
  uint64_t inicioDados;  // posição do primeiro byte de dados (nos quadros de dados)
  uint64_t fimDados;     // posição depois dos dados deste quadro; 0 nos de controle
  uint64_t ackAntes;     // na confirmação: ackEnviado antes dela
  bool pong;
};

namespace {
// Uma escrita leva até tantos quadros e, passando do primeiro, até tantos bytes; depois de cada
// uma o escritor devolve ao anel o que já entregou.
constexpr size_t kQuadrosPorEscrita = 16;
constexpr size_t kBytesPorEscrita = 128 * 1024;
}  // namespace

void Fluxo::devolver(uint64_t g, std::optional<uint64_t> desde) {
  auto it = std::find_if(lendoDesde.begin(), lendoDesde.end(), [&](const auto& e) { return e.first == g; });
  if (it == lendoDesde.end()) return;
  if (desde)
    it->second = *desde;
  else
    lendoDesde.erase(it);
  soltarPendente();
}

std::shared_ptr<const uint8_t[]> Fluxo::montarLote(uint64_t g, std::vector<quadroSaida>& lote) {
  // Só os cabeçalhos são montados sob a trava; os dados vão do anel ao transporte.
  std::shared_ptr<const uint8_t[]> pino;
  // Além da janela o outro lado teria de guardar sem ler: o resto espera a próxima confirmação.
  const uint64_t limite = limiteEnvio();
  if (enviadoTr < limite) {
    // Segura a memória do anel enquanto escreve dela sem a trava.
    pino = pendente.Memoria();
    lendoDesde.emplace_back(g, enviadoTr);
  }
  while (enviadoTr < limite) {
    size_t off = enviadoTr - baseAnel;
    size_t n = static_cast<size_t>(std::min<uint64_t>(kDadosPorQuadro, limite - enviadoTr));
    quadroSaida& q = lote.emplace_back();
    montarCabecalho(q.cab.data(), quadroDados, 8 + n);
    auto pos = u64(enviadoTr);
    std::memcpy(q.cab.data() + kCabecalho, pos.data(), 8);
    q.tamCab = kCabecalho + 8;
    q.dados = pendente.Trecho(off, n);
    q.inicioDados = enviadoTr;
    enviadoTr += n;
    q.fimDados = enviadoTr;
  }
  auto curto = [&](uint8_t tipo, std::span<const uint8_t, 8> carga) -> quadroSaida& {
    quadroSaida& q = lote.emplace_back();
    montarCabecalho(q.cab.data(), tipo, 8);
    std::memcpy(q.cab.data() + kCabecalho, carga.data(), 8);
    q.tamCab = kCabecalho + 8;
    return q;
  };
  if (uint64_t lido = consumido(); ackEnviado < lido) {
    curto(quadroConfirma, u64(lido)).ackAntes = ackEnviado;
    ackEnviado = lido;
  }
  for (auto& p : pongs) curto(quadroPong, p).pong = true;
  pongs.clear();
  return pino;
}

Fluxo::envio Fluxo::escreverLote(const ConexaoPtr& t, uint64_t g, const std::vector<quadroSaida>& lote,
                                 bool semEsperar) {
  envio r = envio::ok;
  size_t i = 0;  // o primeiro quadro ainda não entregue ao transporte
  std::vector<std::span<const uint8_t>> partes;
  partes.reserve(3 * std::min(lote.size(), kQuadrosPorEscrita));
  while (i < lote.size()) {
    // Vários quadros numa escrita só (uma mensagem do túnel): os dados e a confirmação que vai
    // junto atravessam o caminho uma vez, não uma por quadro.
    partes.clear();
    size_t j = i, bytes = 0;
    uint64_t entregue = 0;
    for (; j < lote.size() && j - i < kQuadrosPorEscrita; j++) {
      const auto& q = lote[j];
      size_t n = q.tamCab + q.dados[0].size() + q.dados[1].size();
      if (j > i && bytes + n > kBytesPorEscrita) break;
      bytes += n;
      partes.push_back({q.cab.data(), q.tamCab});
      for (auto d : q.dados)
        if (!d.empty()) partes.push_back(d);
      if (q.fimDados) entregue = q.fimDados;
    }
    // Um prazo de segundos a cada escrita: o relógio aproximado basta e custa menos.
    t->SetWriteDeadline(base::AgoraAproximado() + op_.prazoEscrita);
    auto w = semEsperar ? t->WriteVSemEsperar(partes) : t->WriteV(partes);
    if (!w) {
      r = w.error().Eh(base::ErrOcupada()) ? envio::ocupada : envio::falhou;
      break;
    }
    i = j;
    // Lote grande: o que já foi entregue volta ao anel antes do fim do lote, para o
    // anel não crescer com bytes confirmados presos.
    if (entregue && i < lote.size()) {
      std::lock_guard l(mu);
      devolver(g, entregue);
    }
  }
  bool mais;
  {
    std::lock_guard l(mu);
    devolver(g, std::nullopt);
    if (r == envio::ocupada && geracao == g && transporte == t) {
      // O que não saiu volta a faltar, para o escritor mandar esperando o transporte.
      bool dados = false;
      for (size_t k = i; k < lote.size(); k++) {
        const auto& q = lote[k];
        if (q.fimDados && !dados) {
          enviadoTr = std::max(q.inicioDados, basePend);
          dados = true;
        } else if (!q.fimDados && !q.pong) {
          ackEnviado = std::min(ackEnviado, q.ackAntes);
        } else if (q.pong && pongs.size() < kMaxPongs) {
          std::array<uint8_t, 8> p;
          std::memcpy(p.data(), q.cab.data() + kCabecalho, 8);
          pongs.push_back(p);
        }
      }
    }
    enviando = false;
    mais = geracao != g || enviadoTr < limiteEnvio() || ackEnviado < consumido() || !pongs.empty();
  }
  // Chegou coisa enquanto o lote saía (ou sobrou): o escritor segue.
  if (mais) acordarEscritor();
  return r;
}

bool Fluxo::enviarDaqui() {
  ConexaoPtr t;
  uint64_t g;
  std::vector<quadroSaida> lote;
  std::shared_ptr<const uint8_t[]> pino;
  {
    std::lock_guard l(mu);
    if (fim || !transporte || enviando) return false;
    t = transporte;
    g = geracao;
    pino = montarLote(g, lote);
    if (lote.empty()) return true;
    enviando = true;
  }
  switch (escreverLote(t, g, lote, true)) {
    case envio::ok: return true;
    case envio::ocupada: return false;
    case envio::falhou: escritaFalhou(t, g); return true;
  }
  return false;
}

void Fluxo::escrever(const ConexaoPtr& t, uint64_t g, std::stop_token st) {
  std::vector<quadroSaida> lote;
  auto proximoTique = Relogio::now() + op_.tique;
  for (;;) {
    lote.clear();
    std::shared_ptr<const uint8_t[]> pino;
    {
      std::lock_guard l(mu);
      if (geracao != g || fim || transporte != t) {
        // Um despertar tomado por este escritor velho era do atual: repassa.
        escreveu.Postar();
        return;
      }
      // Com um Write mandando o lote dele, este espera: quem termina acorda o escritor.
      if (!enviando) {
        pino = montarLote(g, lote);
        enviando = !lote.empty();
      }
    }
    if (!lote.empty() && escreverLote(t, g, lote, false) != envio::ok) return escritaFalhou(t, g);

    // Com tráfego constante sempre há um despertar pendente: o tique vencido passa na frente
    // dele, senão nenhum ping sai e a latência some no meio de uma transferência longa.
    auto agora = Relogio::now();
    if (agora < proximoTique) {
      if (escreveu.Esperar(st, proximoTique)) continue;
      if (st.stop_requested()) return;
      agora = Relogio::now();
      if (agora < proximoTique) continue;
    }
    while (proximoTique <= agora) proximoTique += op_.tique;
    // O tique é o sinal de vida que o prazo de leitura do outro lado espera.
    uint64_t a;
    {
      std::lock_guard l(mu);
      a = ackEnviado = consumido();
    }
    t->SetWriteDeadline(agora + op_.prazoEscrita);
    // Confirmação e ping numa escrita só.
    auto c = montarQuadro(quadroConfirma, u64(a)), p = montarQuadro(quadroPing, u64(relogioPing()));
    std::span<const uint8_t> tique[2] = {c, p};
    if (!t->WriteV(tique)) return escritaFalhou(t, g);
  }
}

void Fluxo::ler(const ConexaoPtr& t, LeitorBuffer& r, uint64_t g) {
  // Sem a vigia, nada aplicaria os prazos de leitura da entrega direta.
  if (op_.vigia && entregarDireto(t, r, g)) return;
  Quadro q;
  while (lerUm(t, r, g, q)) {
  }
}

bool Fluxo::entregarDireto(const ConexaoPtr& t, LeitorBuffer& r, uint64_t g) {
  auto p = std::make_shared<Porta>(this, t, g);
  // Travada até o fim: o que o aperto já leu além do olá passa antes de qualquer entrega.
  std::lock_guard lp(p->mu);
  base::Conexao::Entrega e;
  e.dados = [p](std::span<const uint8_t> b) {
    std::lock_guard l(p->mu);
    return p->f && p->f->alimentar(*p, b);
  };
  e.fim = [p](const base::Erro&) {
    std::lock_guard l(p->mu);
    if (!p->f) return;
    if (auto t = p->t.lock()) p->f->perdeuTransporte(t, p->g);
  };
  if (!t->Entregar(std::move(e))) return false;
  {
    std::lock_guard l(mu);
    if (fim) {
      // O destrutor pode já ter soltado as portas: esta nunca chega ao fluxo.
      p->f = nullptr;
      return true;
    }
    std::erase_if(portas, [](const auto& x) { return x.use_count() == 1; });
    portas.push_back(p);
    if (geracao == g && transporte == t) empurrado = true;
  }
  if (size_t n = r.Guardados(); n && alimentar(*p, r.Espiar(n))) r.Pular(n);
  return true;
}

namespace {
size_t cargaDoCabecalho(const uint8_t* cab) {
  return (size_t{cab[1]} << 24) | (size_t{cab[2]} << 16) | (size_t{cab[3]} << 8) | cab[4];
}
}  // namespace

bool Fluxo::alimentar(Porta& p, std::span<const uint8_t> b) {
  ultimaChegada.store(base::AgoraAproximado().time_since_epoch().count(), std::memory_order_relaxed);
  auto t = p.t.lock();
  if (!t) return false;
  bool cedo = false, ping = false, seguir = true;
  for (;;) {
    if (!p.emCarga) {
      if (b.empty()) break;
      size_t quer = p.temCab < kCabecalho ? kCabecalho : kCabecalho + 8;
      size_t k = std::min(quer - p.temCab, b.size());
      std::memcpy(p.cab.data() + p.temCab, b.data(), k);
      p.temCab += k;
      b = b.subspan(k);
      if (p.temCab < quer) break;
      if (quer == kCabecalho) {
        p.tipo = p.cab[0];
        p.falta = cargaDoCabecalho(p.cab.data());
        if (p.falta > kMaiorCarga) {
          perdeuTransporte(t, p.g);
          return false;
        }
        if (p.tipo == quadroDados && p.falta >= 8) continue;  // a posição vem a seguir
        p.dados = false;
        p.carga.clear();
      } else {
        p.falta -= 8;
        p.dados = true;
        // O que pular fica para quando os bytes são guardados: até lá uma saída direta do
        // transporte anterior ainda pode contar os dela.
        p.pos = lerU64({p.cab.data() + kCabecalho, 8});
      }
      p.emCarga = true;
    }
    size_t k = std::min(p.falta, b.size());
    auto parte = b.first(k);
    b = b.subspan(k);
    p.falta -= k;
    if (p.dados) {
      if (!parte.empty() && !guardarDados(t, p.g, p.pos, parte, cedo)) return false;
      p.pos += parte.size();
    } else {
      p.carga.insert(p.carga.end(), parte.begin(), parte.end());
    }
    if (p.falta > 0) break;
    p.emCarga = false;
    p.temCab = 0;
    if (!p.dados) {
      ping = ping || p.tipo == quadroPing;
      if (!(seguir = tratarControle(p.g, p.tipo, p.carga))) break;
    }
  }
  // A confirmação antecipada e os pongs saem daqui mesmo quando o transporte aceita sem esperar.
  if (seguir && (cedo || ping) && !enviarDaqui()) acordarEscritor();
  return seguir;
}

bool Fluxo::lerUm(const ConexaoPtr& t, LeitorBuffer& r, uint64_t g, Quadro& q) {
  std::span<const uint8_t> c;
  // Com o quadro inteiro já no buffer nenhuma leitura vai ao transporte, e o prazo
  // não teria o que derrubar: poupa a chamada.
  if (!quadroGuardado(r)) prazoDeLeitura(t, g);
  size_t n = 0;
  if (!lerCabecalho(r, q.tipo, n)) {
    perdeuTransporte(t, g);
    return false;
  }
  if (q.tipo == quadroDados && n >= 8) return receberDados(t, r, g, n);
  if (!lerCarga(r, n, q, c)) {
    perdeuTransporte(t, g);
    return false;
  }
  if (!tratarControle(g, q.tipo, c)) return false;
  if (q.tipo == quadroPing) acordarEscritor();
  return true;
}

bool Fluxo::tratarControle(uint64_t g, uint8_t tipo, std::span<const uint8_t> c) {
  std::unique_lock l(mu);
  if (geracao != g) return false;
  switch (tipo) {
    case quadroConfirma:
      if (c.size() == 8) {
        uint64_t a = lerU64(c);
        // Abaixo de basePend ainda vale para a janela: depois de um olá, o lido fica atrás do recebido.
        bool abriu = a > confirmado && a <= totalEnv;
        if (abriu) confirmado = a;
        bool liberou = confirmar(a);
        bool mandar = abriu && enviadoTr < limiteEnvio();
        l.unlock();
        if (liberou) condEscrita.notify_all();
        if (mandar) acordarEscritor();
      }
      break;
    case quadroFim:
      l.unlock();
      encerrar(errFluxoEncerrado(), false);
      return false;
    case quadroPing:
      // Quem chamou acorda o escritor (ou manda o pong dali mesmo).
      if (c.size() == 8 && pongs.size() < kMaxPongs) pongs.push_back(u64(lerU64(c)));
      break;
    case quadroPong:
      if (c.size() == 8) {
        // Sem sinal: um valor maior que o relógio atual não é ida e volta.
        uint64_t enviado = lerU64(c), agora = relogioPing();
        if (enviado < agora && agora - enviado < static_cast<uint64_t>(kMaiorIdaVolta.count())) {
          latencia = std::chrono::nanoseconds(agora - enviado);
          medidaEm = Relogio::now();
        }
      }
      break;
    default:
      break;  // tipos desconhecidos, quadroDados curto demais e olá atrasado
  }
  return true;
}

size_t Fluxo::partesDados(uint64_t pos, size_t dados) const {
  // Reenvio depois de uma queda: o começo pode já estar aqui.
  uint64_t ja = pos < totalRec ? std::min<uint64_t>(dados, totalRec - pos) : 0;
  // Lacuna ou tudo repetido: a carga é lida e ignorada.
  return pos + ja == totalRec ? static_cast<size_t>(ja) : dados;
}

bool Fluxo::guardarDados(const ConexaoPtr& t, uint64_t g, uint64_t pos, std::span<const uint8_t> d,
                         bool& confirmarCedo) {
  std::array<std::span<uint8_t>, 2> destino{};
  bool reservou = false, atual = true;
  {
    std::unique_lock l(mu);
    esperandoReserva++;
    condLeitura.wait(l, [&] { return !reservada || geracao != g; });
    esperandoReserva--;
    if (geracao != g) return false;
    // Decidido só agora, depois da espera: uma saída direta do transporte anterior que voltou depois
    // do aperto já contou os bytes dela, e o reenvio deles não sai de novo.
    if (pos > totalRec) return true;  // lacuna: ignorado
    d = d.subspan(static_cast<size_t>(std::min<uint64_t>(d.size(), totalRec - pos)));
    if (d.empty()) return true;
    if (saidaDireta && lendoEsperando > 0 && entrada.Vazio()) {
      // Quem lê está parado no Read e já escreveu tudo o que leu: estes bytes podem sair antes
      // dele acordar. A reserva segura outras entregas e o Read (a entrada segue vazia) até o fim.
      reservada = true;
      l.unlock();
      size_t n = std::min(saidaDireta(d), d.size());
      l.lock();
      reservada = false;
      atual = geracao == g;
      if (atual || n > 0) {
        // O que saiu já foi recebido, mesmo que a geração tenha mudado no meio.
        totalRec += n;
        if (atual) {
          entrada.Anexar(d.subspan(n));
          totalRec += d.size() - n;
        }
        // O que saiu direto já foi lido.
        confirmarCedo = confirmarCedo || consumido() - ackEnviado >= kConfirmarCedo;
      }
      // Acordar quem lê só quando sobrou algo para ele: acordá-lo à toa custaria a troca poupada.
      bool acordar = (atual && n < d.size()) || esperandoReserva > 0;
      l.unlock();
      if (acordar) condLeitura.notify_all();
      return atual;
    }
    if (entrada.Tamanho() + d.size() > kJanela) {
      // O outro lado não respeita a janela: guardar seria crescer sem limite.
      l.unlock();
      perdeuTransporte(t, g);
      return false;
    }
    if (d.size() < kCopiaSemTrava) {
      entrada.Anexar(d);
      totalRec += d.size();
    } else {
      // Cópia grande fora da trava, como na tarefa de leitura.
      destino = entrada.Reservar(d.size());
      reservada = reservou = true;
    }
  }
  if (reservou) {
    copiarPara(destino, d);
    std::lock_guard l(mu);
    reservada = false;
    atual = geracao == g;
    if (atual) {
      entrada.Comprometer(d.size());
      totalRec += d.size();
    }
  }
  condLeitura.notify_all();
  return atual;
}

// Um quadroDados de n bytes de carga, já lido o cabeçalho. A parte nova vai do transporte
// direto ao espaço livre de `entrada`, sem a trava; devolve false quando a tarefa acaba.
bool Fluxo::receberDados(const ConexaoPtr& t, LeitorBuffer& r, uint64_t g, size_t n) {
  uint8_t p[8];
  if (!r.LerExato(p)) {
    perdeuTransporte(t, g);
    return false;
  }
  uint64_t pos = lerU64(p);
  size_t dados = n - 8, pular = dados, guardar = 0;
  std::array<std::span<uint8_t>, 2> destino{};
  {
    std::unique_lock l(mu);
    // A leitora de um transporte anterior pode ainda estar enchendo a reserva; ela sai
    // logo, porque o transporte dela já foi fechado.
    esperandoReserva++;
    condLeitura.wait(l, [&] { return !reservada || geracao != g; });
    esperandoReserva--;
    if (geracao != g) return false;
    pular = partesDados(pos, dados);
    if (pular < dados) {
      guardar = dados - pular;
      if (entrada.Tamanho() + guardar > kJanela) {
        // O outro lado não respeita a janela: guardar seria crescer sem limite.
        l.unlock();
        perdeuTransporte(t, g);
        return false;
      }
      destino = entrada.Reservar(guardar);
      reservada = true;
    }
  }
  auto s = r.Descartar(pular);
  if (s && guardar) {
    std::span<uint8_t> partes[2] = {destino[0], destino[1]};
    s = r.LerPartes(partes);
  }
  bool atual;
  {
    std::lock_guard l(mu);
    if (guardar) reservada = false;
    atual = s && geracao == g;
    if (atual && guardar) {
      entrada.Comprometer(guardar);
      totalRec += guardar;
    }
  }
  // Fora da trava: quem acorda não precisa esperar por ela.
  if (guardar) condLeitura.notify_all();
  if (!s) perdeuTransporte(t, g);
  return atual;
}

void Fluxo::vigiarTolerancia(std::stop_token st) {
  auto proximo = Relogio::now() + op_.periodoVigia;
  for (;;) {
    // O valor de Dormir não distingue o cancelamento: olha o token.
    base::Dormir(st, proximo - Relogio::now());
    if (st.stop_requested()) return;
    proximo += op_.periodoVigia;
    ConexaoPtr mudo;
    uint64_t gm = 0;
    {
      std::lock_guard l(mu);
      if (fim) return;
      if (transporte && empurrado) {
        // Entrega direta: nenhuma leitura bloqueada tem prazo, a vigia aplica os dois.
        Instante ultima{Relogio::duration(ultimaChegada.load(std::memory_order_relaxed))};
        Instante limite = drenando == geracao ? std::max(ultima, escritaFalhouEm) + op_.prazoDreno
                                              : ultima + op_.prazoLeitura;
        if (base::AgoraAproximado() > limite) {
          mudo = transporte;
          gm = geracao;
        }
      }
      if (!mudo && (transporte || semDesde == Instante{} || Relogio::now() - semDesde <= tolerancia)) continue;
    }
    if (mudo) {
      perdeuTransporte(mudo, gm);
      continue;
    }
    encerrar(errTempoEsgotado(), false);
    return;
  }
}

void Fluxo::encerrar(const base::Erro& e, bool mandarFim) {
  ConexaoPtr velho;
  {
    std::lock_guard l(mu);
    if (fim) return;
    fim = e;
    velho = std::move(transporte);
    transporte = nullptr;
    ++geracao;
  }
  condLeitura.notify_all();
  condEscrita.notify_all();
  if (velho) {
    if (mandarFim) {
      // O fechamento espera, até o mesmo prazo, o quadroFim sair atrás do que já estava a caminho.
      velho->SetWriteDeadline(Relogio::now() + op_.prazoFim);
      (void)escreverQuadro(*velho, quadroFim, {});
      velho->Close();
    } else {
      largar(velho);
    }
  }
  caiu.Postar();
  acordarEscritor();
}

}  // namespace kelvara::retomavel
