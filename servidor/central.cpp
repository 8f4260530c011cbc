#include "servidor/central.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "base/formato.h"
#include "base/log.h"
#include "servidor/banco.h"
#include "servidor/donos.h"
#include "servidor/segredos.h"

namespace kelvara::servidor {

namespace asio = boost::asio;
using protocolo::Mensagem;
using namespace std::chrono_literals;

namespace {

// Mudanças próximas viram um só "estado" por membro. Numa conta grande cada rodada refaz o estado de
// todos os membros (o do técnico tem a conta inteira): o intervalo cresce com os membros online, para
// que uma enxurrada de entradas não custe uma rodada inteira por entrada.
constexpr auto atrasoEstado = 50ms;
constexpr size_t membrosPorAtraso = 50;
constexpr auto atrasoEstadoMaximo = 500ms;
// Quem some por mais que isto perde as sessões; o programa desiste sozinho depois de 75 s.
constexpr auto toleranciaAusencia = 120s;
constexpr auto intervaloVarredura = 15s;
constexpr size_t maxDispositivos = 256;
constexpr size_t maxCampo = 512;
constexpr size_t maxTextoFalha = 500;

constexpr const char* tipoAceite = "bem_vindo";
constexpr const char* textoLimite = "muitas tentativas; tente de novo em alguns minutos";

bool idValido(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string aparado(const std::string& s) {
  auto i = s.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return "";
  return s.substr(i, s.find_last_not_of(" \t\r\n") - i + 1);
}

Mensagem erro(std::string codigo, std::string texto) {
  Mensagem m;
  m.Tipo = "erro";
  m.Codigo = std::move(codigo);
  m.Texto = std::move(texto);
  return m;
}

std::string curto(const std::string& s) { return s.substr(0, 8); }

}  // namespace

struct Membro {
  int64_t conta = 0;
  std::string no;
  std::string nome;
  protocolo::Papel papel;
  std::string loginHash;   // técnico: o login usado
  std::string codigoHash;  // cliente: o código com que entrou (direto ou pelo token)
  std::shared_ptr<Saida> saida;
  std::string ultimoEstado;  // para não repetir um "estado" igual ao anterior
};

struct Central::Impl {
  struct ContaAtiva {
    int64_t id = 0;
    int64_t epoca = 0;     // a da posse com que este nó a tem
    bool vencida = false;  // uma escrita achou a cerca vencida: a conta sai no fim da operação
    std::string email;
    std::string codigo;
    std::map<std::string, NoGuardado> nos;
    std::map<std::string, std::shared_ptr<Membro>> online;
    std::unique_ptr<asio::steady_timer> timer;
    bool agendado = false;
    // Um cliente vê só a si e os técnicos: na rodada ele só recebe de novo se o próprio nó mudou
    // (`sujos`) ou se o que ele vê dos técnicos mudou. O técnico vê a conta inteira e é sempre refeito.
    std::set<std::string> sujos;
    bool todos = false;
    std::string ultimosTecnicos;
    struct Visto {
      protocolo::No no;
      std::string json;
    };
    std::map<std::string, Visto> vistos;  // id -> o nó como os outros o veem, já codificado
  };
  struct Sessao {
    int64_t conta = 0;
    std::string tecnico, cliente, dispositivo;
  };

  asio::io_context& ioc;
  Banco& banco;
  Donos& donos;
  Limitador& limites;
  std::mutex mu;
  // O que outras tarefas leem sem esperar a central (que pode estar num comando do banco).
  std::mutex muPainel;
  std::set<std::string> idsSessoes;
  size_t nOnline = 0;
  std::map<int64_t, ContaAtiva> contas;
  std::map<std::string, Sessao> sessoes;
  std::map<std::pair<int64_t, std::string>, std::chrono::steady_clock::time_point> ausentesDesde;
  asio::steady_timer varredura;
  bool parando = false;
  std::function<void(const std::string&)> aoEncerrarSessao;
  uint64_t entradas = 0, recusas = 0;  // com muPainel
  // Quanto o serviço inteiro ficou parado antes deste nó subir (as sessões de então contam como ausentes
  // desde aquela hora).
  std::chrono::seconds paradoAntes{0};

  Impl(asio::io_context& i, Banco& b, Donos& d, Limitador& l) : ioc(i), banco(b), donos(d), limites(l), varredura(i) {}

  // As sessões guardadas de um serviço parado por mais que a tolerância já foram encerradas pelos PCs.
  void descartarVelhas() {
    auto visto = banco.VistoPorUltimo();
    if (!visto) return base::Logf("restaurar sessoes: {}", visto.error().Texto());
    auto agora = base::Tempo::Agora();
    if (auto s = banco.MarcarVivo(agora); !s) base::Logf("marcar servidor vivo: {}", s.error().Texto());
    auto parado = std::chrono::seconds(*visto ? std::max<int64_t>(0, agora.unix - (*visto)->unix) : INT64_MAX / 2);
    if (parado <= toleranciaAusencia) {
      paradoAntes = parado;
      return;
    }
    auto guardadas = banco.Sessoes();
    if (!guardadas || guardadas->empty()) return;
    if (auto s = banco.ApagarSessoes(); !s) base::Logf("descartar sessoes: {}", s.error().Texto());
    base::Logf("{} sessoes USB descartadas: o servidor ficou parado por mais de {}", guardadas->size(),
               base::Duracao(toleranciaAusencia));
  }

