// Regras da listagem de aparelhos USB que valem para todos os sistemas: nomes, descrições,
// bloqueio padrão, ids, exclusões e ordem. Cada backend só lê o que o sistema informa.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocolo/protocolo.h"

namespace kelvara::usbenum {

// Classe e descrição de um aparelho USB que carrega um mouse ou teclado.
inline constexpr std::string_view ClasseEntrada = "Entrada";
inline constexpr std::string_view DescricaoEntrada = "Dispositivo de interface humana (mouse/teclado)";

// Descrição em português de uma classe de instalação ("Dispositivo USB" para as desconhecidas).
std::string descreverClasse(std::string_view classe);

// Aparelhos desta classe ficam bloqueados até o cliente liberar: mouse, teclado, entrada.
bool BloqueadoPorPadrao(std::string_view classe);

// O que um backend leu de um aparelho, antes das regras comuns.
struct Lido {
  std::string id;         // id de instância como lido
  std::string descricao;  // descrição do aparelho
  std::string relatado;   // descrição que o próprio aparelho informa no barramento
  std::string amigavel;   // nome amigável
  std::string classe;     // classe de instalação como lida
  std::string servico;    // serviço (driver) como lido
  bool entrada = false;   // carrega um mouse ou teclado
};

// Monta o registro publicado: nome, descrição, classe, driver, VID e PID.
protocolo::Dispositivo montar(const Lido& l);

// Nome: descrição relatada, senão nome amigável, senão descrição; escolhido antes de aparar.
std::string escolherNome(std::string_view relatado, std::string_view amigavel, std::string_view descricao);

// VID e PID (4 dígitos hexadecimais em maiúsculas) de um id de instância; vazios sem o padrão.
struct VidPid {
  std::string VID;
  std::string PID;
  bool operator==(const VidPid&) const = default;
};
VidPid lerIds(std::string_view id);

// Hub raiz, interface de aparelho composto ou o aparelho excluído de propósito (qualquer caixa).
bool idExcluido(std::string_view id);

// Serviço de hub externo ("usbhub", "usbhub3", "usbhub20", qualquer caixa).
bool servicoDeHub(std::string_view servico);

// Ordena pelo nome, byte a byte.
void ordenar(std::vector<protocolo::Dispositivo>& lista);

// Ids de instância são ASCII: a caixa alta só troca letras ASCII.
std::string maiusculas(std::string_view s);
// Caixa baixa Unicode (latim, grego, cirílico e as formas de largura total).
std::string minusculas(std::string_view s);
// Igualdade ignorando a caixa pelo dobramento simples do Unicode.
bool iguaisSemCaixa(std::string_view a, std::string_view b);
// Tira os espaços em branco Unicode do começo e do fim.
std::string aparar(std::string_view s);

}  // namespace kelvara::usbenum
