/*
 * Deals at startup with what the previous run left behind. prepararRegistroDeFalhas reads that
 * run's failure file and log, lets montarRelatorio decide whether they call for a report, and only
 * then sets up the failure file and log of this run. esperarVersaoAnterior waits for the process
 * that started the update, then removes the old executable in the background. Failures along the
 * way are logged or passed over, so startup goes on.
 */
#include "app/falhas.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agente/config.h"
#include "atualizacao/atualizacao.h"
#include "base/log.h"
#include "config_build.h"
#include "plataforma/processo.h"
#include "plataforma/relator_falhas.h"

namespace kelvara::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string_view aparar(std::string_view s) {
  const char* brancos = " \t\n\r\f\v";
  auto ini = s.find_first_not_of(brancos);
  if (ini == std::string_view::npos) return {};
  return s.substr(ini, s.find_last_not_of(brancos) - ini + 1);
}

// A missing file gives nullopt and an empty one gives "". montarRelatorio needs the difference: no
// log means no report, an empty log means a run that never closed normally.
std::optional<std::string> lerInteiro(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream o;
  o << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return std::move(o).str();
}

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// A limpeza do executável antigo: dona da tarefa até o fim do processo (a saída a cancela).
std::jthread& limpeza() {
  static std::jthread t;
  return t;
}

}  // namespace

void esperarVersaoAnterior(std::span<const std::string> args) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] != "--apos-atualizar") continue;
    const std::string& v = args[i + 1];
    int64_t pid = 0;
    auto [fim, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
    // The whole value must be a number: "123x" stops before the end, "-5" is refused by its sign,
    // and an overflow sets ec.
    if (ec != std::errc() || fim != v.data() + v.size() || v.empty() || v[0] == '-') continue;
    // O processo anterior solta a trava de instância e o arquivo do executável ao terminar.
    plataforma::EsperarFimDoProcesso(pid, 20000ms);
  }
  auto exe = atualizacao::ExeAtual();
  if (!exe) return;
  // The lambda keeps its own copy of the path, since exe is gone when this function returns.
  limpeza() = std::jthread([p = *exe](std::stop_token st) { atualizacao::LimparAntigo(p, st); });
}

// With n = 4, "ab\ncd\nef" is cut to "d\nef" and returned as "ef". A tail without a line break is
// returned whole, even if it starts mid-line.
std::string ultimos(std::string_view bytes, size_t n) {
  if (bytes.size() <= n) return std::string(bytes);
  std::string_view cauda = bytes.substr(bytes.size() - n);
  // Cortado: começa numa linha inteira.
  if (auto q = cauda.find('\n'); q != std::string_view::npos) cauda.remove_prefix(q + 1);
  return std::string(cauda);
}

std::string montarRelatorio(std::string_view falha, const std::optional<std::string>& registro) {
  std::string_view c = aparar(falha);
  auto cauda = [&] {
    return "\nultimas linhas do registro da execucao anterior:\n\n" + ultimos(registro ? *registro : "", 65536);
  };
  // A recorded failure wins, even when the log ends with a normal closing.
  if (!c.empty()) return "o programa quebrou; erro:\n\n" + std::string(c) + "\n" + cauda();
  if (registro && registro->find(LinhaFechadoNormalmente) == std::string::npos)
    return "o programa fechou sem passar pelo encerramento normal (sem erro gravado: travou, foi finalizado ou o "
           "Windows desligou com ele aberto)\n" +
           cauda();
  return "";
}

std::string prepararRegistroDeFalhas(const std::string& modo) {
  const std::string u = agente::PastaDoUsuario();
  fs::path pasta(std::u8string(reinterpret_cast<const char8_t*>(u.data()), u.size()));
  std::error_code ec;
  if (!fs::exists(pasta, ec)) {
    fs::create_directories(pasta, ec);
    // Applied only to a directory that did not exist before; the permissions of an existing one
    // are left alone.
    fs::permissions(pasta, fs::perms::owner_all, ec);
  }
  fs::path arqFalha = pasta / ("falha-" + modo + ".txt");
  fs::path arqRegistro = pasta / ("programa-" + modo + ".log");

  // Os dois arquivos da execução anterior são lidos antes de serem truncados por esta.
  std::string falha = lerInteiro(arqFalha).value_or("");
  std::optional<std::string> registro = lerInteiro(arqRegistro);
  std::string relatorio = montarRelatorio(falha, registro);

  if (auto s = plataforma::InstalarRelatorDeFalhas(utf8(arqFalha)); !s)
    base::Logf("arquivo de falha: {}", s.error().Texto());
  { std::ofstream truncar(arqRegistro, std::ios::binary | std::ios::trunc); }
  if (auto s = base::LogParaArquivo(utf8(arqRegistro)); !s) base::Logf("registro: {}", s.error().Texto());
  // From here until the normal closing line is written, the next run would read this log as an
  // abnormal end.
  base::Logf("== aberto: Kelvara {} ({})", build::Versao, modo);
  return relatorio;
}

}  // namespace kelvara::app
