#include "agente/sessoes.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <optional>
#include <thread>

#include "base/formato.h"
#include "base/log.h"
#include "base/tcp.h"

namespace kelvara::agente {

using namespace std::chrono_literals;
using protocolo::Mensagem;

namespace {

// Os primeiros 8 caracteres do id da sessão, ou ele inteiro quando menor.
std::string curta(const std::string& s) { return s.substr(0, 8); }

// Maiúsculas de um texto UTF-8 para comparar ids sem caixa (ASCII e Latin-1 bastam para ids
// de aparelho; o resto passa como está).
std::string dobrar(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      r.push_back(static_cast<char>(c - 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // à..þ (sem ÷) viram À..Þ
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) d = static_cast<unsigned char>(d - 0x20);
      r.push_back(static_cast<char>(c));
      r.push_back(static_cast<char>(d));
      i++;
    } else {
      r.push_back(static_cast<char>(c));
    }
  }
  return r;
}

bool fechamento(const base::Erro& e) {
  return e.Eh(base::ErrFechada()) || e.Eh(retomavel::errFluxoEncerrado()) || e.Eh(base::ErrFim());
}

// VID_xxxx&PID_yyyy (hexadecimal, qualquer caixa) no id, como aparecem. Sem std::regex, que não é
// seguro para montar em várias tarefas ao mesmo tempo com a libstdc++.
std::optional<std::pair<std::string, std::string>> vidPid(const std::string& id) {
  std::string u = dobrar(id);
  auto hex4 = [&](size_t i) {
    if (i + 4 > u.size()) return false;
    for (size_t k = i; k < i + 4; k++)
      if (!std::isxdigit(static_cast<unsigned char>(u[k]))) return false;
    return true;
  };
  for (size_t i = u.find("VID_"); i != std::string::npos; i = u.find("VID_", i + 1))
    if (hex4(i + 4) && u.compare(i + 8, 5, "&PID_") == 0 && hex4(i + 13))
      return std::pair(id.substr(i + 4, 4), id.substr(i + 13, 4));
  return std::nullopt;
}

int64_t emMs(std::chrono::nanoseconds d) {
  return static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1e6));
}

}  // namespace

struct Sessoes::compartilhamento {
  std::string sessao;
  std::string id;                    // o id pedido pelo servidor
  protocolo::Dispositivo dispositivo;  // guardado por Sessoes::mu
  base::Disparo pronto;
  // Escritos só pela tarefa de início, antes de `pronto`.
  std::shared_ptr<usbdk::Aparelho> ap;
  std::unique_ptr<usbip::AparelhoUsbDk> adaptador;
  usbip::Exportado exp;
  std::optional<base::Erro> err;
  std::shared_ptr<usbip::Registro> reg;
  std::mutex mu;
  bool encerrado = false;
  std::set<std::shared_ptr<retomavel::Fluxo>> conexoes;
  std::set<int64_t> canais;
  base::ContadorTarefas servindo;
};

struct Sessoes::uso {
  std::string sessao, no, dispositivo;
  std::atomic<int32_t> canais{0};
  std::mutex mu;
  bool parado = false;
  std::shared_ptr<base::OuvinteTCP> escuta;
  int porta = 0;
  std::set<std::shared_ptr<retomavel::Fluxo>> fluxos;
};

Sessoes::Sessoes(OpcoesSessoes o) : o_(std::move(o)) {
  if (!o_.listarUsbDk) o_.listarUsbDk = [] { return usbdk::Listar(); };
  if (!o_.vhci) o_.vhci = ControladorPadrao();
  if (!o_.verificar) o_.verificar = [](const std::string& v, const std::string& p) { return usbenum::VerificarVirtual(v, p); };
}

Sessoes::~Sessoes() { Fechar(); }

