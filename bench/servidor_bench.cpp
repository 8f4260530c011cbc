// Carga de um kelvara-servidor de verdade (processo próprio, TLS, 127.0.0.1), medida pelo cliente do programa:
// quantas conexões de controle e quantos pares de túnel ele segura ao mesmo tempo, a memória dele com
// isso, e a vazão agregada de K túneis passando quadros de 32 KiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "servidor_processo.h"

#include "agente/clientehttp.h"
#include "base/aleatorio.h"
#include "protocolo/protocolo.h"

// Opens connections against one kelvara-servidor child process and reports live counts, rates,
// memory growth and throughput. The child starts on the first call to servidor() and is shared by
// the three benchmarks, so memory is reported as growth since a reading taken before the load.
// Registering an account over HTTPS comes first: its token logs in a "tecnico" and its
// CodigoCliente logs in clients. For tunnels, a client must then publish a device and the tecnico
// must obtain a session id, which both ends of a tunnel put in their URL.
extern char** environ;

using namespace kelvara;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

using Controle = std::unique_ptr<agente::ConexaoControle>;

// Owns the child process, the thread draining its log and the temporary folder holding its data.
class Servidor {
 public:
  Servidor() {
    // The soft descriptor limit goes up to the hard one before the spawn because the child
    // inherits it. With 2000 tunnel pairs the server holds 4000 tunnel sockets and this process
    // holds the 4000 opposite ends.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::string modelo = (fs::temp_directory_path() / "kelvara-bench-XXXXXX").string();
    pasta_ = mkdtemp(modelo.data());
    auto s = kelvara::bench::IniciarServidor(KELVARA_SERVIDOR_EXE, "0", pasta_ + "/dados");
    pid_ = s.pid;
    // O registro do servidor segue sendo escoado: o pipe não pode encher.
    escoar_ = std::move(s.escoar);
    if (s.porta.empty()) {
      std::fprintf(stderr, "servidor não subiu:\n%s\n", s.lido.c_str());
      std::abort();
    }
    porta = s.porta;
    fixado = s.fixado;
  }
  ~Servidor() {
    // The drain thread reads until the pipe's write end closes, which happens when the server
    // exits, so the join must follow the signal. The folder is removed last, once the process has
    // stopped using it.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    escoar_.join();
    fs::remove_all(pasta_);
  }
  // Memória residente do processo do servidor, em MiB.
  double RSS() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string linha;
    // The kernel reports this value in kB: for "VmRSS: 20480 kB", stod skips the blanks, reads
    // 20480 and the result is 20.0. If the line is not found the result is 0.
    while (std::getline(f, linha))
      if (linha.starts_with("VmRSS:")) return std::stod(linha.substr(6)) / 1024.0;
    return 0;
  }
  agente::Cliente Cliente() const { return agente::Cliente(30s, fixado); }
  std::string porta, fixado;

 private:
  pid_t pid_ = -1;
  std::thread escoar_;
  std::string pasta_;
};

Servidor& servidor() {
  static Servidor s;
  return s;
}

// The registration key sent here must equal the one IniciarServidor puts in the child's
// environment. A failed request or an undecodable reply yields an empty RespostaLogin.
protocolo::RespostaLogin cadastrar(const std::string& email) {
  auto r = servidor().Cliente().Post("https://127.0.0.1:" + servidor().porta + "/api/cadastrar",
                                     protocolo::Codificar(protocolo::PedidoLogin{email, "senha-do-bench", "bench-chave-123"}),
                                     "application/json");
  return r ? protocolo::DecodificarRespostaLogin(r->corpo).value_or(protocolo::RespostaLogin{}) : protocolo::RespostaLogin{};
}

// Returns a connection only after the server has answered the "ola" with something other than
// "erro"; other outcomes give nullptr. The 30 s read deadline is a fixed instant and stays set on
// the connection, so later readers must set their own.
Controle entrar(const std::string& id, const char* papel, const std::string& cred) {
  auto ws = servidor().Cliente().DiscarWS("wss://127.0.0.1:" + servidor().porta + "/ws", 30s);
  if (!ws) return nullptr;
  auto c = std::make_unique<agente::ConexaoControle>(std::move(*ws));
  protocolo::Mensagem m;
  m.Tipo = "ola";
  m.Ola = protocolo::Ola{id, "PC " + id.substr(0, 6), papel, "app", cred, protocolo::VersaoProtocolo};
  if (!c->Enviar(m)) return nullptr;
  c->WS().DefinirPrazoLeitura(base::Relogio::now() + 30s);
  auto r = c->Receber();
  if (!r || r->Tipo == "erro") return nullptr;
  return c;
}

