#include "usbip/sessao.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/formato.h"
#include "base/log.h"
#include "base/sinais.h"
#include "usbip/formato.h"

namespace kelvara::usbip {

int32_t statusLinux(uint32_t s) {
  switch (s) {
    case UsbdSucesso: return 0;
    case UsbdStallPid:
    case UsbdEndpointHalted: return StEPIPE;
    case UsbdBabble:
    case UsbdCancelado: return StECONNRESET;
    case UsbdSumiu: return StESHUTDOWN;
    default: return StEPROTO;
  }
}

namespace {

constexpr size_t maxEmAndamento = 256;
constexpr uint32_t semPacotes = 0xFFFFFFFF;

// Tarefas de conclusão reaproveitadas: cada transferência ganha uma tarefa só sua enquanto
// espera o aparelho, mas criar uma thread por transferência custaria mais que a transferência.
class tarefasConclusao final : public Conclusoes {
 public:
  ~tarefasConclusao() override { Encerrar(); }

  // f começa sem esperar por nenhuma outra: sem tarefa ociosa, nasce uma nova. Devolve
  // false, sem guardar f, quando o sistema não dá mais threads.
  bool Iniciar(const PendentePtr&, std::function<void()> f) override {
    std::lock_guard l(mu_);
    fila_.push_back(std::move(f));
    if (fila_.size() <= ociosas_) {
      cv_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back([this] { trabalhar(); });
    } catch (const std::system_error&) {
      fila_.pop_back();
      return false;
    }
    return true;
  }