void Sessoes::Fechar() {
  std::set<std::shared_ptr<base::Conexao>> soltar;
  {
    std::lock_guard l(muVivos);
    fechado = true;
    soltar = vivos;
  }
  std::vector<std::shared_ptr<uso>> us;
  {
    std::lock_guard l(mu);
    for (auto& [s, u] : usos) us.push_back(u);
  }
  for (auto& u : us) {
    std::lock_guard l(u->mu);
    u->parado = true;
    if (u->escuta) u->escuta->Close();
  }
  for (auto& c : soltar) c->Close();
  tarefas_.Parar();
}

bool Sessoes::iniciarTarefa(std::function<void(std::stop_token)> f) { return tarefas_.Iniciar(std::move(f)); }

std::shared_ptr<retomavel::Fluxo> Sessoes::novoFluxo() { return retomavel::Fluxo::Novo(o_.tolerancia, o_.fluxo); }

// ------------------------------------------------------------------ cliente

void Sessoes::comecarCompartilhamento(const std::string& s, const std::string& d) {
  auto c = std::make_shared<compartilhamento>();
  c->sessao = s;
  c->id = d;
  if (ag_)
    if (auto l = ag_->local(d)) c->dispositivo = *l;
  c->reg = usbip::NovoRegistro();
  c->reg->AoIdentificar = [this, fraco = std::weak_ptr<compartilhamento>(c)](const std::string& f) {
    if (auto c = fraco.lock()) firmwareIdentificado(c, f);
  };
  c->reg->AoSumir = [this, fraco = std::weak_ptr<compartilhamento>(c)] {
    if (auto c = fraco.lock()) aparelhoSumiu(c);
  };
  {
    std::lock_guard l(mu);
    compart[s] = c;
  }
  if (!iniciarTarefa([this, c](std::stop_token) { iniciar(c); })) {
    std::lock_guard l(c->mu);
    c->err = base::Erro("programa fechando");
    c->pronto.Disparar();
  }
}

void Sessoes::iniciar(const std::shared_ptr<compartilhamento>& c) {
  const std::string& d = c->id;
  std::optional<base::Erro> erro;
  bool bloqueado;
  {
    std::lock_guard l(mu);
    bloqueado = c->dispositivo.Bloqueado;
  }
  if (ag_ && ag_->cfg().bloqueio(d).first) bloqueado = true;
  std::shared_ptr<usbdk::Aparelho> ap;
  usbip::Exportado exp;
  if (bloqueado) {
    // A escolha do cliente vale neste PC, peça o servidor o que pedir.
    erro = base::Erro("aparelho bloqueado pelo cliente deste PC");
  } else if (auto info = acharNoUsbDk(d); !info) {
    erro = info.error();
  } else if (auto a = usbdk::Iniciar(*info); !a) {
    erro = a.error();
  } else {
    // Exporta a configuração em que o aparelho está, lida depois da captura; sem resposta, vale a
    // de índice 0 (a que o Windows ativa).
    auto ativa = usbip::ConfiguracaoAtiva(**a);
    if (!ativa) base::Logf("configuracao ativa de {}: {}", d, ativa.error().Texto());
    if (auto e = usbip::ExportarUsbDk("1-1", *info, ativa ? *ativa : 0); !e) {
      erro = e.error();
      (void)(*a)->Parar();
    } else {
      exp = std::move(*e);
      ap = std::move(*a);
    }
  }
  if (erro) {
    base::Logf("nao foi possivel compartilhar {}: {}", d, erro->Texto());
    if (ag_) ag_->mandar(Mensagem{.Tipo = "falha", .Texto = erro->Texto(), .Sessao = c->sessao});
    {
      std::lock_guard l(mu);
      if (auto it = compart.find(c->sessao); it != compart.end() && it->second == c) compart.erase(it);
    }
    std::lock_guard l(c->mu);
    c->err = erro;
    c->pronto.Disparar();
    return;
  }
  bool encerradoNoInicio;
  {
    // Olhar `encerrado` e disparar `pronto` num passo só: o fim que desiste de esperar o
    // início marca `encerrado` sob a mesma trava, e ninguém fica sem devolver o aparelho.
    std::lock_guard l(c->mu);
    c->exp = std::move(exp);
    c->ap = ap;
    c->adaptador = std::make_unique<usbip::AparelhoUsbDk>(ap);
    encerradoNoInicio = c->encerrado;
    c->pronto.Disparar();
  }
  if (encerradoNoInicio) {
    base::Logf("sessao encerrada durante o inicio: devolvendo {}", d);
    (void)ap->Parar();
  } else {
    base::Logf("compartilhando {} (sessao {}…)", d, curta(c->sessao));
  }
}

