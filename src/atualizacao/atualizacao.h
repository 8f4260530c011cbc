// Atualização assinada: o manifesto com assinatura Ed25519, a escolha da versão, o download
// conferido (tamanho e SHA-256) ao lado do executável e a troca do executável em execução.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "base/tempo.h"

namespace kelvara::agente {
class Cliente;
}

namespace kelvara::atualizacao {

inline constexpr const char* ErrSemChave = "programa sem chave de atualizacao";
inline constexpr const char* ErrIlegivel = "manifesto ilegivel";
inline constexpr const char* ErrAssinatura = "ASSINATURA INVALIDA: atualizacao recusada";
inline constexpr const char* ErrArquivoInvalido = "manifesto com arquivo invalido";
inline constexpr const char* ErrCancelado = "atualizacao cancelada";
inline constexpr const char* ErrNaoConfere = "arquivo baixado nao confere com o manifesto assinado (recusado)";

inline constexpr int64_t TamanhoMaximo = 209715200;  // 200 MiB
inline constexpr size_t LimiteManifesto = 65536;
inline constexpr size_t ParteMaxima = 262144;

struct Assinado {
  std::string Conteudo;
  std::string Assinatura;
};

struct Arquivo {
  std::string Nome;
  std::string SHA256;
  int64_t Tamanho = 0;
};

struct Manifesto {
  std::string Versao;
  base::Tempo Publicado;
  std::map<std::string, Arquivo> Programas;
};

// JSON dos dois níveis (o lado que publica usa os mesmos registros).
base::Resultado<Assinado> LerAssinado(std::string_view bytes);
base::Resultado<Manifesto> LerManifesto(std::string_view bytes);
std::string EscreverAssinado(const Assinado& a);
std::string EscreverManifesto(const Manifesto& m);

// Confere a assinatura com a chave pública (64 dígitos hexadecimais) e só então lê o manifesto.
base::Resultado<Manifesto> Abrir(std::string_view bytes, std::string_view chaveHex);

// Os três números de "maior.menor.correcao".
std::optional<std::array<uint64_t, 3>> partes(std::string_view versao);
// Verdadeiro quando o candidato é estritamente mais novo; "dev" nunca atualiza.
bool MaisNova(std::string_view candidato, std::string_view atual);
// Nome de arquivo aceitável: não vazio, sem barra nem barra invertida.
bool NomeValido(std::string_view nome);

// Onde procurar e com que valores do build.
struct Origem {
  std::string base;       // endereço HTTP do servidor (BaseHTTP)
  std::string programa;   // a chave no manifesto: o modo, "cliente" ou "tecnico"
  std::string versao;     // a versão deste programa
  std::string chave;      // a chave pública das atualizações, em hexadecimal
};

struct Disponivel {
  std::string Versao;
  atualizacao::Arquivo Arquivo;
  std::string base;

  // Baixa para P + ".novo" e confere; devolve o caminho do arquivo aceito. Cancelado por st, para
  // na próxima parte e não deixa ".novo".
  base::Resultado<std::string> Baixar(const agente::Cliente& cli, const std::string& exe,
                                      const std::function<void(double)>& progresso, std::stop_token st = {}) const;
};

// Nada e nenhum erro: não há atualização.
base::Resultado<std::optional<Disponivel>> Procurar(const agente::Cliente& cli, const Origem& o);

// Põe o novo no lugar de P e guarda o anterior em P + ".antigo".
base::Status Trocar(const std::string& exe, const std::string& novo);
// Apaga P + ".antigo" (até 20 tentativas, 500 ms entre elas); para antes quando st é cancelado.
void LimparAntigo(const std::string& exe, std::stop_token st = {});
// Caminho do executável em execução, sem ligações simbólicas.
base::Resultado<std::string> ExeAtual();

// Linha de status HTTP ("503 Service Unavailable") a partir do código.
std::string LinhaDeStatus(int status);

}  // namespace kelvara::atualizacao
