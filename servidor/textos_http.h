// Os textos que chegam de fora pelo HTTP (consultas, nomes de arquivo, e-mails, endereços) e os arquivos
// que o servidor lê e grava: sem a Beast, que fica no servidor.cpp.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace kelvara::servidor {

// Só dígitos hexadecimais, pontos e dois-pontos: um endereço IP que pode ir para o registro e para as chaves.
bool pareceIP(std::string_view a);
// "%2e%2E" etc.; nada quando há um escape malformado.
std::optional<std::string> decodificarPercentual(std::string_view s);
// Nome de arquivo publicável: sem barra, sem começar com ponto, só caracteres simples.
bool nomeArquivoValido(const std::string& n);
// A consulta de uma URL; `valida` falso com um escape malformado ou uma chave repetida.
std::map<std::string, std::string> lerConsulta(std::string_view q, bool& valida);
std::string minusculas(std::string s);
std::string aparar(const std::string& s);
bool emailValido(const std::string& e);
base::Resultado<std::string> lerArquivo(const std::string& caminho);
// Cria o arquivo (nunca sobrescreve) com o modo dado e o grava até o disco.
base::Status gravarArquivo(const std::string& caminho, const std::string& dados, mode_t modo);

}  // namespace kelvara::servidor