// Lê tudo o que chega a uma conexão até ela fechar (um técnico recebe um "estado" por mudança).
std::thread escoar(agente::ConexaoControle& c) {
  // The thread keeps a reference to the connection, which must outlive it. Moving the owning
  // unique_ptr is fine, since the object itself stays at the same address.
  return std::thread([&c] {
    c.WS().DefinirPrazoLeitura({});
    while (c.Receber()) {
    }
  });
}

std::string id() { return *base::HexAleatorio(16); }

// N conexões de controle: 20 contas, cada uma com um técnico e N/20 - 1 clientes. No fim, cada cliente
// publica um aparelho e espera o "estado" com ele: só conta quem respondeu.
void BM_ConexoesControle(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    double rss0 = servidor().RSS();
    std::vector<Controle> tecs, clis;
    std::vector<std::thread> leitores;
    auto t0 = steady_clock::now();
    for (int c = 0; c < 20; c++) {
      auto login = cadastrar("conta" + std::to_string(c) + "-" + id() + "@bench");
      auto t = entrar(id(), "tecnico", login.Token);
      if (!t) continue;
      leitores.push_back(escoar(*t));
      tecs.push_back(std::move(t));
      // k starts at 1 because the tecnico takes one place: n = 1000 gives 50 per account, so 49
      // clients and 1000 connections in total.
      for (int k = 1; k < n / 20; k++)
        if (auto cl = entrar(id(), "cliente", login.Conta.CodigoCliente)) clis.push_back(std::move(cl));
    }
    // The clock stops before the publishing step, so the rate covers registration and login only.
    double segundos = duration<double>(steady_clock::now() - t0).count();
    int vivas = static_cast<int>(tecs.size());
    for (auto& c : clis) {
      protocolo::Mensagem d;
      d.Tipo = "dispositivos";
      d.Dispositivos = {{"USB\\VID_1234&PID_5678\\X", "Leitor"}};
      if (!c->Enviar(d)) continue;
      // Set once per client, before the loop, so 30 s bounds the whole wait however many other
      // "estado" messages arrive first.
      c->WS().DefinirPrazoLeitura(base::Relogio::now() + 30s);
      for (;;) {
        auto m = c->Receber();
        if (!m) break;
        bool comAparelho = false;
        for (const auto& no : m->Nos) comAparelho = comAparelho || !no.Dispositivos.empty();
        if (m->Tipo == "estado" && comAparelho) {
          vivas++;
          break;
        }
      }
    }
    st.counters["vivas"] = vivas;
    st.counters["conexoes_por_s"] = (tecs.size() + clis.size()) / segundos;
    st.counters["rss_MiB"] = servidor().RSS() - rss0;
    clis.clear();
    // Aborting makes the pending Receber fail, which ends each reader; only then can the joins
    // return. The connections are destroyed after that, at the end of the iteration.
    for (auto& t : tecs) t->WS().Abortar();
    for (auto& l : leitores) l.join();
  }
}
BENCHMARK(BM_ConexoesControle)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One account with a logged-in tecnico and client, plus the session id that tunnels need. The
// device id published and the one requested must match.
struct Sessao {
  Controle tec, cli;
  std::thread leitorTec, leitorCli;
  std::string sessao;
  Sessao() {
    auto login = cadastrar("tunel-" + id() + "@bench");
    std::string cliId = id();
    tec = entrar(id(), "tecnico", login.Token);
    cli = entrar(cliId, "cliente", login.Conta.CodigoCliente);
    protocolo::Mensagem d;
    d.Tipo = "dispositivos";
    d.Dispositivos = {{"USB\\VID_1234&PID_5678\\X", "Leitor"}};
    cli->Enviar(d);
    // O "conectar" é tentado até o servidor ter a lista do cliente.
    tec->WS().DefinirPrazoLeitura(base::Relogio::now() + 30s);
    // An "erro" reply leaves the id empty and causes another request, while other message types
    // are skipped. The deadline set above covers all attempts, and reaching it aborts the program.
    while (sessao.empty()) {
      protocolo::Mensagem c;
      c.Tipo = "conectar";
      c.No = cliId;
      c.Dispositivo = "USB\\VID_1234&PID_5678\\X";
      tec->Enviar(c);
      for (;;) {
        auto m = tec->Receber();
        if (!m) std::abort();
        if (m->Tipo == "sessao") sessao = m->Sessao;
        if (m->Tipo == "sessao" || m->Tipo == "erro") break;
      }
    }
    // Draining starts only now because the loop above reads from tec itself, and two readers would
    // take each other's messages.
    leitorTec = escoar(*tec);
    leitorCli = escoar(*cli);
  }
  ~Sessao() {
    tec->WS().Abortar();
    cli->WS().Abortar();
    leitorTec.join();
    leitorCli.join();
  }
  // The two ends of a pair use the same canal with different lado values, "tecnico" and "dono".
  std::unique_ptr<agente::ConexaoWS> tunel(int canal, const char* lado) {
    auto ws = servidor().Cliente().DiscarWS("wss://127.0.0.1:" + servidor().porta + "/tunel?sessao=" + sessao +
                                                "&canal=" + std::to_string(canal) + "&lado=" + lado,
                                            30s);
    return ws ? std::move(*ws) : nullptr;
  }
};