  // A conta passa a ser deste nó nesta época: o estado vem do banco, e as sessões guardadas voltam
  // valendo (os PCs as recebem no próximo olá e os túneis rediscam). Os dois lados de cada sessão contam
  // como ausentes; quem não voltar dentro da tolerância perde a sessão na varredura.
  base::Resultado<ContaAtiva*> ativar(int64_t conta, int64_t epoca) {
    if (auto it = contas.find(conta); it != contas.end()) {
      if (it->second.epoca == epoca && !it->second.vencida) return &it->second;
      std::vector<std::string> fim;
      perder(conta, fim);
      avisarFimDepois(fim);
    }
    auto dados = banco.ContaPorId(conta);
    if (!dados) return base::Falha(dados.error());
    if (!*dados) return base::Falha("conta não existe mais");
    auto nos = banco.Nos(conta);
    if (!nos) return base::Falha(nos.error());
    auto guardadas = banco.Sessoes(conta);
    if (!guardadas) return base::Falha(guardadas.error());
    ContaAtiva c;
    c.id = conta;
    c.epoca = epoca;
    c.email = (*dados)->email;
    c.codigo = (*dados)->codigo;
    for (auto& n : *nos) c.nos[n.no.ID] = std::move(n);
    auto desde = std::chrono::steady_clock::now() - paradoAntes;
    for (const auto& g : *guardadas) {
      sessoes[g.id] = Sessao{g.conta, g.tecnico, g.cliente, g.dispositivo};
      for (const auto* no : {&g.tecnico, &g.cliente}) ausentesDesde.try_emplace({g.conta, *no}, desde);
      base::Logf("sessao {}… restaurada: {} usa {} de {} ({} canais)", curto(g.id), g.tecnico, g.dispositivo, g.cliente,
                 g.canais.size());
    }
    return &contas.emplace(conta, std::move(c)).first->second;
  }

  // Esquece a conta (outro nó é o dono agora): fecha as conexões dela e solta as sessões da memória.
  void perder(int64_t conta, std::vector<std::string>& fim) {
    auto it = contas.find(conta);
    if (it == contas.end()) return;
    auto& c = it->second;
    if (c.timer) c.timer->cancel();
    for (auto& [no, m] : c.online) m->saida->Encerrar(1012, "servidor trocado");
    for (auto s = sessoes.begin(); s != sessoes.end();) {
      if (s->second.conta != conta) {
        ++s;
        continue;
      }
      fim.push_back(s->first);
      s = sessoes.erase(s);
    }
    for (auto a = ausentesDesde.begin(); a != ausentesDesde.end();)
      a = a->first.first == conta ? ausentesDesde.erase(a) : std::next(a);
    donos.Vencida(conta, c.epoca);
    contas.erase(it);
  }

  // As contas cuja cerca venceu numa escrita desta operação saem agora (não no meio dela).
  void limparVencidas(std::vector<std::string>& fim) {
    std::vector<int64_t> v;
    for (const auto& [id, c] : contas)
      if (c.vencida) v.push_back(id);
    for (auto id : v) perder(id, fim);
  }

  // O fim das sessões de uma conta perdida dentro de ativar: os túneis delas fecham depois da operação.
  std::vector<std::string> fimPendente;
  void avisarFimDepois(const std::vector<std::string>& fim) { fimPendente.insert(fimPendente.end(), fim.begin(), fim.end()); }

  // Uma escrita cercada pela época da conta. Vencida: a conta é marcada para sair.
  bool gravou(ContaAtiva& c, const base::Status& s, const char* oque) {
    if (s) return true;
    if (s.error().Eh(errCercaVencida)) {
      if (!c.vencida) base::Logf("{}: a conta {} passou a outro no; este no a deixa", oque, c.id);
      c.vencida = true;
    } else {
      base::Logf("{}: {}", oque, s.error().Texto());
    }
    return false;
  }
  static Cerca cerca(const ContaAtiva& c) { return Cerca{c.id, c.epoca}; }

  void atualizarPainel() {
    size_t n = 0;
    for (const auto& [id, c] : contas) n += c.online.size();
    std::lock_guard l(muPainel);
    nOnline = n;
    idsSessoes.clear();
    for (const auto& [id, s] : sessoes) idsSessoes.insert(id);
  }

  static void mandar(Membro& m, const Mensagem& msg) {
    if (!m.saida->Enviar(protocolo::Codificar(msg) + "\n"))
      base::Logf("fila de saida cheia: derrubando a conexao de {}", m.no);
  }

  Membro* membro(int64_t conta, const std::string& no) {
    auto c = contas.find(conta);
    if (c == contas.end()) return nullptr;
    auto it = c->second.online.find(no);
    return it == c->second.online.end() ? nullptr : it->second.get();
  }

  // ------------------------------------------------------------ estado

