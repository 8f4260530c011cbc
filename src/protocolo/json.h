// Conversões JSON dos registros, para quem monta objetos maiores (estado, servidor).
#pragma once

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "protocolo/protocolo.h"

namespace kelvara::protocolo {

using Json = nlohmann::ordered_json;

Json ParaJson(const InfoConta& v);
Json ParaJson(const Ola& v);
Json ParaJson(const Dispositivo& v);
Json ParaJson(const No& v);
Json ParaJson(const Mensagem& v);
Json ParaJson(const PedidoLogin& v);
Json ParaJson(const RespostaLogin& v);
// JSON compacto, sem exceção para UTF-8 inválido (vira U+FFFD).
std::string Compacto(const Json& j);
// Lista vazia vira null.
Json ListaParaJson(const std::vector<Dispositivo>& v);
Json ListaParaJson(const std::vector<No>& v);

base::Status DeJson(const nlohmann::json& j, InfoConta& v);
base::Status DeJson(const nlohmann::json& j, Ola& v);
base::Status DeJson(const nlohmann::json& j, Dispositivo& v);
base::Status DeJson(const nlohmann::json& j, No& v);
base::Status DeJson(const nlohmann::json& j, Mensagem& v);
base::Status DeJson(const nlohmann::json& j, PedidoLogin& v);
base::Status DeJson(const nlohmann::json& j, RespostaLogin& v);

// Leitores de campo: chave ausente ou null deixa o valor zero; tipo errado é erro.
base::Status LerCampo(const nlohmann::json& obj, const char* chave, std::string& v);
base::Status LerCampo(const nlohmann::json& obj, const char* chave, bool& v);
base::Status LerCampo(const nlohmann::json& obj, const char* chave, int64_t& v);
base::Status LerCampo(const nlohmann::json& obj, const char* chave, int& v);
base::Status LerCampo(const nlohmann::json& obj, const char* chave, base::Tempo& v);

// Confere que j é um objeto (null vale como objeto vazio) antes de ler os campos.
base::Status ExigirObjeto(const nlohmann::json& j, const char* nome);

}  // namespace kelvara::protocolo
