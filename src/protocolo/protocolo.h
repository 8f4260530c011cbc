// Registros trocados com o servidor de retransmissão e compartilhados com a página.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/erro.h"
#include "base/tempo.h"

namespace kelvara::protocolo {

// Papel de um nó: "tecnico" ou "cliente".
using Papel = std::string;
inline constexpr std::string_view PapelTecnico = "tecnico";
inline constexpr std::string_view PapelCliente = "cliente";

// Versão do protocolo enviada no "ola".
inline constexpr int VersaoProtocolo = 5;

struct InfoConta {
  std::string Email;
  std::string CodigoCliente;
  bool operator==(const InfoConta&) const = default;
};

struct Ola {
  std::string ID;
  std::string Nome;
  protocolo::Papel Papel;
  std::string Modo;
  std::string Credencial;
  int Versao = 0;
  bool operator==(const Ola&) const = default;
};

struct Dispositivo {
  std::string ID;
  std::string Nome;
  std::string Descricao;
  std::string Classe;
  std::string VID;
  std::string PID;
  std::string Driver;
  bool Bloqueado = false;
  std::string Firmware;
  std::string EmUsoPor;
  std::string EmUsoPorNome;
  std::string Recomendacao;
  bool operator==(const Dispositivo&) const = default;
};

struct No {
  std::string Conta;
  std::string ID;
  std::string Nome;
  protocolo::Papel Papel;
  std::string Modo;
  bool Online = false;
  base::Tempo UltimoContato;
  std::vector<protocolo::Dispositivo> Dispositivos;
  bool operator==(const No&) const = default;
};

struct Mensagem {
  std::string Tipo;
  std::optional<protocolo::Ola> Ola;
  std::vector<protocolo::Dispositivo> Dispositivos;
  std::vector<protocolo::No> Nos;
  std::string No;
  std::string Dispositivo;
  std::string Tecnico;
  std::string Texto;
  std::string Codigo;
  std::string Sessao;
  int64_t Canal = 0;
  std::optional<InfoConta> Conta;
  std::string Token;
  std::vector<std::string> Sessoes;
  bool operator==(const Mensagem&) const = default;
};

struct PedidoLogin {
  std::string Email;
  std::string Senha;
  std::string ChaveCadastro;
  bool operator==(const PedidoLogin&) const = default;
};

struct RespostaLogin {
  std::string Token;
  InfoConta Conta;
  std::string Erro;
  bool operator==(const RespostaLogin&) const = default;
};

// JSON compacto de cada registro, na ordem dos campos e com as omissões de cada um.
std::string Codificar(const Mensagem& m);
std::string Codificar(const PedidoLogin& p);
std::string Codificar(const RespostaLogin& r);
std::string Codificar(const No& n);
std::string Codificar(const Dispositivo& d);
// O "estado" com os nós já codificados (cada um como Codificar(No)): o mesmo texto que Codificar da
// mensagem, sem recodificar nós que não mudaram.
std::string CodificarEstado(std::span<const std::string_view> nos);

// Chave ausente = valor zero, chave desconhecida ignorada, tipo errado = erro.
base::Resultado<Mensagem> DecodificarMensagem(std::string_view json);
base::Resultado<PedidoLogin> DecodificarPedidoLogin(std::string_view json);
base::Resultado<RespostaLogin> DecodificarRespostaLogin(std::string_view json);

}  // namespace kelvara::protocolo