  // O nó como um PC da conta o vê (`proprio`: o próprio PC).
  protocolo::No noVisto(const ContaAtiva& c, const std::string& id, const NoGuardado& guardado, bool proprio) const {
    protocolo::No n = guardado.no;
    n.Online = c.online.contains(id);
    n.Dispositivos.clear();
    for (const auto& d : guardado.no.Dispositivos) {
      // Aparelho bloqueado não aparece para os outros PCs.
      if (d.Bloqueado && !proprio) continue;
      protocolo::Dispositivo copia = d;
      for (const auto& [sid, s] : sessoes) {
        if (s.conta == c.id && s.cliente == id && s.dispositivo == d.ID) {
          copia.EmUsoPor = s.tecnico;
          auto t = c.nos.find(s.tecnico);
          copia.EmUsoPorNome = t == c.nos.end() ? "" : t->second.no.Nome;
          break;
        }
      }
      n.Dispositivos.push_back(std::move(copia));
    }
    return n;
  }

  // O JSON do nó como os outros PCs o veem. Guardado entre rodadas: numa conta grande o técnico recebe
  // a conta inteira a cada rodada, e recodificar todos os nós era o grosso do custo de cada entrada.
  // `v`: onde o nó está (ou entraria) em c.vistos, que anda junto com c.nos na mesma ordem. `podar`: a
  // rodada passa por todos os nós, e o que ficou para trás saiu da conta.
  const std::string& vistoDeFora(ContaAtiva& c, std::map<std::string, ContaAtiva::Visto>::iterator& v,
                                 const std::string& id, const NoGuardado& guardado, bool podar) {
    while (v != c.vistos.end() && v->first < id) v = podar ? c.vistos.erase(v) : std::next(v);
    if (v == c.vistos.end() || v->first != id) v = c.vistos.emplace_hint(v, id, ContaAtiva::Visto{});
    auto n = noVisto(c, id, guardado, false);
    if (v->second.json.empty() || !(v->second.no == n)) {
      v->second.json = protocolo::Codificar(n);
      v->second.no = std::move(n);
    }
    return (v++)->second.json;
  }

  void enviarEstado(ContaAtiva& c) {
    c.agendado = false;
    bool comTecnico = false;
    for (const auto& [id, m] : c.online) comTecnico = comTecnico || m->papel == protocolo::PapelTecnico;
    // Todos os nós só quando há técnico para vê-los; o cliente vê só os técnicos.
    std::vector<std::pair<const std::string*, const std::string*>> nos, tecnicos;
    std::string vistosDosTecnicos;
    auto v = c.vistos.begin();
    for (const auto& [id, guardado] : c.nos) {
      bool tecnico = guardado.no.Papel == protocolo::PapelTecnico;
      if (!tecnico && !comTecnico) continue;
      const std::string& json = vistoDeFora(c, v, id, guardado, comTecnico);
      nos.emplace_back(&id, &json);
      if (tecnico) {
        tecnicos.emplace_back(&id, &json);
        vistosDosTecnicos += json;
        vistosDosTecnicos += '\n';
      }
    }
    if (comTecnico) c.vistos.erase(v, c.vistos.end());
    bool todos = c.todos || vistosDosTecnicos != c.ultimosTecnicos;
    c.ultimosTecnicos = std::move(vistosDosTecnicos);
    std::vector<std::string_view> partes;
    for (auto& [id, m] : c.online) {
      bool cliente = m->papel == protocolo::PapelCliente;
      if (cliente && !todos && !c.sujos.contains(id)) continue;
      // O próprio nó vem com os aparelhos bloqueados; os outros, como os vê quem está de fora.
      auto proprio = c.nos.find(id);
      std::string jsonProprio;
      if (proprio != c.nos.end()) jsonProprio = protocolo::Codificar(noVisto(c, id, proprio->second, true));
      // O cliente vê a si mesmo e os técnicos (os PCs de outros clientes não são da conta dele); o técnico,
      // a conta inteira. Na ordem da conta.
      partes.clear();
      bool posto = proprio == c.nos.end();
      for (const auto& [nid, json] : cliente ? tecnicos : nos) {
        if (!posto && id <= *nid) {
          partes.push_back(jsonProprio);
          posto = true;
          if (id == *nid) continue;
        }
        partes.push_back(*json);
      }
      if (!posto) partes.push_back(jsonProprio);
      std::string json = protocolo::CodificarEstado(partes) + "\n";
      if (json == m->ultimoEstado) continue;
      m->ultimoEstado = json;
      if (!m->saida->Enviar(std::move(json))) base::Logf("fila de saida cheia: derrubando a conexao de {}", m->no);
    }
    c.sujos.clear();
    c.todos = false;
  }

  // `no`: o PC cuja visão mudou; nulo: todos.
  void agendarEstado(ContaAtiva& c, const std::string* no = nullptr) {
    if (no) c.sujos.insert(*no);
    else c.todos = true;
    if (c.agendado) return;
    c.agendado = true;
    if (!c.timer) c.timer = std::make_unique<asio::steady_timer>(ioc);
    auto atraso = atrasoEstado * static_cast<int64_t>(std::max<size_t>(1, c.online.size() / membrosPorAtraso));
    c.timer->expires_after(std::min<std::chrono::milliseconds>(atraso, atrasoEstadoMaximo));
    c.timer->async_wait([this, id = c.id](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard l(mu);
      auto it = contas.find(id);
      if (it != contas.end() && it->second.agendado) enviarEstado(it->second);
    });
  }

