// Segredos do servidor: senhas (scrypt), tokens, códigos de atendimento e o limite de tentativas.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace kelvara::servidor {

// Custo do scrypt: N = 2^logN, r, p. O padrão segue a recomendação usual para senhas.
struct CustoScrypt {
  int logN = 17;
  int r = 8;
  int p = 1;
};

// "scrypt$logN$r$p$sal$hash" (sal e hash em base64); o custo vai junto para poder mudar depois.
base::Resultado<std::string> ResumirSenha(std::string_view senha, CustoScrypt custo = {});
// Confere em tempo constante; um texto guardado malformado nunca confere.
bool ConferirSenha(std::string_view senha, std::string_view guardado);

// 32 bytes da fonte segura, em hexadecimal: tokens de login e de cliente.
base::Resultado<std::string> NovoToken();
// 16 bytes da fonte segura, em hexadecimal: identificador de sessão USB.
base::Resultado<std::string> NovaSessao();
// Oito letras fáceis de ditar (sem I nem O), como "ABCD-EFGH".
base::Resultado<std::string> NovoCodigo();
// Aceita o código como o cliente digitou (minúsculas, brancos, sem hífen); nada quando não tem a forma.
std::optional<std::string> NormalizarCodigo(std::string_view texto);

// SHA-256 em hexadecimal: é o que se guarda de tokens e códigos.
std::string Resumo(std::string_view segredo);
bool IguaisTempoConstante(std::string_view a, std::string_view b);

class Banco;

// Falhas recentes por chave (endereço, e-mail) numa janela; acima do máximo a chave fica bloqueada
// até as falhas mais antigas saírem da janela. Com um banco, as falhas ficam nele (só o resumo da
// chave): valem para todos os servidores do mesmo banco e sobrevivem a um reinício; os instantes
// são então os do relógio de parede e `agora` não é usado.
class Limitador {
 public:
  using Relogio = std::chrono::steady_clock;
  Limitador(size_t maximo, std::chrono::seconds janela) : maximo_(maximo), janela_(janela) {}
  void UsarBanco(Banco* b) { banco_ = b; }
  bool Bloqueado(const std::string& chave, Relogio::time_point agora = Relogio::now()) {
    return Falhas(chave, agora) >= maximo_;
  }
  // As falhas da chave ainda na janela: quem entra sem nenhuma não precisa de Limpar.
  size_t Falhas(const std::string& chave, Relogio::time_point agora = Relogio::now());
  bool Excede(size_t falhas) const { return falhas >= maximo_; }
  void Falhou(const std::string& chave, Relogio::time_point agora = Relogio::now());
  void Limpar(const std::string& chave);

 private:
  void podar(std::deque<Relogio::time_point>& d, Relogio::time_point agora) const;

  std::mutex mu_;
  size_t maximo_;
  std::chrono::seconds janela_;
  Banco* banco_ = nullptr;
  std::map<std::string, std::deque<Relogio::time_point>> falhas_;
};

}  // namespace kelvara::servidor