// N pares de túnel abertos ao mesmo tempo (2N conexões no servidor); cada par passa uma mensagem no fim.
void BM_ParesTunel(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    Sessao s;
    // Read after the session exists, so its two control connections are left out of the growth.
    double rss0 = servidor().RSS();
    std::vector<std::pair<std::unique_ptr<agente::ConexaoWS>, std::unique_ptr<agente::ConexaoWS>>> pares;
    auto t0 = steady_clock::now();
    for (int c = 1; c <= n; c++) {
      auto t = s.tunel(c, "tecnico");
      auto d = s.tunel(c, "dono");
      // If just one end opened, it is closed when this pass of the loop ends and the pair is not
      // counted.
      if (t && d) pares.emplace_back(std::move(t), std::move(d));
    }
    double segundos = duration<double>(steady_clock::now() - t0).count();
    int vivos = 0;
    std::string msg(1000, 'p');
    for (auto& [t, d] : pares) {
      d->DefinirPrazoLeitura(base::Relogio::now() + 30s);
      if (!t->Escrever(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), true)) continue;
      auto r = d->Ler();
      if (r && r->dados == msg) vivos++;
    }
    st.counters["pares_vivos"] = vivos;
    st.counters["pares_por_s"] = pares.size() / segundos;
    st.counters["rss_MiB"] = servidor().RSS() - rss0;
  }
}
BENCHMARK(BM_ParesTunel)->Arg(500)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// K pares transferindo ao mesmo tempo, técnico → dono, quadros de 32.781 bytes (o maior do fluxo).
void BM_VazaoTunel(benchmark::State& st) {
  int k = static_cast<int>(st.range(0));
  Sessao s;
  std::vector<std::pair<std::unique_ptr<agente::ConexaoWS>, std::unique_ptr<agente::ConexaoWS>>> pares;
  // Session and tunnels are set up outside the timed loop, so only the transfer is measured.
  for (int c = 1; c <= k; c++) pares.emplace_back(s.tunel(c, "tecnico"), s.tunel(c, "dono"));
  const std::string quadro(32781, 'q');
  // The registered values divide 4096 exactly: k = 64 gives 64 frames per pair. The byte total
  // below uses k * porPar, so it would also follow a rounded-down quotient.
  const int porPar = 4096 / k;  // 4096 quadros (~128 MiB) por iteração, divididos entre os pares
  for (auto _ : st) {
    std::vector<std::thread> ts;
    for (auto& [t, d] : pares) {
      ts.emplace_back([&, t = t.get()] {
        for (int i = 0; i < porPar; i++)
          if (!t->Escrever(std::span(reinterpret_cast<const uint8_t*>(quadro.data()), quadro.size()), true)) return;
      });
      ts.emplace_back([&, d = d.get()] {
        // The deadline is an absolute instant, so each iteration has to renew it.
        d->DefinirPrazoLeitura(base::Relogio::now() + 60s);
        for (int i = 0; i < porPar; i++)
          if (!d->Ler()) return;
      });
    }
    for (auto& t : ts) t.join();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * k * porPar * static_cast<int64_t>(quadro.size()));
}
// UseRealTime matters because the work happens in other threads and in the server process, which
// the main thread's CPU time would not show.
BENCHMARK(BM_VazaoTunel)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