  void agendarEstado(int64_t conta, const std::string& no) {
    auto it = contas.find(conta);
    if (it != contas.end()) agendarEstado(it->second, &no);
  }

  bool guardarNo(ContaAtiva& c, const NoGuardado& n) { return gravou(c, banco.GuardarNo(cerca(c), n), "guardar no"); }

  // ------------------------------------------------------------ sessões

  void encerrarSessao(const std::string& id, std::vector<std::string>& fim) {
    auto it = sessoes.find(id);
    if (it == sessoes.end()) return;
    Sessao s = it->second;
    auto c = contas.find(s.conta);
    // Sem a escrita, a sessão seguiria no banco e voltaria no próximo dono: nada é dito aos PCs.
    if (c == contas.end() || !gravou(c->second, banco.ApagarSessao(cerca(c->second), id), "apagar sessao")) return;
    sessoes.erase(it);
    Mensagem parar;
    parar.Tipo = "parar";
    parar.Sessao = id;
    parar.No = s.cliente;
    parar.Dispositivo = s.dispositivo;
    for (const auto* lado : {&s.tecnico, &s.cliente})
      if (auto* m = membro(s.conta, *lado)) mandar(*m, parar);
    base::Logf("sessao {}… encerrada", curto(id));
    fim.push_back(id);
    agendarEstado(s.conta, s.cliente);
  }

  void encerrarSessoesDo(int64_t conta, const std::string& no, std::vector<std::string>& fim) {
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessoes)
      if (s.conta == conta && (s.tecnico == no || s.cliente == no)) ids.push_back(id);
    for (const auto& id : ids) encerrarSessao(id, fim);
  }