void Sessoes::firmwareIdentificado(const std::shared_ptr<compartilhamento>& c, const std::string& f) {
  base::Logf("firmware identificado: {}", f);
  {
    std::lock_guard l(mu);
    c->dispositivo.Firmware = f;
  }
  if (ag_) iniciarTarefa([this](std::stop_token) { ag_->varrer(); });
}

// Uma transferência voltou com o aparelho sumido: se ele saiu mesmo da lista do UsbDk, a sessão
// acaba como quando o cliente o pega de volta, e os dois lados fecham as pontas dela (o técnico
// solta a porta virtual). Sem isso o técnico ficaria com um aparelho que só responde erro.
void Sessoes::aparelhoSumiu(const std::shared_ptr<compartilhamento>& c) {
  iniciarTarefa([this, c](std::stop_token st) {
    // O kernel pode cancelar as transferências antes de tirar o aparelho da lista: olha por um
    // tempo curto antes de concluir que ele continua no PC. Vale o id exato que a captura usou:
    // outro aparelho do mesmo modelo ainda plugado não é este.
    std::string capturado;
    {
      std::lock_guard l(c->mu);
      capturado = c->ap ? dobrar(c->ap->IDWindows()) : "";
    }
    auto presente = [&] {
      auto l = o_.listarUsbDk();
      if (!l) return true;  // sem a lista, não se conclui que saiu
      for (const auto& i : *l)
        if (dobrar(i.IDWindows()) == capturado) return true;
      return false;
    };
    for (int i = 0; presente(); i++)
      if (i == 15 || !base::Dormir(st, 200ms)) return;
    base::Logf("aparelho {} saiu deste PC: encerrando a sessao {}…", c->id, curta(c->sessao));
    if (!ag_) return;
    std::string meu;
    {
      std::lock_guard l(ag_->cfg().mu);
      meu = ag_->cfg().ID;
    }
    ag_->mandar(Mensagem{.Tipo = "desconectar", .No = meu, .Dispositivo = c->id});
  });
}

void Sessoes::atenderTunel(const std::string& s, int64_t n) {
  std::shared_ptr<compartilhamento> c;
  {
    std::lock_guard l(mu);
    auto it = compart.find(s);
    if (it == compart.end()) return;
    c = it->second;
  }
  if (!c->pronto.Esperar(tarefas_.Token(), base::Relogio::now() + o_.esperaPronto)) return;
  std::shared_ptr<retomavel::Fluxo> f;
  {
    std::lock_guard l(c->mu);
    if (c->err || !c->ap || c->encerrado || c->canais.contains(n)) return;
    c->canais.insert(n);
    f = novoFluxo();
    c->conexoes.insert(f);
    c->servindo.Entrar();
  }
  {
    std::lock_guard l(muVivos);
    vivos.insert(f);
    if (fechado) f->Close();
  }
  if (ag_) iniciarTarefa([this, f, s, n](std::stop_token st) { ag_->manterFluxo(f, s, n, "dono", st); });
  auto r = usbip::ServirComRegistro(*f, *c->adaptador, c->reg.get(), c->exp);
  if (!r && !fechamento(r.error())) base::Logf("tunel {} (dono) terminou: {}", n, r.error().Texto());
  f->Close();
  {
    std::lock_guard l(muVivos);
    vivos.erase(f);
  }
  // O técnico sumiu (o fluxo acabou pela tolerância) e não sobrou fluxo nenhum: a sessão não
  // leva mais nada, e esperar o servidor notar a ausência dele prenderia o aparelho por minutos.
  bool orfa;
  {
    std::lock_guard l(c->mu);
    c->conexoes.erase(f);
    c->canais.erase(n);
    orfa = c->conexoes.empty() && !c->encerrado && !r && r.error().Eh(retomavel::errTempoEsgotado());
  }
  c->servindo.Sair();
  if (orfa) {
    base::Logf("o tecnico nao voltou a tempo: devolvendo o aparelho da sessao {}…", curta(s));
    if (ag_) ag_->mandar(Mensagem{.Tipo = "desconectar", .Sessao = s});
    pararCompartilhamento(s);
  }
}

