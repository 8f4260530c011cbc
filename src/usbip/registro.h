// O registro de transferências de um aparelho compartilhado, a identificação do firmware
// e a chave de depuração do servidor USB/IP.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/conexao.h"

namespace kelvara::usbip {

class Registro {
 public:
  // inicio: de onde contam os carimbos e a duração.
  explicit Registro(base::Instante inicio = base::Relogio::now());

  // Chamada uma única vez, com o nome do firmware reconhecido. O dono a define antes de
  // entregar o registro a qualquer sessão.
  std::function<void(const std::string&)> AoIdentificar;
  // Chamada uma única vez, na primeira transferência que volta com o aparelho sumido. Definida
  // como AoIdentificar, antes de o registro ir a uma sessão.
  std::function<void()> AoSumir;

  template <class... A>
  void anotar(fmt::format_string<A...> f, A&&... a) {
    anotarLinha(fmt::format(f, std::forward<A>(a)...));
  }
  void anotarLinha(std::string_view msg);
  // Conta uma transferência concluída; status diferente de 0 conta como erro.
  void transferencia(uint8_t ep, uint32_t status);
  // Procura o firmware nos dados de uma transferência IN bem-sucedida.
  void firmware(uint16_t vid, std::span<const uint8_t> dados);

  bool Vazio() const;
  std::string Texto() const;

 private:
  mutable std::mutex mu;
  base::Instante inicio;
  size_t max = 6000;
  std::vector<std::string> linhas;
  size_t cortado = 0;
  uint64_t total = 0;
  std::map<std::string, uint64_t> erros;
  bool identificado = false;
  bool sumiu = false;
};

std::shared_ptr<Registro> NovoRegistro();

// Nome do firmware Scanmatik reconhecido nos dados, ou vazio.
std::string identificarFirmware(uint16_t vid, std::span<const uint8_t> dados);

// Hexadecimal dos bytes, cortado em max bytes com reticências.
std::string hexCurto(std::span<const uint8_t> dados, size_t max);

// d arredondada ao múltiplo de m mais próximo; o meio vai para longe do zero.
std::chrono::nanoseconds arredondar(std::chrono::nanoseconds d, std::chrono::nanoseconds m);
// Duração em horas, minutos e segundos inteiros (arredondada), como "1m30s".
std::string duracaoSegundos(std::chrono::nanoseconds d);

// Valor da variável KELVARA_DEPURAR que liga a depuração: só "1".
bool depuracaoDe(const char* valor);
// Modo de depuração do processo, fixado na partida.
bool Depurando();

}  // namespace kelvara::usbip