  void armarVarredura() {
    varredura.expires_after(intervaloVarredura);
    varredura.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      std::vector<std::string> fim;
      {
        std::lock_guard l(mu);
        auto agora = std::chrono::steady_clock::now();
        auto sumiu = [&](int64_t conta, const std::string& no) {
          if (membro(conta, no)) return false;
          auto a = ausentesDesde.find({conta, no});
          return a == ausentesDesde.end() || agora - a->second > toleranciaAusencia;
        };
        std::vector<std::string> ids;
        for (const auto& [id, s] : sessoes) {
          auto c = contas.find(s.conta);
          bool vale = c != contas.end() && donos.Vale(s.conta, c->second.epoca);
          if (vale && (sumiu(s.conta, s.tecnico) || sumiu(s.conta, s.cliente))) ids.push_back(id);
        }
        for (const auto& id : ids) encerrarSessao(id, fim);
        for (auto it = ausentesDesde.begin(); it != ausentesDesde.end();)
          it = agora - it->second > 2 * toleranciaAusencia ? ausentesDesde.erase(it) : std::next(it);
        encerrarLoginsApagados();
        limparVencidas(fim);
        atualizarPainel();
        if (!parando) {
          auto t = base::Tempo::Agora();
          if (auto s = banco.MarcarVivo(t); !s) base::Logf("marcar servidor vivo: {}", s.error().Texto());
          // Nenhuma janela de tentativas passa de uma hora.
          if (auto s = banco.PodarFalhas((t.unix - 3600) * 1000); !s) base::Logf("podar falhas: {}", s.error().Texto());
        }
        // O temporizador só é mexido sob o mutex (EncerrarTodos o cancela de outra tarefa).
        if (!parando) armarVarredura();
      }
      avisarFim(fim);
    });
  }

  // Um logout (/api/sair) pode chegar a outro nó do cluster: o login apagado no banco derruba aqui, na
  // varredura, a conexão do técnico que entrou com ele.
  void encerrarLoginsApagados() {
    for (auto& [id, c] : contas) {
      if (!donos.Vale(c.id, c.epoca)) continue;
      for (auto& [no, m] : c.online) {
        if (m->loginHash.empty()) continue;
        auto conta = banco.ContaDoLogin(m->loginHash);
        if (conta && !*conta) m->saida->Encerrar(1000, "sessao encerrada");
      }
    }
  }

  void avisarFim(const std::vector<std::string>& fim) {
    if (!aoEncerrarSessao) return;
    for (const auto& s : fim) aoEncerrarSessao(s);
  }

  // ------------------------------------------------------------ comandos

  void conectar(Membro& m, const Mensagem& msg, std::vector<std::string>&) {
    auto& c = contas.at(m.conta);
    auto recusar = [&](std::string texto) { mandar(m, erro("conectar", std::move(texto))); };
    auto no = c.nos.find(msg.No);
    if (msg.No.empty() || no == c.nos.end() || no->second.no.Papel != protocolo::PapelCliente)
      return recusar("esse PC não é um cliente desta conta");
    auto* cliente = membro(m.conta, msg.No);
    if (!cliente) return recusar("o PC do cliente está desconectado");
    const protocolo::Dispositivo* disp = nullptr;
    for (const auto& d : no->second.no.Dispositivos)
      if (d.ID == msg.Dispositivo) disp = &d;
    if (msg.Dispositivo.empty() || !disp) return recusar("esse dispositivo não está mais no PC do cliente");
    if (disp->Bloqueado) return recusar("o cliente bloqueou esse dispositivo");
    for (const auto& [id, s] : sessoes) {
      if (s.conta == m.conta && s.cliente == msg.No && s.dispositivo == msg.Dispositivo) {
        auto t = c.nos.find(s.tecnico);
        return recusar("esse dispositivo já está em uso por " + (t == c.nos.end() ? s.tecnico : t->second.no.Nome));
      }
    }
    auto id = NovaSessao();
    if (!id) return recusar("falha interna do servidor");
    // Gravada primeiro: sem ela no banco, nenhum PC fica sabendo da sessão.
    if (!gravou(c, banco.GuardarSessao(cerca(c), {*id, m.conta, m.no, msg.No, msg.Dispositivo, {}}), "guardar sessao")) {
      if (!c.vencida) recusar("falha interna do servidor");
      return;
    }
    sessoes[*id] = Sessao{m.conta, m.no, msg.No, msg.Dispositivo};

    Mensagem comp;
    comp.Tipo = "compartilhar";
    comp.Sessao = *id;
    comp.Dispositivo = msg.Dispositivo;
    comp.Tecnico = m.no;
    mandar(*cliente, comp);
    Mensagem sess;
    sess.Tipo = "sessao";
    sess.Sessao = *id;
    sess.No = msg.No;
    sess.Dispositivo = msg.Dispositivo;
    mandar(m, sess);
    base::Logf("sessao {}… aberta: {} usa {} de {}", curto(*id), m.no, msg.Dispositivo, msg.No);
    agendarEstado(c, &msg.No);
  }

  void desconectar(Membro& m, const Mensagem& msg, std::vector<std::string>& fim) {
    auto parte = [&](const Sessao& s) { return s.conta == m.conta && (s.tecnico == m.no || s.cliente == m.no); };
    if (!msg.Sessao.empty()) {
      auto it = sessoes.find(msg.Sessao);
      if (it != sessoes.end() && parte(it->second)) encerrarSessao(msg.Sessao, fim);
      return;
    }
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessoes)
      if (parte(s) && s.cliente == msg.No && s.dispositivo == msg.Dispositivo) ids.push_back(id);
    for (const auto& id : ids) encerrarSessao(id, fim);
  }

  void falha(Membro& m, const Mensagem& msg, std::vector<std::string>& fim) {
    auto it = sessoes.find(msg.Sessao);
    if (it == sessoes.end() || it->second.conta != m.conta || it->second.cliente != m.no) return;
    if (auto* t = membro(m.conta, it->second.tecnico)) {
      std::string texto = msg.Texto.substr(0, maxTextoFalha);
      mandar(*t, erro("falha", "o PC do cliente não conseguiu compartilhar o dispositivo: " + texto));
    }
    encerrarSessao(msg.Sessao, fim);
  }

  void esquecer(Membro& m, const Mensagem& msg, std::vector<std::string>& fim) {
    auto& c = contas.at(m.conta);
    if (!c.nos.contains(msg.No)) return;
    if (c.online.contains(msg.No))
      return mandar(m, erro("esquecer", "esse PC está conectado agora; encerre o atendimento antes de esquecê-lo"));
    if (!gravou(c, banco.ApagarNo(cerca(c), msg.No), "esquecer no")) return;
    encerrarSessoesDo(m.conta, msg.No, fim);
    c.nos.erase(msg.No);
    agendarEstado(c, &msg.No);
  }

  // Fecha a conexão de um cliente depois de mandar o "encerrar" com o texto.
  void despedir(Membro& cliente, const std::string& texto) {
    Mensagem enc;
    enc.Tipo = "encerrar";
    enc.Texto = texto;
    mandar(cliente, enc);
    cliente.saida->Encerrar(1000, "atendimento encerrado");
  }

  void encerrar(Membro& m, const Mensagem& msg, std::vector<std::string>& fim) {
    auto& c = contas.at(m.conta);
    std::string alvo = m.no;
    if (m.papel == protocolo::PapelTecnico) {
      auto no = c.nos.find(msg.No);
      if (no == c.nos.end() || no->second.no.Papel != protocolo::PapelCliente) return;
      alvo = msg.No;
      if (auto* cli = membro(m.conta, alvo)) despedir(*cli, "O técnico encerrou o atendimento.");
    }
    if (!gravou(c, banco.RevogarClientesDoNo(cerca(c), alvo), "revogar cliente")) return;
    encerrarSessoesDo(m.conta, alvo, fim);
    base::Logf("atendimento de {} encerrado", alvo);
    agendarEstado(c, &alvo);
  }

  void novoCodigo(Membro& m, std::vector<std::string>& fim) {
    auto& c = contas.at(m.conta);
    auto novo = NovoCodigo();
    if (!novo) return mandar(m, erro("novo_codigo", "falha interna do servidor"));
    std::string antigo = Resumo(c.codigo);
    if (!gravou(c, banco.TrocarCodigo(cerca(c), *novo), "trocar codigo")) {
      if (!c.vencida) mandar(m, erro("novo_codigo", "falha interna do servidor"));
      return;
    }
    c.codigo = *novo;
    if (auto r = banco.RevogarClientesDoCodigo(m.conta, antigo); !r)
      base::Logf("revogar clientes do codigo: {}", r.error().Texto());
    std::vector<std::shared_ptr<Membro>> saem;
    for (auto& [id, o] : c.online)
      if (o->papel == protocolo::PapelCliente && o->codigoHash == antigo) saem.push_back(o);
    for (auto& o : saem) {
      despedir(*o, "O técnico trocou o código de atendimento.");
      encerrarSessoesDo(m.conta, o->no, fim);
    }
    Mensagem conta;
    conta.Tipo = "conta";
    conta.Conta = protocolo::InfoConta{c.email, c.codigo};
    for (auto& [id, o] : c.online)
      if (o->papel == protocolo::PapelTecnico) mandar(*o, conta);
    base::Log("novo codigo de atendimento gerado");
    agendarEstado(c);
  }

  void dispositivos(Membro& m, const Mensagem& msg) {
    auto& c = contas.at(m.conta);
    bool grande = msg.Dispositivos.size() > maxDispositivos;
    for (const auto& d : msg.Dispositivos) {
      for (const auto* f : {&d.ID, &d.Nome, &d.Descricao, &d.Classe, &d.VID, &d.PID, &d.Driver, &d.Firmware})
        grande = grande || f->size() > maxCampo;
    }
    if (grande) return mandar(m, erro("dispositivos", "lista de dispositivos grande demais"));
    auto& n = c.nos[m.no];
    n.no.Dispositivos.clear();
    for (auto d : msg.Dispositivos) {
      // Uso e recomendação são do servidor, não de quem publica.
      d.EmUsoPor.clear();
      d.EmUsoPorNome.clear();
      d.Recomendacao.clear();
      n.no.Dispositivos.push_back(std::move(d));
    }
    n.no.UltimoContato = base::Tempo::Agora();
    if (guardarNo(c, n)) agendarEstado(c, &m.no);
  }

  // ------------------------------------------------------------ entrada

  Entrada entrar(const protocolo::Ola& ola, std::shared_ptr<Saida> saida, const std::string& endereco, bool deNo) {
    Entrada e;
    std::string chaveLimite = "ola:" + endereco;
    size_t falhasAntes = limites.Falhas(chaveLimite);
    if (limites.Excede(falhasAntes)) {
      e.recusa = erro("limite", textoLimite);
      return e;
    }
    if (!idValido(ola.ID) || ola.Nome.size() > 256 || ola.Modo.size() > 32 || ola.Credencial.size() > 512 ||
        (ola.Papel != protocolo::PapelTecnico && ola.Papel != protocolo::PapelCliente)) {
      e.recusa = erro("ola_invalido", "olá inválido");
      return e;
    }
    auto falhaInterna = [&](const base::Erro& err) {
      base::Logf("entrada: {}", err.Texto());
      e.recusa = erro("interno", "falha interna do servidor");
      return e;
    };
    auto credencialInvalida = [&](std::string texto) {
      limites.Falhou(chaveLimite);
      e.recusa = erro("credencial_invalida", std::move(texto));
      return e;
    };

    auto m = std::make_shared<Membro>();
    m->no = ola.ID;
    m->nome = ola.Nome;
    m->papel = ola.Papel;
    m->saida = std::move(saida);
    std::string tokenNovo;
    std::string cred = aparado(ola.Credencial);
    if (cred.empty()) return credencialInvalida("credencial vazia");
    if (ola.Papel == protocolo::PapelTecnico) {
      m->loginHash = Resumo(cred);
      auto conta = banco.ContaDoLogin(m->loginHash);
      if (!conta) return falhaInterna(conta.error());
      if (!*conta) return credencialInvalida("login inválido ou expirado; entre de novo");
      m->conta = **conta;
    } else if (auto codigo = NormalizarCodigo(cred); !codigo) {
      // Um token (64 hexadecimais) nunca tem a forma de um código, e vice-versa: uma busca só.
      auto tok = banco.Cliente(Resumo(cred));
      if (!tok) return falhaInterna(tok.error());
      if (!*tok) return credencialInvalida("código de atendimento inválido ou vencido");
      // O token vale só para o PC que o recebeu.
      if ((*tok)->no != ola.ID) return credencialInvalida("código de atendimento inválido ou vencido");
      m->conta = (*tok)->conta;
      m->codigoHash = (*tok)->codigoHash;
    } else {
      auto conta = banco.ContaPorCodigo(*codigo);
      if (!conta) return falhaInterna(conta.error());
      if (!*conta) return credencialInvalida("código de atendimento inválido ou vencido");
      auto t = NovoToken();
      if (!t) return falhaInterna(t.error());
      m->conta = (*conta)->id;
      m->codigoHash = Resumo(*codigo);
      tokenNovo = *t;
    }
    // Quase sempre não há o que limpar: um DELETE a menos por entrada.
    if (falhasAntes) limites.Limpar(chaveLimite);

    // A conta é de um nó só: aqui, ou a conexão vai para o dono.
    auto destino = donos.Resolver(m->conta, !deNo);
    if (!destino) return falhaInterna(destino.error());
    if (!destino->local) {
      // Quem passa a conexão achou que a conta era daqui; ela mudou de dono no caminho: o PC volta.
      if (deNo) return falhaInterna(base::Erro("a conta " + std::to_string(m->conta) + " mudou de dono no caminho"));
      e.repassar = std::make_shared<Destino>(*destino);
      return e;
    }
    auto ativa = ativar(m->conta, destino->epoca);
    if (!ativa) {
      if (ativa.error().Texto() == "conta não existe mais") return credencialInvalida("conta não existe mais");
      return falhaInterna(ativa.error());
    }
    auto& c = **ativa;
    // Um id já registrado com outro papel não pode ser tomado (um cliente se passando pelo técnico).
    if (auto n = c.nos.find(ola.ID); n != c.nos.end() && n->second.no.Papel != ola.Papel) {
      e.recusa = erro("papel", "este PC já está registrado na conta com outro papel");
      return e;
    }
    NoGuardado n;
    if (auto g = c.nos.find(ola.ID); g != c.nos.end()) n = g->second;
    n.no.ID = ola.ID;
    n.no.Nome = ola.Nome;
    n.no.Papel = ola.Papel;
    n.no.Modo = ola.Modo;
    n.no.UltimoContato = base::Tempo::Agora();
    n.versao = ola.Versao;
    // O token novo e o nó num comando só: sem o token guardado o cliente não pode ser aceito. Sem o nó
    // gravado (a cerca venceu), ninguém é aceito.
    auto gravado = tokenNovo.empty()
                       ? banco.GuardarNo(cerca(c), n)
                       : banco.GuardarClienteENo(cerca(c), Resumo(tokenNovo), TokenCliente{m->conta, ola.ID, m->codigoHash}, n);
    if (!gravou(c, gravado, "entrada")) return falhaInterna(gravado.error());
    if (auto velho = c.online.find(ola.ID); velho != c.online.end()) {
      velho->second->saida->Encerrar(4000, "substituida por uma conexao nova");
      c.online.erase(velho);
    }
    c.online[ola.ID] = m;
    ausentesDesde.erase({m->conta, ola.ID});
    c.nos[ola.ID] = std::move(n);

    Mensagem aceite;
    aceite.Tipo = tipoAceite;
    if (m->papel == protocolo::PapelTecnico) aceite.Conta = protocolo::InfoConta{c.email, c.codigo};
    for (const auto& [id, s] : sessoes)
      if (s.conta == m->conta && (s.tecnico == m->no || s.cliente == m->no)) aceite.Sessoes.push_back(id);
    aceite.Token = tokenNovo;
    mandar(*m, aceite);
    base::Logf("{} {} ({}) conectado de {}", m->papel, m->no, base::Aspas(m->nome), endereco);
    agendarEstado(c, &m->no);
    e.membro = std::move(m);
    return e;
  }

  void sair(const std::shared_ptr<Membro>& m) {
    auto it = contas.find(m->conta);
    if (it == contas.end()) return;
    auto& c = it->second;
    auto o = c.online.find(m->no);
    if (o == c.online.end() || o->second != m) return;  // já substituída
    c.online.erase(o);
    ausentesDesde[{m->conta, m->no}] = std::chrono::steady_clock::now();
    base::Logf("{} {} desconectado", m->papel, m->no);
    if (!donos.Vale(c.id, c.epoca)) return;
    if (auto n = c.nos.find(m->no); n != c.nos.end()) {
      n->second.no.UltimoContato = base::Tempo::Agora();
      guardarNo(c, n->second);
    }
    agendarEstado(c, &m->no);
  }
};