void Sessoes::pararCompartilhamento(const std::string& s) {
  std::shared_ptr<compartilhamento> c;
  {
    std::lock_guard l(mu);
    auto it = compart.find(s);
    if (it == compart.end()) return;
    c = it->second;
    compart.erase(it);
  }
  devolvendo.Entrar();
  bool ok = iniciarTarefa([this, c](std::stop_token st) {
    encerrar(*c);
    if (!c->reg->Vazio() && ag_) {
      std::string titulo, texto = c->reg->Texto();
      {
        std::lock_guard l(mu);
        titulo = "sessao USB (lado do cliente) · " + c->dispositivo.Nome + " · " + c->dispositivo.ID;
      }
      iniciarTarefa([this, titulo, texto](std::stop_token) { (void)ag_->EnviarDiagnostico(titulo, texto); });
    }
    // O aparelho, de volta ao sistema, aparece na lista de novo.
    base::Dormir(st, o_.pausaVarrer);
    if (ag_) ag_->varrer();
    devolvendo.Sair();
  });
  if (!ok) {
    encerrar(*c);
    devolvendo.Sair();
  }
}

void Sessoes::encerrar(compartilhamento& c) {
  c.pronto.Esperar({}, base::Relogio::now() + o_.esperaInicio);
  std::string nome;
  {
    std::lock_guard l(mu);
    nome = c.dispositivo.Nome;
  }
  {
    std::lock_guard l(c.mu);
    c.encerrado = true;
    if (!c.pronto.Disparado()) {
      base::Logf("aviso: {} ainda iniciando; sera devolvido ao terminar", nome);
      return;
    }
    // Cada fechamento manda quadroFim: o fluxo do técnico acaba na hora.
    for (auto& f : c.conexoes) f->Close();
  }
  if (!c.servindo.Esperar(o_.esperaServindo))
    base::Logf("aviso: transferencias de {} nao terminaram a tempo", nome);
  if (c.ap) {
    if (auto r = c.ap->Parar(); !r) base::Logf("erro ao devolver {}: {}", nome, r.error().Texto());
    else base::Logf("aparelho {} devolvido ao Windows", nome);
  }
}

base::Resultado<usbdk::Info> Sessoes::acharNoUsbDk(const std::string& id) {
  auto l = o_.listarUsbDk();
  if (!l) return base::Falha(l.error());
  std::string prefixo = dobrar(id);
  if (auto b = prefixo.rfind('\\'); b != std::string::npos && b > 0) prefixo.resize(b);
  std::string alvo = dobrar(id);
  std::vector<const usbdk::Info*> candidatos;
  for (const auto& i : *l) {
    if (dobrar(i.IDWindows()) == alvo) return i;
    if (dobrar(i.DeviceID) == prefixo) candidatos.push_back(&i);
  }
  if (candidatos.size() == 1) return *candidatos.front();
  if (candidatos.empty()) return base::Falha("aparelho nao encontrado (foi desplugado?)");
  return base::Falha("ha mais de um aparelho igual sem numero de serie; deixe so um plugado");
}

