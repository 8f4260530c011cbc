// As contas pelo HTTP: cadastro, login, logout e diagnósticos. Sem rede aqui: o servidor.cpp lê o
// pedido, chama numa tarefa do grupo pesado (scrypt e banco) e escreve a resposta.
#pragma once

#include <string>

namespace kelvara::servidor {

class Banco;
class Central;
class Limitador;

struct RespostaApi {
  unsigned status = 200;
  std::string corpo;
  std::string tipo = "application/json";
};

class Api {
 public:
  // `senhaFicticia`: um resumo que nunca confere, para igualar o tempo de resposta de e-mails que não existem.
  Api(Banco& banco, Central& central, Limitador& porEndereco, Limitador& porEmail, std::string chaveCadastro,
      std::string senhaFicticia);
  RespostaApi Entrar(const std::string& corpo, const std::string& endereco, bool cadastro);
  RespostaApi Sair(const std::string& token);
  RespostaApi Diagnostico(const std::string& credencial, const std::string& no, std::string corpo,
                          const std::string& endereco);

 private:
  Banco& banco_;
  Central& central_;
  Limitador& porEndereco_;
  Limitador& porEmail_;
  std::string chaveCadastro_;
  std::string senhaFicticia_;
};

}  // namespace kelvara::servidor