Central::Central(asio::io_context& ioc, Banco& banco, Donos& donos, Limitador& limites)
    : impl_(std::make_unique<Impl>(ioc, banco, donos, limites)) {
  std::lock_guard l(impl_->mu);
  impl_->descartarVelhas();
  impl_->armarVarredura();
}

Central::~Central() = default;

void Central::AoEncerrarSessao(std::function<void(const std::string&)> f) {
  std::lock_guard l(impl_->mu);
  impl_->aoEncerrarSessao = std::move(f);
}

// O fim de cada operação: as contas vencidas saem, o painel é refeito e os túneis das sessões que
// acabaram fecham (fora do mutex).
struct Central::Fim {
  Impl& i;
  std::unique_lock<std::mutex> l;
  std::vector<std::string> sessoes;
  explicit Fim(Impl& impl) : i(impl), l(impl.mu) {}
  ~Fim() {
    i.limparVencidas(sessoes);
    sessoes.insert(sessoes.end(), i.fimPendente.begin(), i.fimPendente.end());
    i.fimPendente.clear();
    i.atualizarPainel();
    l.unlock();
    i.avisarFim(sessoes);
  }
};

Entrada Central::Entrar(const protocolo::Ola& ola, std::shared_ptr<Saida> saida, const std::string& endereco, bool deNo) {
  Fim f(*impl_);
  auto e = impl_->entrar(ola, std::move(saida), endereco, deNo);
  if (!e.repassar) {
    std::lock_guard l(impl_->muPainel);
    (e.membro ? impl_->entradas : impl_->recusas)++;
  }
  return e;
}