// ------------------------------------------------------------------ técnico

void Sessoes::comecarUso(const std::string& s, const std::string& no, const std::string& d) {
  auto u = std::make_shared<uso>();
  u->sessao = s;
  u->no = no;
  u->dispositivo = d;
  {
    std::lock_guard l(mu);
    if (auto it = std::ranges::find(paradasAntes, s); it != paradasAntes.end()) {
      // O servidor já encerrou a sessão: plugar agora deixaria um uso que ninguém para.
      paradasAntes.erase(it);
      return;
    }
    usos[s] = u;
  }
  auto falhar = [&](const std::string& e) {
    base::Logf("nao foi possivel plugar {}: {}", d, e);
    if (!ag_) return;
    ag_->avisar(e);
    ag_->mandar(Mensagem{.Tipo = "desconectar", .No = no, .Dispositivo = d});
  };
  if (o_.vhci->Caminho().empty()) {
    auto r = o_.vhci->Plugar(0, d);  // devolve o texto de "não instalado" do controlador
    return falhar(r ? "o driver usbip-win2 nao esta instalado neste PC" : r.error().Texto());
  }
  auto ouv = base::OuvinteTCP::Escutar("127.0.0.1", 0);
  if (!ouv) return falhar(ouv.error().Texto());
  std::shared_ptr<base::OuvinteTCP> l = std::move(*ouv);
  {
    std::lock_guard t(u->mu);
    if (u->parado) {
      l->Close();
      return;
    }
    u->escuta = l;
  }
  if (!iniciarTarefa([this, u, l](std::stop_token) { aceitarLocal(u, l); })) {
    l->Close();
    return;
  }
  auto p = o_.vhci->Plugar(l->Porta(), d);
  if (!p) {
    l->Close();
    bool parado;
    {
      std::lock_guard t(u->mu);
      parado = u->parado;
    }
    // A sessão já acabou enquanto a ferramenta rodava: nada a avisar nem a pedir ao servidor.
    if (parado) return base::Logf("nao foi possivel plugar {}: {}", d, p.error().Texto());
    return falhar(p.error().Texto());
  }
  {
    std::unique_lock t(u->mu);
    if (u->parado) {
      // A sessão acabou enquanto plugava: despluga já.
      t.unlock();
      o_.vhci->Desplugar(*p);
      return;
    }
    u->porta = *p;
  }
  base::Logf("aparelho {} plugado na porta virtual {}", d, *p);
  iniciarTarefa([this, u, d](std::stop_token st) { verificarNoWindows(u, d, st); });
}

void Sessoes::aceitarLocal(const std::shared_ptr<uso>& u, std::shared_ptr<base::OuvinteTCP> l) {
  for (;;) {
    auto c = l->Aceitar();
    if (!c) return;
    auto pid = o_.vhci->pidDaConexao(**c);
    if (!pid || !o_.vhci->DonoAceito(*pid)) {
      // Só o controlador virtual fala com este ouvinte; qualquer outro programa local é recusado.
      base::Logf("conexao local RECUSADA no aparelho {} (pid {}, {})", u->dispositivo, pid ? *pid : 0,
                 pid ? "<nil>" : pid.error().Texto());
      (*c)->Close();
      continue;
    }
    int n = ++u->canais;
    auto conn = *c;
    {
      std::lock_guard t(muVivos);
      vivos.insert(conn);
      if (fechado) conn->Close();
    }
    if (!iniciarTarefa([this, u, conn, n](std::stop_token) { repassar(u, conn, n); })) conn->Close();
  }
}

