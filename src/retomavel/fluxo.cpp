#include "retomavel/fluxo.h"

#include <algorithm>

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
  f->tarefas.Iniciar([p = f.get()](std::stop_token st) { p->vigiarTolerancia(st); });
  return f;
}

Fluxo::~Fluxo() {
  encerrar(errFluxoEncerrado(), true);
  tarefas.Parar();
}

Status Fluxo::Conectar(ConexaoPtr t) {
  ConexaoPtr velho;
  uint64_t g, r;
  {
    std::unique_lock l(mu);
    if (fim) {
      auto e = *fim;
      l.unlock();
      t->Close();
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
  if (velho) velho->Close();

  auto falhar = [&](base::Erro e) -> Status {
    t->Close();
    return Falha(std::move(e));
  };
  t->SetDeadline(Relogio::now() + op_.prazoAperto);
  if (auto s = escreverQuadro(*t, quadroOla, u64(r)); !s) return falhar(s.error());
  // O mesmo leitor segue para a tarefa de leitura: o que ele já leu além do olá não se perde.
  auto leitor = std::make_shared<LeitorBuffer>(*t);
  Quadro q;
  if (auto s = lerQuadro(*leitor, q); !s) return falhar(s.error());
  if (q.tipo != quadroOla || q.carga.size() != 8) return falhar(base::Erro("aperto de mao invalido"));
  t->SetDeadline({});
  uint64_t p = lerU64(q.carga);

  {
    std::unique_lock l(mu);
    if (geracao != g || fim) {
      l.unlock();
      return falhar(base::Erro("transporte substituido"));
    }
    if (p < basePend || p > totalEnv) {
      l.unlock();
      t->Close();
      encerrar(base::Erro("fluxos dessincronizados"), false);
      return Falha("fluxos dessincronizados");
    }
    confirmar(p);
    enviadoTr = p;
    transporte = t;
    semDesde = {};
    ackEnviado = totalRec;
  }
  tarefas.Iniciar([this, t, leitor, g](std::stop_token) { ler(t, *leitor, g); });
  tarefas.Iniciar([this, t, g](std::stop_token st) { escrever(t, g, st); });
  acordarEscritor();
  return {};
}

Resultado<size_t> Fluxo::Read(std::span<uint8_t> buf) {
  std::unique_lock l(mu);
  while (entrada.Vazio()) {
    if (fim) {
      if (fim->Eh(errFluxoEncerrado())) return Falha(base::ErrFim());
      return Falha(*fim);
    }
    cond.wait(l);
  }
  size_t n = std::min(buf.size(), entrada.Tamanho());
  entrada.Copiar(0, buf.first(n));
  entrada.Descartar(n);
  return n;
}

Resultado<size_t> Fluxo::Write(std::span<const uint8_t> b) {
  {
    std::unique_lock l(mu);
    cond.wait(l, [&] { return pendente.Tamanho() <= kMarcaPendente || fim; });
    if (fim) return Falha(*fim);
    pendente.Anexar(b);
    totalEnv += b.size();
  }
  // Acordado fora da trava, para o escritor não acordar só para esperar por ela.
  acordarEscritor();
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
  return {basePend, totalEnv, enviadoTr, totalRec, ackEnviado, pendente.Tamanho(), entrada.Tamanho(), geracao,
          transporte != nullptr};
}

void Fluxo::confirmar(uint64_t a) {
  if (a <= basePend || a > totalEnv) return;
  pendente.Descartar(a - basePend);
  basePend = a;
  // Uma confirmação além do que este transporte enviou: o outro lado já tem esses
  // bytes, então o envio segue dali (nunca de antes do início de `pendente`).
  enviadoTr = std::max(enviadoTr, basePend);
  cond.notify_all();
}

void Fluxo::perdeuTransporte(const ConexaoPtr& t, uint64_t g) {
  t->Close();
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

void Fluxo::escrever(const ConexaoPtr& t, uint64_t g, std::stop_token st) {
  BufferBytes lote;
  {
    std::lock_guard l(mu);
    lote = std::move(loteLivre);
  }
  transmitir(t, g, st, lote);
  lote.Limpar();
  std::lock_guard l(mu);
  if (lote.Capacidade() > loteLivre.Capacidade()) loteLivre = std::move(lote);
}

void Fluxo::transmitir(const ConexaoPtr& t, uint64_t g, std::stop_token st, BufferBytes& lote) {
  std::vector<size_t> fronteiras;
  auto proximoTique = Relogio::now() + op_.tique;
  auto escreverUm = [&](std::span<const uint8_t> q) {
    t->SetWriteDeadline(Relogio::now() + op_.prazoEscrita);
    return t->Write(q).has_value();
  };
  for (;;) {
    lote.Limpar();
    fronteiras.clear();
    {
      std::lock_guard l(mu);
      if (geracao != g || fim || transporte != t) {
        // Um despertar tomado por este escritor velho era do atual: repassa.
        escreveu.Postar();
        return;
      }
      // Um pedido de memória por lote, não um por quadro.
      uint64_t falta = totalEnv - enviadoTr;
      uint64_t quadros = (falta + kDadosPorQuadro - 1) / kDadosPorQuadro + 1 + pongs.size();
      lote.Reservar(falta + quadros * (kCabecalho + 8));
      while (enviadoTr < totalEnv) {
        size_t off = enviadoTr - basePend;
        size_t n = std::min(kDadosPorQuadro, pendente.Tamanho() - off);
        auto [p1, p2] = pendente.Trecho(off, n);
        anexarQuadro(lote, quadroDados, {u64(enviadoTr), p1, p2});
        fronteiras.push_back(lote.Tamanho());
        enviadoTr += n;
      }
      if (ackEnviado < totalRec) {
        anexarQuadro(lote, quadroConfirma, {u64(totalRec)});
        fronteiras.push_back(lote.Tamanho());
        ackEnviado = totalRec;
      }
      for (auto& p : pongs) {
        anexarQuadro(lote, quadroPong, {p});
        fronteiras.push_back(lote.Tamanho());
      }
      pongs.clear();
    }
    size_t ini = 0;
    for (size_t f : fronteiras) {
      if (!escreverUm(lote.Dados().subspan(ini, f - ini))) return perdeuTransporte(t, g);
      ini = f;
    }

    if (escreveu.Esperar(st, proximoTique)) continue;
    if (st.stop_requested()) return;
    auto agora = Relogio::now();
    while (proximoTique <= agora) proximoTique += op_.tique;
    // O tique é o sinal de vida que o prazo de leitura do outro lado espera.
    uint64_t a;
    {
      std::lock_guard l(mu);
      ackEnviado = totalRec;
      a = totalRec;
    }
    t->SetWriteDeadline(agora + op_.prazoEscrita);
    if (!t->Write(montarQuadro(quadroConfirma, u64(a))) ||
        !t->Write(montarQuadro(quadroPing, u64(relogioPing())))) {
      return perdeuTransporte(t, g);
    }
  }
}

void Fluxo::ler(const ConexaoPtr& t, LeitorBuffer& r, uint64_t g) {
  Quadro q;
  std::span<const uint8_t> c;
  for (;;) {
    // Com o quadro inteiro já no buffer nenhuma leitura vai ao transporte, e o prazo
    // não teria o que derrubar: poupa a chamada.
    if (!quadroGuardado(r)) t->SetReadDeadline(Relogio::now() + op_.prazoLeitura);
    if (!lerQuadro(r, q, c)) return perdeuTransporte(t, g);
    std::unique_lock l(mu);
    if (geracao != g) return;
    switch (q.tipo) {
      case quadroDados: {
        if (c.size() < 8) break;
        uint64_t pos = lerU64(c);
        auto dados = c.subspan(8);
        // Reenvio depois de uma queda: o começo pode já estar aqui.
        if (pos < totalRec) {
          uint64_t ja = totalRec - pos;
          if (ja >= dados.size()) {
            dados = {};
          } else {
            dados = dados.subspan(ja);
            pos = totalRec;
          }
        }
        if (pos != totalRec || dados.empty()) break;
        entrada.Anexar(dados);
        totalRec += dados.size();
        cond.notify_all();
        if (totalRec - ackEnviado >= kConfirmarCedo) acordarEscritor();
        break;
      }
      case quadroConfirma:
        if (c.size() == 8) confirmar(lerU64(c));
        break;
      case quadroFim:
        l.unlock();
        encerrar(errFluxoEncerrado(), false);
        return;
      case quadroPing:
        if (c.size() == 8 && pongs.size() < kMaxPongs) {
          pongs.push_back(u64(lerU64(c)));
          acordarEscritor();
        }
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
        break;  // tipos desconhecidos e olá atrasado
    }
  }
}

void Fluxo::vigiarTolerancia(std::stop_token st) {
  auto proximo = Relogio::now() + op_.periodoVigia;
  for (;;) {
    // O valor de Dormir não distingue o cancelamento: olha o token.
    base::Dormir(st, proximo - Relogio::now());
    if (st.stop_requested()) return;
    proximo += op_.periodoVigia;
    {
      std::lock_guard l(mu);
      if (fim) return;
      if (transporte || semDesde == Instante{} || Relogio::now() - semDesde <= tolerancia) continue;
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
    cond.notify_all();
  }
  if (velho) {
    if (mandarFim) {
      velho->SetWriteDeadline(Relogio::now() + op_.prazoFim);
      (void)escreverQuadro(*velho, quadroFim, {});
    }
    velho->Close();
  }
  caiu.Postar();
  acordarEscritor();
}

}  // namespace kelvara::retomavel
