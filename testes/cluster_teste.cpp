// O cluster de verdade: três nós kelvara-servidor num PostgreSQL próprio, atrás do HAProxy com o
// cabeçalho PROXY, e os dois agentes do teste com uma sessão USB no caminho inteiro. Cada teste mata,
// pausa (SIGSTOP/SIGCONT) ou deixa sem banco um nó e confere o que os PCs e o /metricas de cada nó mostram.
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <sstream>
#include <tuple>

#include "e2e_sessoes.h"
#include "servidor/donos.h"

namespace {

using bench::HttpGet;
using bench::PortaLivre;

// Um proxy TCP que o teste congela: congelado, nada passa em nenhum sentido, nem nas conexões novas
// (o nó atrás dele fica sem resposta do banco, como com o backend parado).
class ProxyCongelavel {
 public:
  ProxyCongelavel(uint16_t destino) : destino_(destino) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta = ntohs(a.sin_port);
    tarefa_ = std::jthread([this](std::stop_token st) { rodar(st); });
  }
  ~ProxyCongelavel() {
    tarefa_.request_stop();
    tarefa_.join();
    for (auto [a, b] : pares_) {
      ::close(a);
      ::close(b);
    }
    ::close(fd_);
  }
  std::atomic<bool> congelado{false};
  uint16_t porta = 0;

