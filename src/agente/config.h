// A configuração de um modo: identidade, nome, servidor, credencial e bloqueios do cliente.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/erro.h"
#include "protocolo/protocolo.h"

namespace kelvara::agente {

// Pasta do programa por usuário (a de configuração do sistema + "Kelvara").
std::string PastaDoUsuario();

class Config {
 public:
  std::string ID;
  std::string Nome;
  std::string Servidor;
  std::string Credencial;  // em memória o valor puro; no arquivo só a forma protegida
  std::string Email;
  protocolo::Papel Papel;
  std::string Modo;
  std::map<std::string, bool> Bloqueios;
  std::string arquivo;
  mutable std::mutex mu;

  // Trava mu e grava o arquivo.
  base::Status Salvar();
  // Grava o arquivo; quem chama já segura mu.
  base::Status salvar();

  struct Atuais {
    std::string servidor, credencial, nome;
  };
  Atuais Atual() const;
  base::Status Renomear(const std::string& nome);
  base::Status definirBloqueio(const std::string& dispositivo, bool bloqueado);
  // {bloqueado, existe}: existe é falso quando o cliente nunca escolheu para o dispositivo.
  std::pair<bool, bool> bloqueio(const std::string& dispositivo) const;
};

// Lê (ou cria) o arquivo, completa id e nome e grava de volta.
base::Resultado<std::shared_ptr<Config>> CarregarConfig(const std::string& arquivo);

}  // namespace kelvara::agente