void Sessoes::repassar(const std::shared_ptr<uso>& u, base::ConexaoPtr c, int n) {
  auto f = novoFluxo();
  // O que chega do túnel com o laço abaixo parado no Read vai direto ao controlador, sem acordá-lo.
  f->DefinirSaidaDireta([c](std::span<const uint8_t> b) { return base::EscreverSemEsperar(*c, b); });
  {
    std::lock_guard l(u->mu);
    u->fluxos.insert(f);
  }
  {
    std::lock_guard l(muVivos);
    vivos.insert(f);
    if (fechado) f->Close();
  }
  if (ag_)
    iniciarTarefa([this, f, u, n](std::stop_token st) {
      ag_->manterFluxo(f, u->sessao, n, "tecnico", st, [u] {
        std::lock_guard l(u->mu);
        return u->parado;
      });
    });
  // Do controlador para o fluxo; o fim da conexão local fecha o fluxo (quadroFim).
  std::jthread copia([c, f] {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = c->Read(buf);
      if (!r || !f->Write(std::span<const uint8_t>(buf.data(), *r))) break;
    }
    f->Close();
  });
  // Do fluxo para o controlador.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = f->Read(buf);
    if (!r || !c->Write(std::span<const uint8_t>(buf.data(), *r))) break;
  }
  {
    std::lock_guard l(u->mu);
    u->fluxos.erase(f);
  }
  f->Close();
  c->Close();
  copia.join();
  std::lock_guard l(muVivos);
  vivos.erase(f);
  vivos.erase(c);
}

void Sessoes::verificarNoWindows(const std::shared_ptr<uso>& u, const std::string& d, std::stop_token st) {
  auto ids = vidPid(d);
  if (!ids) return;
  auto [vid, pid] = *ids;
  usbenum::Verificacao v;
  for (int i = 0; i < 2; i++) {
    if (!base::Dormir(st, o_.pausaVerificacao)) return;
    {
      std::lock_guard l(u->mu);
      if (u->parado) return;
    }
    v = o_.verificar(vid, pid);
    if (v.achou && v.problema == 0) return;
  }
  std::string texto = fmt::format("aparelho {} (VID {} PID {})\n", d, vid, pid);
  if (v.achou) {
    for (const auto& no : v.nos)
      texto += fmt::format("no {} · {} · classe {} · driver {} · problema {}\n", no.ID, base::Aspas(no.Nome),
                           no.Classe, no.Driver, no.Problema);
    if (ag_)
      ag_->avisar(fmt::format(
          "O Windows deste PC não conseguiu iniciar o aparelho (código {}). Um diagnóstico foi enviado para análise.",
          v.problema));
  } else {
    texto += "nenhum no virtual com esse VID/PID apareceu no Windows em 20 s\n";
    if (ag_) ag_->avisar("O aparelho não apareceu no Windows deste PC. Um diagnóstico foi enviado para análise.");
  }
  if (ag_) (void)ag_->EnviarDiagnostico("aparelho virtual com problema (lado do tecnico)", texto);
}

void Sessoes::pararUso(const std::string& s) {
  std::shared_ptr<uso> u;
  {
    std::lock_guard l(mu);
    auto it = usos.find(s);
    if (it == usos.end()) {
      paradasAntes.push_back(s);
      if (paradasAntes.size() > 64) paradasAntes.pop_front();
      return;
    }
    u = it->second;
    usos.erase(it);
  }
  int porta;
  std::shared_ptr<base::OuvinteTCP> escuta;
  std::set<std::shared_ptr<retomavel::Fluxo>> fluxos;
  {
    std::lock_guard l(u->mu);
    u->parado = true;
    porta = u->porta;
    escuta = u->escuta;
    fluxos = u->fluxos;
  }
  // A sessão acabou: um canal sem túnel nunca mais volta (o servidor não aceita túneis dela) e, com
  // um pedido a caminho, o desplugar do kernel esperaria por ele até o fim da tolerância. Fecham
  // antes; os que têm túnel terminam pelo desplugar. Ainda plugando, não há desplugar que os derrube:
  // fecham todos.
  for (auto& f : fluxos)
    if (porta == 0 || !f->Contadores().comTransporte) f->Close();
  if (porta > 0) o_.vhci->Desplugar(porta);
  if (escuta) escuta->Close();
  base::Logf("aparelho {} desplugado deste PC", u->dispositivo);
}