 private:
  void rodar(std::stop_token st) {
    while (!st.stop_requested()) {
      bool parado = congelado;
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      if (!parado)
        for (auto [a, b] : pares_) {
          p.push_back({a, POLLIN, 0});
          p.push_back({b, POLLIN, 0});
        }
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      // Só os pares que estavam no poll (os aceitos agora entram na próxima volta).
      size_t vistos = parado ? 0 : pares_.size();
      std::vector<size_t> mortos;
      for (size_t i = 0; i < vistos; i++) {
        auto [a, b] = pares_[i];
        for (auto [de, para, idx] : {std::tuple{a, b, 1 + 2 * i}, std::tuple{b, a, 2 + 2 * i}}) {
          if (!(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[16384];
          ssize_t n = ::read(de, buf, sizeof buf);
          if (n <= 0 || ::write(para, buf, static_cast<size_t>(n)) != n) {
            mortos.push_back(i);
            break;
          }
        }
      }
      for (auto it = mortos.rbegin(); it != mortos.rend(); ++it) {
        ::close(pares_[*it].first);
        ::close(pares_[*it].second);
        pares_.erase(pares_.begin() + static_cast<ptrdiff_t>(*it));
      }
      if (p[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(destino_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c >= 0 && ::connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pares_.emplace_back(c, d);
        } else {
          if (c >= 0) ::close(c);
          ::close(d);
        }
      }
    }
  }
  uint16_t destino_;
  int fd_ = -1;
  std::vector<std::pair<int, int>> pares_;
  std::jthread tarefa_;
};

struct No {
  std::optional<bench::ServidorIniciado> srv;
  uint16_t porta = 0, portaMetricas = 0;
  std::string log;
  pid_t pid() const { return srv ? srv->pid : -1; }
  void Sinal(int s) const { kill(pid(), s); }
  void Matar(int s = SIGKILL) {
    if (!srv) return;
    kill(srv->pid, s);
    waitpid(srv->pid, nullptr, 0);
    if (srv->escoar.joinable()) srv->escoar.join();
    srv.reset();
  }
  bool Vivo() const { return srv && waitpid(srv->pid, nullptr, WNOHANG) == 0; }
  // As métricas como nome (com os rótulos) -> valor; vazio quando o nó não respondeu.
  std::map<std::string, double> Metricas() const {
    std::map<std::string, double> m;
    std::string r = HttpGet(portaMetricas, "/metricas");
    std::stringstream ss(r.substr(std::min(r.size(), r.find("\r\n\r\n"))));
    for (std::string linha; std::getline(ss, linha);) {
      if (linha.empty() || linha[0] == '#') continue;
      auto esp = linha.rfind(' ');
      if (esp != std::string::npos) m[linha.substr(0, esp)] = std::atof(linha.c_str() + esp + 1);
    }
    return m;
  }
  int Saude() const {
    std::string r = HttpGet(portaMetricas, "/saude");
    return r.starts_with("HTTP/1.1 ") ? std::atoi(r.c_str() + 9) : 0;
  }
  std::string Log() const {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

// As contas de que o nó se diz dono agora, pelos rótulos das métricas.
std::set<std::string> contasDe(const std::map<std::string, double>& m) {
  std::set<std::string> r;
  std::regex re(R"re(kelvara_conta_propria\{conta="(\d+)")re");
  for (const auto& [k, v] : m) {
    std::smatch x;
    if (std::regex_search(k, x, re)) r.insert(x[1]);
  }
  return r;
}

class ClusterE2E : public SessoesE2E {
 protected:
  static constexpr int kNos = 3;
  std::string pg;
  No nos[kNos];
  std::optional<ProxyCongelavel> proxyBanco;  // o banco do terceiro nó, quando o teste o congela
  pid_t haproxy = -1;
  // Um frontend por nó preferido (os outros de reserva): o técnico por um, a cliente por outro.
  uint16_t frontend[kNos] = {};

  void SetUp() override {
    const char* url = std::getenv("KELVARA_TESTE_POSTGRES");
    if (!url) GTEST_SKIP() << "precisa de um PostgreSQL (cluster.* no CTest)";
    pg = url;
    SessoesE2E::SetUp();
    srv.reset();
  }
  void TearDown() override {
    tec.reset();
    cli.reset();
    if (haproxy > 0) {
      kill(haproxy, SIGTERM);
      waitpid(haproxy, nullptr, 0);
    }
    for (auto& n : nos) {
      if (n.srv) n.Sinal(SIGCONT);
      n.Matar(SIGTERM);
    }
    SessoesE2E::TearDown();
  }

  // Três nós com o mesmo certificado e segredo; o terceiro pode falar com o banco por um proxy congelável.
  void SubirCluster(bool bancoCongelavel = false) {
    cripto::OpcoesCertificado oc;
    oc.nome = "kelvara-servidor";
    oc.nomes = {"localhost", "127.0.0.1"};
    auto cert = cripto::GerarCertificado(oc);
    ASSERT_TRUE(cert);
    auto crt = (pasta.p / "cluster.crt").string(), key = (pasta.p / "cluster.chave").string(),
         seg = (pasta.p / "cluster.segredo").string();
    std::ofstream(crt) << cert->pem;
    std::ofstream(key) << cert->chavePem;
    std::ofstream(seg) << "segredo-comum-dos-nos-do-teste\n";
    fs::permissions(seg, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    std::string bancoTerceiro = pg + "postgres";
    if (bancoCongelavel) {
      auto dois = pg.rfind(':'), barra = pg.rfind('/');
      proxyBanco.emplace(static_cast<uint16_t>(std::stoi(pg.substr(dois + 1, barra - dois - 1))));
      bancoTerceiro = pg.substr(0, dois + 1) + std::to_string(proxyBanco->porta) + "/postgres";
    }
    for (int i = 0; i < kNos; i++) {
      auto& n = nos[i];
      n.portaMetricas = PortaLivre();
      n.log = (pasta.p / ("no-" + std::to_string(i) + ".log")).string();
      // O HAProxy sai de 127.0.0.2: só as conexões dele trazem o cabeçalho PROXY (as entre nós, não).
      std::vector<std::string> extra{"--banco", i == 2 ? bancoTerceiro : pg + "postgres", "--cert", crt,
                                     "--chave", key, "--cluster-chave-arquivo", seg, "--proxy-de", "127.0.0.2",
                                     "--metricas", "127.0.0.1:" + std::to_string(n.portaMetricas)};
      n.srv.emplace(bench::IniciarServidor(KELVARA_SERVIDOR_EXE, "0", (pasta.p / ("no-" + std::to_string(i))).string(),
                                           extra, n.log));
      ASSERT_FALSE(n.srv->porta.empty()) << n.srv->lido;
      n.porta = static_cast<uint16_t>(std::stoi(n.srv->porta));
      fixado = n.srv->fixado;
    }
    chave = "bench-chave-123";
    std::string cfg = "global\n  maxconn 1000\ndefaults\n  mode tcp\n  timeout connect 1s\n  timeout client 5m\n"
                      "  timeout server 5m\n  retries 3\n  option redispatch\n";
    for (int f = 0; f < kNos; f++) {
      frontend[f] = PortaLivre();
      cfg += fmt::format("frontend f{0}\n  bind 127.0.0.1:{1}\n  default_backend b{0}\nbackend b{0}\n"
                         "  option httpchk GET /saude\n",
                         f, frontend[f]);
      for (int k = 0; k < kNos; k++) {
        int i = (f + k) % kNos;
        cfg += fmt::format("  server n{} 127.0.0.1:{} send-proxy source 127.0.0.2 check port {} inter 200ms fall 2 rise 2{}\n",
                           i, nos[i].porta, nos[i].portaMetricas, k == 0 ? "" : " backup");
      }
    }
    auto arq = (pasta.p / "haproxy.cfg").string();
    std::ofstream(arq) << cfg;
    std::string exe = "/usr/sbin/haproxy", opf = "-f", db = "-db";
    char* argv[] = {exe.data(), opf.data(), arq.data(), db.data(), nullptr};
    ASSERT_EQ(posix_spawn(&haproxy, argv[0], nullptr, nullptr, argv, environ), 0) << "haproxy não instalado?";
    for (auto f : frontend) ASSERT_TRUE(esperarQue([&] { return base::DiscarTCP("127.0.0.1", f).has_value(); }, 10s));
  }

  std::string urlDe(int f) const { return "wss://127.0.0.1:" + std::to_string(frontend[f]) + "/ws"; }

  // O técnico pelo frontend do nó `t` (o primeiro a entrar: o nó dele fica com a conta) e a cliente pelo de `c`.
  void JuntarPor(int t, int c) {
    porta = frontend[t];
    tec = std::make_unique<PC>("tecnico", "", fixado, "", opcoesTecnico(), 75s);
    ASSERT_TRUE(tec->ag->Entrar(urlDe(t), "tec@exemplo.com", "senha-forte-123", chave));
    ASSERT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->estado().Conta; }, 20s));
    cli = std::make_unique<PC>("cliente", urlDe(c), fixado, sysfs.Raiz(), opcoesCliente(), 75s);
    ASSERT_TRUE(cli->ag->DefinirCodigo(tec->estado().Conta->CodigoCliente));
    ASSERT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho); }, 30s));
  }

  // Soma de uma métrica em todos os nós vivos.
  double Soma(const std::string& nome) {
    double s = 0;
    for (auto& n : nos)
      if (n.srv) s += n.Metricas()[nome];
    return s;
  }
  // Os nós que se dizem donos de alguma conta agora.
  std::vector<int> Donos() {
    std::vector<int> r;
    for (int i = 0; i < kNos; i++)
      if (nos[i].srv && !contasDe(nos[i].Metricas()).empty()) r.push_back(i);
    return r;
  }
  // Cada PC servido por um nó só, e a conta com um dono só.
  bool Estavel(double pcs) { return Soma("kelvara_pcs_online") == pcs && Donos().size() == 1; }

  // Linhas da tabela de sessões no banco comum.
  long SessoesNoBanco() {
    PGconn* c = PQconnectdb((pg + "postgres").c_str());
    long n = -1;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, "SELECT COUNT(*) FROM sessoes");
      if (PQresultStatus(r) == PGRES_TUPLES_OK) n = std::atol(PQgetvalue(r, 0, 0));
      PQclear(r);
    }
    PQfinish(c);
    return n;
  }
};