  // Espera as tarefas ociosas saírem; chamar só depois de toda f ter terminado.
  void Encerrar() override {
    {
      std::lock_guard l(mu_);
      fim_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void trabalhar() {
    std::unique_lock l(mu_);
    for (;;) {
      ociosas_++;
      cv_.wait(l, [&] { return !fila_.empty() || fim_; });
      ociosas_--;
      if (fila_.empty()) return;
      auto f = std::move(fila_.front());
      fila_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> fila_;
  size_t ociosas_ = 0;
  bool fim_ = false;
  std::vector<std::thread> threads_;
};

struct emAndamento {
  PendentePtr p;
  bool unlink = false;
  uint32_t seqUnlnk = 0;
};

// Os primeiros max(0, min(n, tamanho)) bytes.
std::span<const uint8_t> recortar(std::span<const uint8_t> d, int64_t n) {
  return d.first(static_cast<size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(d.size()))));
}

class sessao {
 public:
  sessao(base::Conexao& conn, Aparelho& ap, tabelaEndpoints eps, Registro* reg, const Exportado& exp, bool depurar,
         Conclusoes& tarefas)
      : conn(conn), ap(ap), eps(std::move(eps)), reg(reg), exp(exp), depurar(depurar), tarefas(tarefas) {
    vid = exp.Descritor.size() >= 10 ? le16USB(&exp.Descritor[8]) : 0;
    configuracao = exp.Configuracao.size() > 5 ? exp.Configuracao[5] : 0;
  }

  base::Status laco(Leitor& r);

 private:
  base::Status submeter(const comando& c);
  std::optional<int32_t> controleLocal(const comando& c);
  int32_t trocarConfiguracao(const comando& c, uint8_t valor);
  base::Status iniciar(const comando& c, int tipo, uint8_t ep, bool in, std::span<const uint8_t> buf, int tamanho);
  void concluir(uint32_t seq, uint8_t ep, int tipo, bool in, base::Instante inicio, const PendentePtr& p);
  void desfazer(const comando& c);
  void encerrar();

  base::Status escrever(std::span<const uint8_t> b) {
    std::lock_guard l(muEscrita);
    auto r = conn.Write(b);
    if (!r) return base::Falha(r.error());
    return {};
  }

  // Linhas da sessão: no registro e, na depuração, também no log do processo.
  bool detalhar() const { return reg != nullptr || depurar; }
  template <class... A>
  void anotar(fmt::format_string<A...> f, A&&... a) {
    if (!detalhar()) return;
    std::string msg = fmt::format(f, std::forward<A>(a)...);
    if (reg) reg->anotarLinha(msg);
    if (depurar) base::Log(msg);
  }

  base::Conexao& conn;
  Aparelho& ap;
  tabelaEndpoints eps;
  std::mutex muEscrita;
  std::mutex mu;
  std::unordered_map<uint32_t, emAndamento> pendentes;
  base::ContadorTarefas espera;
  Registro* reg;
  const Exportado& exp;
  uint16_t vid = 0;
  uint8_t configuracao = 0;  // bConfigurationValue ativo no aparelho
  bool depurar;
  Conclusoes& tarefas;
};

base::Status sessao::laco(Leitor& r) {
  base::Status res;
  for (;;) {
    auto c = lerComando(r);
    if (!c) {
      if (!c.error().Eh(base::ErrFim())) res = base::Falha(c.error());
      break;
    }
    if (c->Tipo == CmdSubmit) {
      if (auto s = submeter(*c); !s) {
        res = s;
        break;
      }
    } else if (c->Tipo == CmdUnlink) {
      desfazer(*c);
    } else {
      res = base::Falha(fmt::format("comando USB/IP desconhecido {}", c->Tipo));
      break;
    }
    tarefas.Passo();
  }
  encerrar();
  return res;
}

void sessao::encerrar() {
  {
    std::lock_guard l(mu);
    for (auto& [seq, e] : pendentes) e.p->Cancelar();
  }
  // Fora do mu: as tarefas de conclusão ainda precisam dele para terminar.
  tarefas.Drenar();
  espera.EsperarTodas();
  tarefas.Encerrar();
}

base::Status sessao::submeter(const comando& c) {
  uint8_t num = c.Endpoint & 0x0F;
  bool in = c.Direcao == 1;
  if (num != 0) {
    uint8_t ep = static_cast<uint8_t>(num | (in ? 0x80 : 0));
    auto it = eps.find(ep);
    int tipo = it == eps.end() ? 2 : it->second;
    if (tipo == 1) {
      anotar("ISO  seq={} ep={:02x} RECUSADO (isocronico nao suportado)", c.Seq, ep);
      return escrever(respostaSubmit(c.Seq, StEPROTO, 0, 0, {}));
    }
    return iniciar(c, tipo, ep, in, in ? std::span<const uint8_t>{} : std::span<const uint8_t>(c.Dados), c.Tamanho);
  }
  if (auto st = controleLocal(c)) return escrever(respostaSubmit(c.Seq, *st, 0, semPacotes, {}));
  // Tamanho já vem limitado a 0..16 MiB por lerComando.
  size_t n = std::min<size_t>(static_cast<size_t>(c.Tamanho), le16USB(&c.Setup[6]));
  std::vector<uint8_t> buf(8 + n, 0);
  std::copy(c.Setup.begin(), c.Setup.end(), buf.begin());
  if (!in) std::copy_n(c.Dados.begin(), std::min(n, c.Dados.size()), buf.begin() + 8);
  return iniciar(c, 0, 0, in, buf, static_cast<int>(8 + n));
}

std::optional<int32_t> sessao::controleLocal(const comando& c) {
  uint8_t tipoPedido = c.Setup[0], pedido = c.Setup[1];
  uint16_t wValue = le16USB(&c.Setup[2]), wIndex = le16USB(&c.Setup[4]);
  if (tipoPedido == 0x00 && pedido == 9) {
    if (wValue == configuracao) {
      // O aparelho capturado já está nessa configuração; reconfigurar derrubaria o que está em uso.
      anotar("LOCAL seq={} SET_CONFIGURATION {} (respondido ok sem enviar)", c.Seq, wValue);
      return 0;
    }
    return trocarConfiguracao(c, static_cast<uint8_t>(wValue));
  }
  if (tipoPedido == 0x01 && pedido == 11) {
    if (auto s = ap.SetAltsetting(wIndex, wValue); !s) {
      base::Logf("usbip: SetAltsetting({},{}): {}", wIndex, wValue, s.error().Texto());
      anotar("LOCAL seq={} SET_INTERFACE if={} alt={} ERRO {}", c.Seq, wIndex, wValue, s.error().Texto());
      return StEPIPE;
    }
    anotar("LOCAL seq={} SET_INTERFACE if={} alt={} ok", c.Seq, wIndex, wValue);
    return 0;
  }
  if (tipoPedido == 0x23 && pedido == 3 && wValue == 4) {
    // SET_FEATURE(PORT_RESET) à porta: o kernel do técnico pede quando o aparelho para de
    // responder. Passado como pedido comum, o aparelho não o entenderia; é um reset de verdade.
    if (auto s = ap.ResetDevice(); !s) {
      base::Logf("usbip: reset do aparelho: {}", s.error().Texto());
      anotar("LOCAL seq={} RESET da porta ERRO {}", c.Seq, s.error().Texto());
      return StEPIPE;
    }
    anotar("LOCAL seq={} RESET da porta ok", c.Seq);
    return 0;
  }
  if (tipoPedido == 0x02 && pedido == 1 && wValue == 0) {
    auto ep = static_cast<uint8_t>(wIndex & 0xFF);
    if (auto s = ap.ResetPipe(ep); !s) {
      base::Logf("usbip: ResetPipe({:02x}): {}", wIndex, s.error().Texto());
      anotar("LOCAL seq={} CLEAR_HALT ep={:02x} ERRO {}", c.Seq, ep, s.error().Texto());
      return StEPIPE;
    }
    anotar("LOCAL seq={} CLEAR_HALT ep={:02x} ok", c.Seq, ep);
    return 0;
  }
  return std::nullopt;
}

// O kernel do técnico escolheu outra configuração que a ativa: o aparelho passa a ela de verdade,
// e os tipos dos endpoints passam a ser os dela. Feito aqui, na tarefa da sessão: nenhum comando
// seguinte é lido antes de a troca terminar.
int32_t sessao::trocarConfiguracao(const comando& c, uint8_t valor) {
  const std::vector<uint8_t>* alvo = nullptr;
  for (auto& cfg : exp.Outras)
    if (cfg.size() > 5 && cfg[5] == valor) alvo = &cfg;
  if (!alvo) {
    anotar("LOCAL seq={} SET_CONFIGURATION {} RECUSADO (configuracao inexistente)", c.Seq, valor);
    return StEPIPE;
  }
  auto d = descrever(exp.BusID, exp.Velocidade, exp.Descritor, *alvo);
  if (!d) {
    anotar("LOCAL seq={} SET_CONFIGURATION {} RECUSADO ({})", c.Seq, valor, d.error().Texto());
    return StEPIPE;
  }
  std::array<uint8_t, 8> setup = c.Setup;
  auto p = ap.Enviar(0, 0, false, setup, 8);
  uint32_t st = p ? (*p)->Esperar().status : UsbdStallPid;
  if (st != UsbdSucesso) {
    anotar("LOCAL seq={} SET_CONFIGURATION {} ERRO {:08x}{}", c.Seq, valor, st, p ? "" : " " + p.error().Texto());
    return StEPIPE;
  }
  eps = std::move(d->eps);
  configuracao = valor;
  anotar("LOCAL seq={} SET_CONFIGURATION {} (aparelho reconfigurado)", c.Seq, valor);
  return 0;
}

base::Status sessao::iniciar(const comando& c, int tipo, uint8_t ep, bool in, std::span<const uint8_t> buf,
                             int tamanho) {
  auto inicio = base::Relogio::now();
  if (detalhar()) {
    std::string dados = tipo == 0 || !in ? " dados=" + hexCurto(buf, 48) : "";
    anotar("SUB  seq={} ep={:02x} tipo={} in={} tam={}{}", c.Seq, ep, tipo, in, tamanho, dados);
  }
  bool lotado, repetido;
  {
    std::lock_guard l(mu);
    lotado = pendentes.size() >= maxEmAndamento;
    repetido = pendentes.contains(c.Seq);
  }
  if (lotado) {
    base::Logf("usbip: transferencias demais em andamento (ep {:02x})", ep);
    anotar("LOTADO seq={} ep={:02x}", c.Seq, ep);
    return escrever(respostaSubmit(c.Seq, StEPROTO, 0, semPacotes, {}));
  }
  if (repetido) {
    // As transferências são achadas pelo seqnum: aceitar a repetida deixaria a primeira
    // sem dono. Recusá-la mantém a que já está no aparelho.
    anotar("REPETIDO seq={} ep={:02x} (seqnum ainda em andamento)", c.Seq, ep);
    return escrever(respostaSubmit(c.Seq, StEPROTO, 0, semPacotes, {}));
  }
  auto p = ap.Enviar(tipo, ep, in, buf, tamanho);
  if (!p) {
    base::Logf("usbip: transferencia recusada (ep {:02x}): {}", ep, p.error().Texto());
    anotar("ERRO seq={} ep={:02x} Enviar: {}", c.Seq, ep, p.error().Texto());
    // Um pedido de controle recusado (grande demais para o sistema, por exemplo) é stall: o
    // kernel do técnico toma "-ESHUTDOWN" por aparelho que sumiu e desiste dele.
    return escrever(respostaSubmit(c.Seq, tipo == 0 ? StEPIPE : StESHUTDOWN, 0, semPacotes, {}));
  }
  {
    std::lock_guard l(mu);
    pendentes[c.Seq] = emAndamento{*p};
  }
  espera.Entrar();
  auto tarefa = [this, seq = c.Seq, ep, tipo, in, inicio, pend = *p] { concluir(seq, ep, tipo, in, inicio, pend); };
  // Terminada na hora: responder daqui poupa a passagem para outra tarefa.
  if ((*p)->Concluida()) {
    tarefa();
    return {};
  }
  if (!tarefas.Iniciar(*p, tarefa)) {
    // Sem thread para esperar por ela, a transferência é cancelada e esperada aqui mesmo.
    base::Logf("usbip: sem tarefa para a transferencia (ep {:02x})", ep);
    (*p)->Cancelar();
    tarefa();
  }
  return {};
}

void sessao::concluir(uint32_t seq, uint8_t ep, int tipo, bool in, base::Instante inicio, const PendentePtr& p) {
  Conclusao fim = p->Esperar();
  bool unlink = false;
  uint32_t seqUnlnk = 0;
  {
    std::lock_guard l(mu);
    if (auto it = pendentes.find(seq); it != pendentes.end()) {
      unlink = it->second.unlink;
      seqUnlnk = it->second.seqUnlnk;
      pendentes.erase(it);
    }
  }
  int32_t st = statusLinux(fim.status);
  if (reg) reg->transferencia(ep, fim.status);
  std::span<const uint8_t> dados;
  if (in) {
    if (tipo != 0) dados = recortar(fim.dados, fim.n);
    else if (fim.dados.size() >= 8) dados = recortar(std::span<const uint8_t>(fim.dados).subspan(8), fim.n);
  }
  if (reg && in && (tipo == 2 || tipo == 3) && fim.status == 0) reg->firmware(vid, dados);
  bool cancelado = st == StECONNRESET && unlink;
  if (detalhar()) {
    auto dur = arredondar(base::Relogio::now() - inicio, std::chrono::microseconds(1));
    std::string d = in ? " dados=" + hexCurto(dados, 64) : "";
    anotar("RET  seq={} ep={:02x} n={} st={:08x} cancelado={} ({}){}", seq, ep, fim.n, fim.status, cancelado,
           base::Duracao(dur), d);
  }
  // Erros de escrita aqui não interessam: o laço vê a conexão caída na próxima leitura.
  if (cancelado) {
    (void)escrever(respostaUnlink(seqUnlnk, StECONNRESET));
  } else {
    uint32_t real = in ? static_cast<uint32_t>(dados.size()) : static_cast<uint32_t>(fim.n);
    (void)escrever(respostaSubmit(seq, st, real, semPacotes, dados));
    // Terminou antes de o cancelamento valer: o unlink ainda precisa de resposta.
    if (unlink) (void)escrever(respostaUnlink(seqUnlnk, 0));
  }
  espera.Sair();
}

void sessao::desfazer(const comando& c) {
  anotar("UNL  seq={} alvo={}", c.Seq, c.SeqAlvo);
  PendentePtr alvo;
  {
    std::lock_guard l(mu);
    if (auto it = pendentes.find(c.SeqAlvo); it != pendentes.end() && !it->second.unlink) {
      it->second.unlink = true;
      it->second.seqUnlnk = c.Seq;
      alvo = it->second.p;
    }
  }
  if (alvo) alvo->Cancelar();
  else (void)escrever(respostaUnlink(c.Seq, 0));
}

}  // namespace

base::Status ServirComRegistro(base::Conexao& conn, Aparelho& ap, Registro* reg, const Exportado& exp,
                               bool depurar) {
  tarefasConclusao tarefas;
  return ServirComRegistro(conn, ap, reg, exp, depurar, tarefas);
}

base::Status ServirComRegistro(base::Conexao& conn, Aparelho& ap, Registro* reg, const Exportado& exp, bool depurar,
                               Conclusoes& conclusoes) {
  auto d = descrever(exp.BusID, exp.Velocidade, exp.Descritor, exp.Configuracao);
  if (!d) return base::Falha(d.error());
  Leitor r(conn);
  uint8_t op[TamCabecalhoOp];
  if (auto s = r.Ler(op); !s) return s;
  uint16_t codigo = le16(op + 2);
  if (codigo == OpReqImport) {
    uint8_t bus[TamBusID];
    if (auto s = r.Ler(bus); !s) return s;
    std::string pedido(bus, bus + indiceZero(bus));
    if (pedido != exp.BusID) {
      (void)escreverOp(conn, OpRepImport, 1);
      return base::Falha(fmt::format("busid pedido {}, oferecido {}", base::Aspas(pedido), base::Aspas(exp.BusID)));
    }
    if (auto s = escreverOp(conn, OpRepImport, 0); !s) return s;
    if (auto s = d->desc.escrever(conn, false); !s) return s;
    if (reg) {
      reg->anotar("IMPORT busid={} velocidade={}", pedido, exp.Velocidade);
      reg->anotar("descritor={}", base::Hex(exp.Descritor));
      reg->anotar("configuracao={}", base::Hex(exp.Configuracao));
    }
    base::Status res = sessao(conn, ap, std::move(d->eps), reg, exp, depurar, conclusoes).laco(r);
    if (reg) reg->anotar("FIM sessao: {}", res ? "<nil>" : res.error().Texto());
    return res;
  }
  if (codigo == OpReqDevlist) {
    // Para na primeira escrita que falhar: as seguintes não teriam onde chegar.
    if (auto s = escreverOp(conn, OpRepDevlist, 0); !s) return s;
    uint8_t quantos[4];
    poe32(quantos, 1);
    if (auto s = conn.Write(quantos); !s) return base::Falha(s.error());
    return d->desc.escrever(conn, true);
  }
  return base::Falha(fmt::format("operacao USB/IP desconhecida 0x{:04x}", codigo));
}

}  // namespace kelvara::usbip
