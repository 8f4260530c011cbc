#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include "agente/config.h"
#include "agente/vhci.h"
#include "app/app.h"
#include "app/falhas.h"
#include "base/log.h"
#include "config_build.h"
#include "janela/janela.h"
#if defined(KELVARA_APOIO_TESTE) && !defined(_WIN32)
#include "usbenum/usbenum.h"
#endif

using namespace kelvara;

namespace {

#ifndef _WIN32
// SIGINT e SIGTERM pedem o fechamento ordenado, como fechar a janela. O tratador só acorda uma
// tarefa (nada de máscara de sinais bloqueados: ela passaria aos programas que este inicia).
int g_sinal = -1;
void aoSinal(int) {
  uint64_t um = 1;
  (void)!write(g_sinal, &um, sizeof um);
}

class Sinais {
 public:
  Sinais() : sinal_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fim_(eventfd(0, EFD_CLOEXEC)) {
    g_sinal = sinal_;
    struct sigaction sa {};
    sa.sa_handler = aoSinal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  void Ouvir(std::function<void()> f) {
    t_ = std::thread([this, f] {
      for (;;) {
        pollfd p[2] = {{sinal_, POLLIN, 0}, {fim_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        uint64_t n = 0;
        if (read(sinal_, &n, sizeof n) == sizeof n) {
          base::Log("sinal de término recebido, fechando");
          f();
        }
      }
    });
  }
  // Depois disto nenhum sinal chama mais a janela (que vai ser destruída).
  void Parar() {
    uint64_t um = 1;
    (void)!write(fim_, &um, sizeof um);
    if (t_.joinable()) t_.join();
  }
  ~Sinais() { Parar(); }

 private:
  int sinal_ = -1, fim_ = -1;
  std::thread t_;
};
#endif

[[noreturn]] void fatal(const std::string& texto) {
  base::Log(texto);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  Sinais sinais;
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string modo = app::escolherModo(build::ModoPadrao, args);
  app::esperarVersaoAnterior(args);

  // A trava de instância vem antes do registro desta execução: uma segunda abertura no mesmo modo não
  // pode reescrever o registro da primeira, que ainda roda.
  bool outraAberta = false;
  auto instancia = janela::TomarInstancia("kelvara-" + modo, agente::PastaDoUsuario(), outraAberta);
  if (!instancia) fatal(instancia.error().Texto());
  if (outraAberta) {
    base::Logf("kelvara já está aberto no modo {}: a janela aberta vem para a frente", modo);
    return 0;
  }

  std::string falha = app::prepararRegistroDeFalhas(modo);

  std::string servidorPadrao = build::ServidorPadrao;
  agente::OpcoesAgente opcoes;
#ifdef KELVARA_APOIO_TESTE
  // Só no executável de teste (kelvara-teste), nunca no programa entregue: servidor, certificado
  // fixado e árvore sysfs do teste.
  if (const char* v = std::getenv("KELVARA_TESTE_SERVIDOR")) servidorPadrao = v;
  if (const char* v = std::getenv("KELVARA_TESTE_FIXADO")) opcoes.fixado = std::string(v);
  // Antes de criar o App: as sessões escolhem o controlador virtual ao nascer.
  if (const char* v = std::getenv("KELVARA_USBIP"); v && *v) agente::UsarFerramentaUsbip(v);
#ifndef _WIN32
  if (const char* v = std::getenv("KELVARA_TESTE_SYSFS")) {
    std::string raiz = v;
    opcoes.listar = [raiz] { return usbenum::ListarEm(raiz); };
  }
#endif
#endif
  auto a = app::NovoApp(modo, servidorPadrao, std::move(opcoes));
  if (!a) fatal(a.error().Texto());
  auto& aplicacao = **a;
  aplicacao.falhaAnterior = falha;
  aplicacao.args = args;
  auto& cfg = aplicacao.agente->cfg();
  base::Logf("kelvara {} iniciado no modo {} (id {}, servidor {})", build::Versao, modo, cfg.ID,
             cfg.Atual().servidor);

  bool cliente = modo == app::ModoCliente;
  janela::Opcoes o;
  o.titulo = cliente ? "Kelvara - Atendimento" : "Kelvara - Tecnico";
  o.largura = cliente ? 480 : 560;
  o.altura = cliente ? 620 : 780;
  o.modo = modo;
#ifdef KELVARA_APOIO_TESTE
  // Testes e demo: sem navegador, e o endereço da página (com o segredo) num arquivo para o teste abrir.
  if (const char* v = std::getenv("KELVARA_NAVEGADOR")) o.semNavegador = std::string_view(v) == "nenhum";
  if (const char* v = std::getenv("KELVARA_ENDERECO_PAGINA")) o.arquivoEndereco = v;
  if (const char* v = std::getenv("KELVARA_CAPTURA")) o.captura = v;
  if (const char* v = std::getenv("KELVARA_CAPTURA_TEXTO")) o.capturaTexto = v;
#endif

  // --janela=navegador ou --janela=gtk; sem escolha, a janela nativa onde existe.
  std::string casca;
#ifdef KELVARA_COM_GTK
  casca = "gtk";
#else
  casca = "navegador";
#endif
  for (const auto& x : args)
    if (x.starts_with("--janela=")) casca = x.substr(9);

  // A janela chama o App (início, fim, métodos) e o App chama a janela (eventos, título, fechar).
  janela::Janela* jp = nullptr;
  o.aoIniciar = [&] {
    aplicacao.LigarJanela([jp](const std::string& ev, const std::string& json) { jp->Emitir(ev, json); },
                          [jp] { jp->Sair(); });
    aplicacao.startup([jp](const std::string& t) { jp->DefinirTitulo(t); });
  };
  o.aoFechar = [&] { aplicacao.shutdown(); };
  o.chamar = [&](const std::string& m, const std::string& x) { return app::ChamarMetodo(aplicacao, m, x); };

  std::unique_ptr<janela::Janela> j;
  if (casca == "navegador") j = janela::NovaJanelaNavegador(std::move(o));
#ifdef KELVARA_COM_GTK
  else if (casca == "gtk") j = janela::NovaJanelaGtk(std::move(o));
#endif
  else fatal("janela desconhecida: " + casca + " (use --janela=navegador)");
  jp = j.get();
  (*instancia)->AoTrazer([jp] {
    base::Log("outra abertura no mesmo modo: janela trazida para a frente");
    jp->Trazer();
  });
#ifndef _WIN32
  sinais.Ouvir([jp] { jp->Sair(); });
#endif
  auto s = j->Rodar();
  // A janela acabou: nada mais a chama (sinal, outra execução, o App ao ser destruído).
  (*instancia)->AoTrazer(nullptr);
#ifndef _WIN32
  sinais.Parar();
#endif
  aplicacao.SoltarJanela();
  if (!s) fatal(s.error().Texto());
  return 0;
}
