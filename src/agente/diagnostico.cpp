/*
 * Sends a diagnostic report to the configured server as plain text over an authenticated POST. It
 * copies the login data from the configuration, puts a short header before the text, cuts an
 * oversized body and turns transport errors and unexpected statuses into a Falha.
 */
#include <fmt/format.h>

#include "agente/agente.h"
#include "agente/clientehttp.h"
#include "base/log.h"
#include "config_build.h"
#include "plataforma/hora.h"

namespace kelvara::agente {

namespace {
constexpr size_t limiteRelatorio = 921600;  // 900 KiB
}

base::Status Agente::EnviarDiagnostico(const std::string& titulo, const std::string& texto, std::stop_token st) {
  auto at = cfg_->Atual();
  if (at.servidor.empty() || at.credencial.empty()) return base::Falha("sem login");
  std::string id, papel;
  {
    // Atual has already released mu, which is not recursive, so it can be taken again here.
    std::lock_guard l(cfg_->mu);
    id = cfg_->ID;
    papel = cfg_->Papel;
  }
  std::string corpo = fmt::format("Kelvara {} · {} · PC {} ({}) · {}\n{} · {}\n\n", build::Versao, papel, at.nome, id,
                                  "windows", titulo, plataforma::HoraLocalRFC3339());
  corpo += texto;
  // O corte é na contagem de bytes, mesmo no meio de um caractere.
  if (corpo.size() > limiteRelatorio) {
    // The marker is added after the cut, so a cut body ends up 11 bytes above the limit: 921611.
    corpo.resize(limiteRelatorio);
    corpo += "\n(cortado)\n";
  }
  std::string url = BaseHTTP(at.servidor) + "/api/diagnostico";
  Cliente cli(std::chrono::seconds(30), fixado());
  cli.ComParada(st);
  auto r = cli.Post(url, std::move(corpo), "text/plain; charset=utf-8",
                    {{"Authorization", "Bearer " + at.credencial}, {"X-No", id}});
  if (!r) {
    // Endereço que nem forma uma requisição volta sem registro; falha de transporte é registrada.
    const std::string& e = r.error().Texto();
    // Matched by the start of the message, so rewording these errors where they are created
    // changes what gets logged.
    if (e.starts_with("endereço inválido") || e.starts_with("porta inválida") || e.starts_with("endereço sem servidor") ||
        e.starts_with("esquema não suportado"))
      return base::Falha(r.error());
    base::Logf("diagnostico nao enviado: {}", e);
    return base::Falha(r.error());
  }
  base::Logf("diagnostico enviado ({}): {}", titulo, r->status);
  if (r->status != 200 && r->status != 204) return base::Falha(fmt::format("servidor respondeu {}", r->status));
  return {};
}

}  // namespace kelvara::agente
