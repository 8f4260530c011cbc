// Prova de resistência: dois fluxos trocam muitos bytes nos dois sentidos enquanto o
// transporte por baixo é derrubado a todo momento e refeito por um mantenedor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "retomavel/fluxo.h"
#include "retomavel/memoria.h"

namespace kelvara::retomavel {

struct OpcoesResistencia {
  uint64_t bytesPorSentido = 256ull << 20;
  std::chrono::milliseconds corteMin{50};
  std::chrono::milliseconds corteMax{500};
  // Garantia de que a prova termina sozinha mesmo se algo travar.
  std::chrono::seconds limite{240};
  std::chrono::nanoseconds tolerancia = std::chrono::seconds(60);
  Opcoes fluxo{};
  uint64_t semente = 0;  // 0: escolhida ao acaso
};

struct RelatorioResistencia {
  std::string erro;  // vazio quando cada lado recebeu exatamente o que o outro mandou
  uint64_t recebidosAB = 0;
  uint64_t recebidosBA = 0;
  std::string resumoEnviadoAB, resumoRecebidoAB;  // SHA-256 em hexadecimal
  std::string resumoEnviadoBA, resumoRecebidoBA;
  int cortes = 0;
  int apertos = 0;         // Conectar bem-sucedidos, somando os dois lados
  int apertosFalhos = 0;
  uint64_t semente = 0;
  std::chrono::nanoseconds duracao{};
};

// Cada chamada da fábrica dá um transporte novo para cada lado.
RelatorioResistencia Resistencia(FabricaPares fabrica, OpcoesResistencia o = {});

}  // namespace kelvara::retomavel
