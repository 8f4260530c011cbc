#include "agente/agente.h"

namespace kelvara::agente {

// Provisório até o envio de diagnósticos existir.
base::Status Agente::EnviarDiagnostico(const std::string&, const std::string&) {
  return base::Falha("envio de diagnostico indisponivel neste build");
}

}  // namespace kelvara::agente