// ------------------------------------------------------------------ reconciliação e fim geral

void Sessoes::reconciliarSessoes(const std::vector<std::string>& lista) {
  std::set<std::string> S(lista.begin(), lista.end());
  std::vector<std::string> desconhecidas, compPerdidos, usosPerdidos;
  {
    std::lock_guard l(mu);
    for (const auto& s : S)
      if (!compart.contains(s) && !usos.contains(s)) desconhecidas.push_back(s);
    for (const auto& [s, c] : compart)
      if (!S.contains(s)) compPerdidos.push_back(s);
    for (const auto& [s, u] : usos)
      if (!S.contains(s)) usosPerdidos.push_back(s);
  }
  if (desconhecidas.empty() && compPerdidos.empty() && usosPerdidos.empty()) return;
  iniciarTarefa([this, desconhecidas, compPerdidos, usosPerdidos](std::stop_token) {
    for (const auto& s : desconhecidas) {
      base::Logf("sessao {}… nao existe mais neste PC: pedindo o fim", curta(s));
      if (ag_) ag_->mandar(Mensagem{.Tipo = "desconectar", .Sessao = s});
    }
    for (const auto& s : compPerdidos) {
      base::Logf("sessao {}… expirou durante a queda: devolvendo o aparelho", curta(s));
      pararCompartilhamento(s);
    }
    for (const auto& s : usosPerdidos) {
      base::Logf("sessao {}… expirou durante a queda: desplugando", curta(s));
      pararUso(s);
    }
  });
}

void Sessoes::PararTudo() {
  std::vector<std::string> cs, us;
  {
    std::lock_guard l(mu);
    for (const auto& [s, c] : compart) cs.push_back(s);
    for (const auto& [s, u] : usos) us.push_back(s);
  }
  for (const auto& s : us) pararUso(s);
  for (const auto& s : cs) {
    std::shared_ptr<compartilhamento> c;
    {
      std::lock_guard l(mu);
      auto it = compart.find(s);
      if (it == compart.end()) continue;
      c = it->second;
      compart.erase(it);
    }
    encerrar(*c);
  }
  devolvendo.Esperar(o_.esperaDevolvendo);
}

int Sessoes::Ativas() {
  std::lock_guard l(mu);
  return static_cast<int>(compart.size() + usos.size());
}

std::vector<protocolo::Dispositivo> Sessoes::Compartilhados() {
  std::lock_guard l(mu);
  std::vector<protocolo::Dispositivo> r;
  for (const auto& [s, c] : compart) r.push_back(c->dispositivo);
  return r;
}

std::map<std::string, int64_t> Sessoes::Latencias(const std::string& meuID) {
  std::vector<std::shared_ptr<uso>> us;
  std::vector<std::shared_ptr<compartilhamento>> cs;
  {
    std::lock_guard l(mu);
    for (const auto& [s, u] : usos) us.push_back(u);
    for (const auto& [s, c] : compart) cs.push_back(c);
  }
  std::map<std::string, int64_t> r;
  for (const auto& u : us) {
    std::chrono::nanoseconds maior{0};
    {
      std::lock_guard l(u->mu);
      for (const auto& f : u->fluxos) maior = std::max(maior, f->Latencia());
    }
    if (maior > 0ns) r[u->no + "|" + u->dispositivo] = emMs(maior);
  }
  for (const auto& c : cs) {
    std::chrono::nanoseconds maior{0};
    {
      std::lock_guard l(c->mu);
      for (const auto& f : c->conexoes) maior = std::max(maior, f->Latencia());
    }
    if (maior > 0ns) {
      std::string id;
      {
        std::lock_guard l(mu);
        id = c->dispositivo.ID;
      }
      r[meuID + "|" + id] = emMs(maior);
    }
  }
  return r;
}

}  // namespace kelvara::agente
