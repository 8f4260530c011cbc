#include "app/atualizador.h"

#include "app/app.h"
#include "protocolo/json.h"

namespace kelvara::app {

std::string CodificarAtualizacao(const EstadoAtualizacao& e) {
  protocolo::Json j;
  j["fase"] = e.Fase;
  j["versao"] = e.Versao;
  j["progresso"] = e.Progresso;
  j["erro"] = e.Erro;
  j["atual"] = e.Atual;
  return protocolo::Compacto(j);
}

// Provisório até a atualização assinada existir: nada é procurado.
EstadoAtualizacao App::Atualizacao() {
  std::lock_guard l(atu.mu);
  return atu.estado;
}
std::string App::AtualizarAgora() { return ""; }
bool App::procurarEInstalar() { return false; }
void App::procurarSempre(std::stop_token) {}
void App::enviarFalhaPendente(const std::string&, std::stop_token) {}

}  // namespace kelvara::app
