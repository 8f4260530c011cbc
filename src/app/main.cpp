#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "config_build.h"

using namespace kelvara;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string modo = app::escolherModo(build::ModoPadrao, args);

  auto a = app::NovoApp(modo, build::ServidorPadrao);
  if (!a) {
    base::Log(a.error().Texto());
    return 1;
  }
  auto& cfg = (*a)->agente->cfg();
  base::Logf("kelvara {} iniciado no modo {} (id {}, servidor {})", build::Versao, modo, cfg.ID, cfg.Atual().servidor);
  // A janela e o agente ainda não existem neste build: o programa termina depois de montar o App.
  base::Log("janela indisponível neste build; encerrando após preparar a configuração");
  return 0;
}
