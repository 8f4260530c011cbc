#include "app/atualizador.h"

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agente/clientehttp.h"
#include "app/app.h"
#include "app/falhas.h"
#include "atualizacao/atualizacao.h"
#include "base/log.h"
#include "config_build.h"
#include "plataforma/processo.h"
#include "protocolo/json.h"

namespace kelvara::app {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string CodificarAtualizacao(const EstadoAtualizacao& e) {
  protocolo::Json j;
  j["fase"] = e.Fase;
  j["versao"] = e.Versao;
  j["progresso"] = e.Progresso;
  j["erro"] = e.Erro;
  j["atual"] = e.Atual;
  return protocolo::Compacto(j);
}

namespace {

fs::path caminho(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

constexpr const char* ErrSessoesAtivas = "encerre os atendimentos em andamento antes de atualizar";

// Espera interrompível; falso quando st foi cancelado.
bool dormir(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, st, d, [] { return false; });
  return !st.stop_requested();
}

// Aplica a mudança sob o mutex e manda a cópia à página depois de soltá-lo.
template <class F>
void mudarAtualizacao(App& a, F&& mudar) {
  EstadoAtualizacao copia;
  {
    std::lock_guard l(a.atu.mu);
    mudar(a.atu.estado);
    a.atu.estado.Atual = build::Versao;
    copia = a.atu.estado;
  }
  a.Emitir("atualizacao", CodificarAtualizacao(copia));
}

void falhouAtualizacao(App& a, const std::string& versao, const std::string& erro) {
  base::Logf("atualizacao {} falhou: {}", versao, erro);
  mudarAtualizacao(a, [&](EstadoAtualizacao& e) {
    e = {};
    e.Fase = "erro";
    e.Versao = versao;
    e.Erro = "Não foi possível atualizar para a versão " + versao + ": " + erro;
  });
}

// Procura com o cliente fixado do agente (8 s).
base::Resultado<std::optional<atualizacao::Disponivel>> procurar(App& a) {
  agente::Cliente cli(8s, a.agente->FixadoServidor());
  // O fechamento do programa para a atualização antes de tudo: a procura também desiste.
  cli.ComParada(a.atu.tarefas.Token());
  return atualizacao::Procurar(
      cli, {agente::BaseHTTP(a.agente->cfg().Atual().servidor), a.modo, build::Versao, build::ChaveAtualizacao});
}

bool semBusca(App& a) {
  return a.agente->cfg().Atual().servidor.empty() || std::string_view(build::Versao) == "dev";
}

}  // namespace

EstadoAtualizacao App::Atualizacao() {
  std::lock_guard l(atu.mu);
  EstadoAtualizacao e = atu.estado;
  e.Atual = build::Versao;
  return e;
}

std::string App::AtualizarAgora() {
  if (agente->SessoesAtivas() > 0) return ErrSessoesAtivas;
  atu.tarefas.Iniciar([this](std::stop_token) { procurarEInstalar(); });
  return "";
}

bool App::procurarEInstalar() {
  {
    std::lock_guard l(atu.mu);
    if (atu.rodando) return false;
    atu.rodando = true;
  }
  struct Fim {
    Atualizador& atu;
    ~Fim() {
      std::lock_guard l(atu.mu);
      atu.rodando = false;
    }
  } fim{atu};

  if (semBusca(*this)) return false;
  auto achado = procurar(*this);
  if (!achado) {
    base::Logf("atualizacao: {}", achado.error().Texto());
    return false;
  }
  if (!*achado) return false;
  const atualizacao::Disponivel& d = **achado;

  std::string exe = atu.exe;
  if (exe.empty()) {
    auto p = atualizacao::ExeAtual();
    if (!p) {
      falhouAtualizacao(*this, d.Versao, p.error().Texto());
      return false;
    }
    exe = *p;
  }

  base::Logf("atualizacao: baixando a versao {}", d.Versao);
  mudarAtualizacao(*this, [&](EstadoAtualizacao& e) {
    e = {};
    e.Fase = "baixando";
    e.Versao = d.Versao;
  });
  // No máximo um evento de progresso a cada 150 ms.
  auto ultimo = std::chrono::steady_clock::now();
  agente::Cliente cliArquivo(600s, agente->FixadoServidor());
  cliArquivo.ComParada(atu.tarefas.Token());
  auto novo = d.Baixar(cliArquivo, exe, [&](double x) {
    auto agora = std::chrono::steady_clock::now();
    if (agora - ultimo <= 150ms) return;
    ultimo = agora;
    mudarAtualizacao(*this, [x](EstadoAtualizacao& e) { e.Progresso = x; });
  }, atu.tarefas.Token());
  if (!novo) {
    falhouAtualizacao(*this, d.Versao, novo.error().Texto());
    return false;
  }

  // O programa está fechando: nada de trocar nem de reabrir.
  if (atu.tarefas.Token().stop_requested()) {
    std::error_code ec;
    fs::remove(caminho(*novo), ec);
    return false;
  }
  mudarAtualizacao(*this, [](EstadoAtualizacao& e) {
    e.Fase = "instalando";
    e.Progresso = 1;
  });
  if (auto s = atualizacao::Trocar(exe, *novo); !s) {
    std::error_code ec;
    fs::remove(caminho(*novo), ec);
    falhouAtualizacao(*this, d.Versao, s.error().Texto());
    return false;
  }

  // O novo processo espera este terminar; os argumentos deste seguem, sem um --apos-atualizar antigo.
  std::vector<std::string> novosArgs{"--apos-atualizar", std::to_string(plataforma::IdDoProcesso())};
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--apos-atualizar") {
      i++;
      continue;
    }
    novosArgs.push_back(args[i]);
  }
  auto iniciado = plataforma::IniciarProcesso(exe, novosArgs);
  if (!iniciado) {
    // O novo fica em .falhou para inspeção; o anterior volta ao lugar só se o novo saiu dele.
    std::error_code ec;
    fs::remove(caminho(exe + ".falhou"), ec);
    fs::rename(caminho(exe), caminho(exe + ".falhou"), ec);
    if (!ec) fs::rename(caminho(exe + ".antigo"), caminho(exe), ec);
    falhouAtualizacao(*this, d.Versao, iniciado.error().Texto());
    return false;
  }
  base::Logf("atualizacao: versao {} instalada, reabrindo", d.Versao);
  std::this_thread::sleep_for(300ms);
  SairDaJanela();
  return true;
}

void App::procurarSempre(std::stop_token st) {
  while (dormir(st, atu.intervalo)) {
    if (semBusca(*this)) continue;
    // Só anuncia: instalar pede o clique ou o próximo início.
    auto achado = procurar(*this);
    if (!achado || !*achado) continue;
    std::string v = (*achado)->Versao;
    mudarAtualizacao(*this, [&](EstadoAtualizacao& e) {
      e = {};
      e.Fase = "disponivel";
      e.Versao = v;
    });
  }
}

void App::enviarFalhaPendente(const std::string& relatorio, std::stop_token st) {
  // O relatório só existe na memória: os arquivos de onde veio já foram truncados.
  for (int i = 0; i < 60; i++) {
    if (!dormir(st, 10s)) return;
    if (agente->EnviarDiagnostico(TituloFalhaAnterior, relatorio, st)) return;
  }
}

}  // namespace kelvara::app