ContagemCentral Central::Contagem() {
  ContagemCentral c;
  std::lock_guard l(impl_->muPainel);
  c.online = impl_->nOnline;
  c.sessoes = impl_->idsSessoes.size();
  c.entradas = impl_->entradas;
  c.recusas = impl_->recusas;
  return c;
}

void Central::Tratar(const std::shared_ptr<Membro>& m, const Mensagem& msg) {
  Fim f(*impl_);
  auto* atual = impl_->membro(m->conta, m->no);
  if (atual != m.get()) return;  // conexão já substituída ou encerrada
  auto& c = impl_->contas.at(m->conta);
  // Depois do prazo da posse (um nó parado que voltou, um banco que não renovou) nada desta conta é feito
  // aqui: as conexões dela fecham e os PCs voltam pelo dono novo.
  if (!impl_->donos.Vale(c.id, c.epoca)) {
    c.vencida = true;
    return;
  }
  if (auto n = c.nos.find(m->no); n != c.nos.end()) n->second.no.UltimoContato = base::Tempo::Agora();
  bool tecnico = m->papel == protocolo::PapelTecnico;
  const auto& t = msg.Tipo;
  auto& fim = f.sessoes;
  if (t == "dispositivos") impl_->dispositivos(*m, msg);
  else if (t == "desconectar") impl_->desconectar(*m, msg, fim);
  else if (t == "encerrar") impl_->encerrar(*m, msg, fim);
  else if (t == "conectar" && tecnico) impl_->conectar(*m, msg, fim);
  else if (t == "esquecer" && tecnico) impl_->esquecer(*m, msg, fim);
  else if (t == "novo_codigo" && tecnico) impl_->novoCodigo(*m, fim);
  else if (t == "falha" && !tecnico) impl_->falha(*m, msg, fim);
}