// Quem observa o dono de cada conta em todos os nós que respondem, a cada 100 ms: a maior sobreposição
// (dois nós dizendo-se donos da mesma conta ao mesmo tempo) e o último instante de cada nó como dono.
struct Vigia {
  std::jthread tarefa;
  std::mutex mu;
  std::chrono::nanoseconds sobreposicao{};
  std::map<int, std::chrono::steady_clock::time_point> primeiro, ultimo;  // por nó, como dono
  void Comecar(No* nos, int n) {
    tarefa = std::jthread([this, nos, n](std::stop_token st) {
      std::optional<std::chrono::steady_clock::time_point> desde;
      while (!st.stop_requested()) {
        std::map<std::string, int> donos;
        auto agora = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) {
          if (!nos[i].srv) continue;
          for (auto& c : contasDe(nos[i].Metricas())) {
            donos[c]++;
            std::lock_guard l(mu);
            primeiro.try_emplace(i, agora);
            ultimo[i] = agora;
          }
        }
        bool dois = false;
        for (auto& [c, k] : donos) dois = dois || k > 1;
        if (dois && !desde) desde = agora;
        if (!dois) desde.reset();
        if (desde) {
          std::lock_guard l(mu);
          sobreposicao = std::max(sobreposicao, std::chrono::steady_clock::now() - *desde);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
};

}  // namespace

// Técnico, cliente e uma sessão USB com as pontas em nós diferentes por 90 s (mais que todos os prazos
// de conexão): nenhuma reconexão, o eco sempre byte a byte. A conta fica no nó do técnico; o da cliente
// passa a conexão de controle e a ponta do túnel a ele.
TEST_F(ClusterE2E, SessaoDe90sComPontasEmNosDiferentes) {
  ASSERT_NO_FATAL_FAILURE(SubirCluster());
  CapturaLog log;
  ASSERT_NO_FATAL_FAILURE(JuntarPor(0, 1));
  auto u = Usar();
  ASSERT_TRUE(u);
  int conexoes = log.Conta("conectado a ");
  auto fim = std::chrono::steady_clock::now() + 90s;
  for (uint32_t semente = 1; std::chrono::steady_clock::now() < fim; semente++) {
    ASSERT_NO_FATAL_FAILURE(eco(*u, 256 << 10, semente));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(log.Conta("conectado a "), conexoes);
  EXPECT_FALSE(log.Tem("tunel 1 \\((dono|tecnico)\\) caiu"));
  auto dono = nos[0].Metricas(), outro = nos[1].Metricas(), terceiro = nos[2].Metricas();
  EXPECT_EQ(dono["kelvara_contas_proprias"], 1);
  EXPECT_EQ(dono["kelvara_pcs_online"], 2);
  EXPECT_EQ(outro["kelvara_contas_proprias"], 0);
  EXPECT_EQ(outro["kelvara_pcs_repassados"], 1);
  EXPECT_EQ(outro["kelvara_tuneis_repassados"], 1);
  EXPECT_EQ(terceiro["kelvara_pcs_online"] + terceiro["kelvara_pcs_repassados"], 0);
}

// O dono da conta morto com SIGKILL no meio de um eco de 64 MiB: outro nó assume quando o arrendamento
// vence, os PCs voltam pelo HAProxy, nenhum byte se perde e a sessão segue.
TEST_F(ClusterE2E, DonoMortoNoMeioDoEcoOutroNoAssume) {
  ASSERT_NO_FATAL_FAILURE(SubirCluster());
  ASSERT_NO_FATAL_FAILURE(JuntarPor(0, 1));
  auto u = Usar();
  ASSERT_TRUE(u);
  ASSERT_EQ(Donos(), std::vector<int>{0});
  EcoComQueda(*u, 11, [&] { nos[0].Matar(SIGKILL); });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(retomada).count();
  std::printf("da morte do dono aos dados de novo: %lld ms\n", static_cast<long long>(ms));
  // O pior caso: o arrendamento inteiro, o passo de quem espera por ele e o maior recuo do túnel (2 s).
  EXPECT_LT(retomada, servidor::prazoPosse + servidor::passoPosse + 2s + 1s);
  EXPECT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->ve(cli->cfg->ID, kAparelho); }, 30s));
  EXPECT_TRUE(esperarQue([&] { return Estavel(2); }, 20s));
}

// O dono pausado por três arrendamentos enquanto um PC novo entra e o técnico pede uma sessão: outro nó
// assume, os dois nunca servem a conta juntos por mais que uma renovação, e o pedido que ficou parado no
// nó pausado nunca chega ao banco (nenhuma sessão fantasma volta depois).
TEST_F(ClusterE2E, DonoPausadoNaoServeDepoisDeVoltar) {
  ASSERT_NO_FATAL_FAILURE(SubirCluster());
  ASSERT_NO_FATAL_FAILURE(JuntarPor(0, 1));
  ASSERT_EQ(Donos(), std::vector<int>{0});
  Vigia vigia;
  vigia.Comecar(nos, kNos);
  nos[0].Sinal(SIGSTOP);
  auto inicio = std::chrono::steady_clock::now();
  ASSERT_TRUE(tec->ag->Conectar(cli->cfg->ID, kAparelho));  // fica na conexão com o nó pausado
  // Uma segunda cliente entra durante a pausa, pelo nó da primeira.
  auto cli2 = std::make_unique<PC>("cliente", urlDe(1), fixado, sysfs.Raiz(), opcoesCliente(), 75s);
  ASSERT_TRUE(cli2->ag->DefinirCodigo(tec->estado().Conta->CodigoCliente));
  std::this_thread::sleep_until(inicio + 3 * servidor::prazoPosse);
  nos[0].Sinal(SIGCONT);
  EXPECT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho) && tec->ve(cli2->cfg->ID, kAparelho); }, 30s));
  EXPECT_TRUE(esperarQue([&] { return Estavel(3); }, 30s));
  std::this_thread::sleep_for(3s);  // um nó que ainda fosse gravar algo da pausa já teria gravado
  vigia.tarefa.request_stop();
  vigia.tarefa.join();
  EXPECT_LT(vigia.sobreposicao, servidor::intervaloPosse);
  EXPECT_EQ(SessoesNoBanco(), 0);
  for (auto& n : tec->estado().Nos)
    for (auto& d : n.Dispositivos) EXPECT_EQ(d.EmUsoPor, "") << n.ID << " " << d.ID;
  EXPECT_EQ(nos[0].Log().find("aberta"), std::string::npos) << nos[0].Log();
  EXPECT_TRUE(Estavel(3));
  cli2.reset();
}

