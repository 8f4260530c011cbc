// kelvara-demo-agentes: um técnico e um cliente (com dispositivos USB de uma árvore sysfs falsa)
// falando com um kelvara-servidor de verdade; mostra o que cada um vê.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "agente/agente.h"
#include "base/log.h"
#include "usbenum/sysfs_falso.h"
#include "usbenum/usbenum.h"

using namespace kelvara;
using namespace std::chrono_literals;

namespace {

struct Lado {
  std::shared_ptr<agente::Config> cfg;
  std::unique_ptr<agente::Agente> ag;
  std::stop_source parar;
  std::jthread tarefa;

  Lado(const std::string& pasta, const char* papel, const std::string& nome, const std::string& servidor,
       const std::string& fixado, const std::string& raizSys) {
    auto c = agente::CarregarConfig(pasta + "/" + papel + ".json");
    if (!c) throw std::runtime_error(c.error().Texto());
    cfg = *c;
    cfg->Papel = papel;
    cfg->Modo = "app";
    cfg->Servidor = servidor;
    cfg->Nome = nome;
    agente::OpcoesAgente o;
    o.fixado = fixado;
    if (raizSys.empty()) o.listar = [] { return base::Resultado<std::vector<protocolo::Dispositivo>>({}); };
    else o.listar = [raizSys] { return usbenum::ListarEm(raizSys); };
    ag = std::make_unique<agente::Agente>(cfg, std::make_unique<agente::SemSessoesUSB>(), o);
    tarefa = std::jthread([this] { ag->Executar(parar.get_token()); });
  }
  ~Lado() {
    parar.request_stop();
    tarefa.join();
  }
};

template <class F>
bool esperar(F f) {
  for (int i = 0; i < 1500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void mostrar(const char* quem, agente::Agente& ag) {
  auto e = ag.Estado();
  std::printf("\n[%s] conectado=%s erro=%s\n", quem, e.Conectado ? "sim" : "não", e.Erro.c_str());
  for (const auto& n : e.Nos) {
    std::printf("  PC %s (%s, %s)\n", n.Nome.c_str(), n.Papel.c_str(), n.Online ? "online" : "offline");
    for (const auto& d : n.Dispositivos)
      std::printf("    - %-32s %-10s %s%s\n", d.Nome.c_str(), d.Classe.c_str(), d.Descricao.c_str(),
                  d.Bloqueado ? "  [bloqueado]" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string servidor, fixado, chave;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--servidor") servidor = argv[i + 1];
    else if (a == "--fixado") fixado = argv[i + 1];
    else if (a == "--chave-cadastro") chave = argv[i + 1];
  }
  if (servidor.empty() || chave.empty()) {
    std::fprintf(stderr, "uso: kelvara-demo-agentes --servidor wss://host:porta/ws --fixado HEX --chave-cadastro K\n");
    return 2;
  }
  usbenum::SysfsFalso sysfs;
  if (auto s = usbenum::MontarTecladoCompostoHubArmazenamento(sysfs); !s) {
    std::fprintf(stderr, "sysfs falso: %s\n", s.error().Texto().c_str());
    return 1;
  }
  std::string pasta = sysfs.Raiz() + "-config";
  std::filesystem::create_directories(pasta);
  try {
    Lado tec(pasta, "tecnico", "Notebook do técnico", "", fixado, "");
    std::printf("== técnico cria a conta (com a chave de cadastro) e entra\n");
    if (auto s = tec.ag->Entrar(servidor, "tecnico@exemplo.com", "senha-da-demo-123", chave); !s) {
      std::fprintf(stderr, "entrar: %s\n", s.error().Texto().c_str());
      return 1;
    }
    if (!esperar([&] { return tec.ag->Estado().Conectado; })) return 1;
    std::string codigo = tec.ag->Estado().Conta->CodigoCliente;
    std::printf("código de atendimento da conta: %s\n", codigo.c_str());

    Lado cli(pasta, "cliente", "PC da loja", servidor, fixado, sysfs.Raiz());
    std::printf("== cliente digita o código em minúsculas, com espaços\n");
    std::string digitado = "  " + codigo + " ";
    for (auto& ch : digitado) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    cli.ag->DefinirCodigo(digitado);
    if (!esperar([&] {
          for (const auto& n : tec.ag->Estado().Nos)
            if (n.ID == cli.cfg->ID && n.Online && !n.Dispositivos.empty()) return true;
          return false;
        }))
      return 1;
    mostrar("cliente", *cli.ag);
    mostrar("técnico", *tec.ag);

    std::printf("\n== cliente libera o teclado (bloqueado por padrão): o técnico passa a vê-lo\n");
    cli.ag->Bloquear(std::string(usbenum::exemplo::IdTeclado), false);
    esperar([&] {
      for (const auto& n : tec.ag->Estado().Nos)
        if (n.ID == cli.cfg->ID)
          for (const auto& d : n.Dispositivos)
            if (d.ID == usbenum::exemplo::IdTeclado) return true;
      return false;
    });
    mostrar("técnico", *tec.ag);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::filesystem::remove_all(pasta);
  return 0;
}