void Central::Sair(const std::shared_ptr<Membro>& m) {
  Fim f(*impl_);
  impl_->sair(m);
}

void Central::Perder(int64_t conta, int64_t epoca) {
  Fim f(*impl_);
  auto it = impl_->contas.find(conta);
  if (it != impl_->contas.end() && it->second.epoca == epoca) impl_->perder(conta, f.sessoes);
}

bool Central::SessaoExiste(const std::string& sessao) {
  std::lock_guard l(impl_->muPainel);
  return impl_->idsSessoes.contains(sessao);
}

RotaTunel Central::RotaDoTunel(const std::string& sessao, bool deNo) {
  Fim f(*impl_);
  RotaTunel r;
  auto& i = *impl_;
  std::optional<int64_t> conta;
  if (auto s = i.sessoes.find(sessao); s != i.sessoes.end()) conta = s->second.conta;
  if (!conta) {
    auto c = i.banco.ContaDaSessao(sessao);
    if (!c) {
      base::Logf("rota do tunel: {}", c.error().Texto());
      return r;
    }
    if (!*c) return r;
    conta = *c;
  }
  auto destino = i.donos.Resolver(*conta, !deNo);
  if (!destino) {
    base::Logf("rota do tunel: {}", destino.error().Texto());
    return r;
  }
  if (!destino->local) {
    if (deNo) return r;  // mudou de dono no caminho: a ponta redisca
    r.existe = true;
    r.repassar = std::make_shared<Destino>(*destino);
    return r;
  }
  auto ativa = i.ativar(*conta, destino->epoca);
  if (!ativa) {
    base::Logf("rota do tunel: {}", ativa.error().Texto());
    return r;
  }
  r.existe = i.sessoes.contains(sessao);
  return r;
}

void Central::AvisarTunel(const std::string& sessao, int64_t canal) {
  Fim f(*impl_);
  auto it = impl_->sessoes.find(sessao);
  if (it == impl_->sessoes.end()) return;
  auto c = impl_->contas.find(it->second.conta);
  if (c == impl_->contas.end()) return;
  if (!impl_->gravou(c->second, impl_->banco.GuardarCanal(Impl::cerca(c->second), sessao, canal), "guardar canal")) return;
  if (auto* cli = impl_->membro(it->second.conta, it->second.cliente)) {
    Mensagem m;
    m.Tipo = "tunel";
    m.Sessao = sessao;
    m.Canal = canal;
    Impl::mandar(*cli, m);
  }
}

void Central::EncerrarLogin(const std::string& resumo) {
  std::lock_guard l(impl_->mu);
  for (auto& [id, c] : impl_->contas)
    for (auto& [no, m] : c.online)
      if (!m->loginHash.empty() && IguaisTempoConstante(m->loginHash, resumo)) m->saida->Encerrar(1000, "sessao encerrada");
}

void Central::EncerrarTodos() {
  std::lock_guard l(impl_->mu);
  impl_->parando = true;
  impl_->varredura.cancel();
  for (auto& [id, c] : impl_->contas) {
    if (c.timer) c.timer->cancel();
    for (auto& [no, m] : c.online) m->saida->Encerrar(1001, "servidor encerrando");
  }
}

}  // namespace kelvara::servidor