// O banco do dono congelado por 15 s: ele desiste das contas antes de o arrendamento vencer (nenhum outro
// nó as tem enquanto ele ainda as tem), e os PCs voltam por outro nó com ele ainda sem banco.
TEST_F(ClusterE2E, DonoSemBancoDesisteAntesDeVencer) {
  ASSERT_NO_FATAL_FAILURE(SubirCluster(true));
  ASSERT_NO_FATAL_FAILURE(JuntarPor(2, 1));
  ASSERT_EQ(Donos(), std::vector<int>{2});
  Vigia vigia;
  vigia.Comecar(nos, kNos);
  proxyBanco->congelado = true;
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(esperarQue([&] { return Donos() != std::vector<int>{2} && Donos().size() == 1; }, 14s));
  EXPECT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->ve(cli->cfg->ID, kAparelho) && Estavel(2); }, 14s));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 15s);
  std::this_thread::sleep_until(inicio + 15s);
  proxyBanco->congelado = false;
  vigia.tarefa.request_stop();
  vigia.tarefa.join();
  EXPECT_EQ(vigia.sobreposicao, std::chrono::nanoseconds{});
  ASSERT_TRUE(vigia.ultimo.contains(2));
  for (int i : {0, 1})
    if (vigia.primeiro.contains(i)) EXPECT_LT(vigia.ultimo[2], vigia.primeiro[i]) << "no " << i;
  EXPECT_NE(nos[2].Log().find("sem renovacao a tempo"), std::string::npos);
  EXPECT_TRUE(nos[2].Vivo());
}

