#include <charconv>
#include <cstdlib>

#include "servidor/servidor.h"

namespace kelvara::servidor {

using base::Falha;

std::string TextoAjuda() {
  return R"(uso: kelvara-servidor [opções]

  --endereco IP        endereço de escuta (padrão 0.0.0.0)
  --porta N            porta TCP (padrão 8443; 0 escolhe uma livre)
  --dados PASTA        pasta do banco e do certificado gerado (padrão ./dados)
  --cert ARQUIVO       certificado PEM (cadeia, o do servidor primeiro)
  --chave ARQUIVO      chave privada PEM do certificado
                       sem --cert/--chave, um certificado próprio é gerado na pasta de dados
  --chave-cadastro K   chave exigida para criar contas; também pela variável
                       KELVARA_CHAVE_CADASTRO (assim não aparece na lista de processos);
                       sem chave, ninguém cria conta
  --atualizacoes PASTA pasta dos arquivos de atualização (manifesto e programas)
  --sem-tls            sem criptografia, só em endereço local (testes)
  --handshakes N       apertos de mão TLS em andamento ao mesmo tempo (padrão: 64 por
                       núcleo); as outras conexões esperam na fila do kernel
  --fila N             tamanho da fila de conexões do kernel (backlog do listen; padrão
                       16384, cortado por net.core.somaxconn)
  --help               mostra este texto
)";
}

base::Resultado<Opcoes> LerOpcoes(const std::vector<std::string>& args, bool& ajuda) {
  Opcoes o;
  ajuda = false;
  bool temChave = false;
  for (size_t i = 0; i < args.size(); i++) {
    std::string nome = args[i];
    std::string valor;
    bool temValor = false;
    if (auto igual = nome.find('='); nome.starts_with("--") && igual != std::string::npos) {
      valor = nome.substr(igual + 1);
      nome = nome.substr(0, igual);
      temValor = true;
    }
    auto proximo = [&]() -> base::Resultado<std::string> {
      if (temValor) return valor;
      if (i + 1 >= args.size()) return Falha("falta o valor de " + nome);
      return args[++i];
    };
    if (nome == "--help" || nome == "-h") {
      ajuda = true;
      return o;
    }
    if (nome == "--sem-tls") {
      o.semTLS = true;
      continue;
    }
    std::string* destino = nullptr;
    if (nome == "--endereco") destino = &o.endereco;
    else if (nome == "--dados") destino = &o.dados;
    else if (nome == "--cert") destino = &o.cert;
    else if (nome == "--chave") destino = &o.chave;
    else if (nome == "--chave-cadastro") destino = &o.chaveCadastro;
    else if (nome == "--atualizacoes") destino = &o.atualizacoes;
    else if (nome != "--porta" && nome != "--handshakes" && nome != "--fila")
      return Falha("opção desconhecida: " + nome);
    auto v = proximo();
    if (!v) return Falha(v.error());
    if (destino) {
      *destino = *v;
      temChave = temChave || destino == &o.chaveCadastro;
      continue;
    }
    if (nome != "--porta") {
      int n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc{} || p != v->data() + v->size() || n < 1 || n > 1000000)
        return Falha(nome + " precisa de um número de 1 a 1000000: " + *v);
      (nome == "--handshakes" ? o.handshakes : o.filaConexoes) = n;
      continue;
    }
    unsigned porta = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), porta);
    if (ec != std::errc{} || p != v->data() + v->size() || porta > 65535) return Falha("porta inválida: " + *v);
    o.porta = static_cast<uint16_t>(porta);
  }
  if (!temChave) {
    if (const char* env = std::getenv("KELVARA_CHAVE_CADASTRO")) o.chaveCadastro = env;
  }
  if (o.cert.empty() != o.chave.empty()) return Falha("--cert e --chave vão juntos");
  if (o.dados.empty()) return Falha("--dados não pode ser vazio");
  return o;
}

}  // namespace kelvara::servidor