// O PostgreSQL parado por 10 s: nenhum nó cai, /saude vira 503 em menos de um segundo e volta a 200;
// depois, o login do técnico, o código e a sessão de antes continuam valendo.
TEST_F(ClusterE2E, BancoParadoPorDezSegundos) {
  const char* pgctl = std::getenv("KELVARA_TESTE_PG");
  if (!pgctl) GTEST_SKIP() << "precisa do controle do PostgreSQL do com_postgres.sh";
  ASSERT_NO_FATAL_FAILURE(SubirCluster());
  ASSERT_NO_FATAL_FAILURE(JuntarPor(0, 1));
  auto u = Usar();
  ASSERT_TRUE(u);
  ASSERT_EQ(std::system((std::string(pgctl) + " parar").c_str()), 0);
  auto parado = std::chrono::steady_clock::now();
  std::map<int, std::chrono::nanoseconds> ate503;
  while (ate503.size() < kNos && std::chrono::steady_clock::now() - parado < 5s) {
    for (int i = 0; i < kNos; i++)
      if (!ate503.contains(i) && nos[i].Saude() == 503) ate503[i] = std::chrono::steady_clock::now() - parado;
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < kNos; i++) {
    ASSERT_TRUE(ate503.contains(i)) << "no " << i;
    EXPECT_LT(ate503[i], 1s) << "no " << i;
  }
  std::this_thread::sleep_until(parado + 10s);
  ASSERT_EQ(std::system((std::string(pgctl) + " iniciar").c_str()), 0);
  for (int i = 0; i < kNos; i++) EXPECT_TRUE(esperarQue([&] { return nos[i].Saude() == 200; }, 10s)) << "no " << i;
  for (auto& n : nos) EXPECT_TRUE(n.Vivo());
  // O técnico volta com o login guardado, a cliente com o token; uma cliente nova entra com o código.
  EXPECT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->ve(cli->cfg->ID, kAparelho); }, 30s));
  auto cli2 = std::make_unique<PC>("cliente", urlDe(2), fixado, sysfs.Raiz(), opcoesCliente(), 75s);
  ASSERT_TRUE(cli2->ag->DefinirCodigo(tec->estado().Conta->CodigoCliente));
  EXPECT_TRUE(esperarQue([&] { return tec->ve(cli2->cfg->ID, kAparelho); }, 30s));
  // A sessão de antes continua: o mesmo aparelho responde pela mesma porta virtual.
  auto d = pedir(*u, {.ep = 0, .in = true, .tamanho = 18, .setup = clienteusbip::PacoteSetup(0x80, 6, 0x0100, 0, 18)});
  EXPECT_EQ(d.dados, simulado(0).Descritor());
  EXPECT_EQ(SessoesNoBanco(), 1);
  cli2.reset();
}
