#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "servidor/banco.h"
#include "servidor/servidor.h"

namespace kelvara::servidor {

using base::Falha;

std::string TextoAjuda() {
  return R"(uso: kelvara-servidor [opções]

  --endereco IP        endereço de escuta (padrão 0.0.0.0)
  --porta N            porta TCP (padrão 8443; 0 escolhe uma livre)
  --dados PASTA        pasta do banco e do certificado gerado (padrão ./dados)
  --banco URL          PostgreSQL compartilhado por vários servidores
                       (postgresql://usuario@maquina:5432/banco); a senha não vai na
                       URL: use um arquivo .pgpass (PGPASSFILE ou passfile=); sem a
                       opção, o arquivo SQLite kelvara.db na pasta de dados
  --cert ARQUIVO       certificado PEM (cadeia, o do servidor primeiro)
  --chave ARQUIVO      chave privada PEM do certificado
                       sem --cert/--chave, um certificado próprio é gerado na pasta de dados
  --chave-cadastro K   chave exigida para criar contas; também pela variável
                       KELVARA_CHAVE_CADASTRO (assim não aparece na lista de processos);
                       sem chave, ninguém cria conta
  --chave-cadastro-arquivo ARQUIVO
                       lê a chave de cadastro da primeira linha de ARQUIVO, que outros
                       usuários não podem ler (chmod 600)
  --config ARQUIVO     lê as opções de ARQUIVO, uma "nome = valor" por linha (os nomes
                       das opções sem "--"; # começa um comentário); as da linha de
                       comando valem por cima; a chave de cadastro não vai nele
  --atualizacoes PASTA pasta dos arquivos de atualização (manifesto e programas)
  --sem-tls            sem criptografia, só em endereço local (testes)
  --handshakes N       apertos de mão TLS em andamento ao mesmo tempo (padrão: 64 por
                       núcleo); as outras conexões esperam na fila do kernel
  --fila N             tamanho da fila de conexões do kernel (backlog do listen; padrão
                       16384, cortado por net.core.somaxconn)
  --metricas [ENDERECO:]PORTA
                       /metricas (formato do Prometheus) e /saude (para o balanceador),
                       em HTTP sem TLS; o endereço padrão é 127.0.0.1; sem a opção, nada
  --cluster-chave-arquivo ARQUIVO
                       liga este nó a um cluster: vários servidores no mesmo --banco, com
                       o mesmo certificado; ARQUIVO (chmod 600) tem o segredo comum dos nós
  --anunciar MAQUINA:PORTA
                       onde os outros nós do cluster alcançam este (padrão: --endereco e
                       --porta; obrigatório com --endereco 0.0.0.0)
  --proxy-de IP[,IP…]  conexões vindas destes endereços (o balanceador) começam com o
                       cabeçalho PROXY (versão 1), que traz o endereço do PC
  --help               mostra este texto
)";
}

namespace {

std::string aparar(std::string s) {
  const char* b = " \t\r\n";
  auto i = s.find_first_not_of(b);
  if (i == std::string::npos) return "";
  return s.substr(i, s.find_last_not_of(b) - i + 1);
}

// As linhas "nome = valor" do arquivo viram opções da linha de comando ("--nome", "valor").
base::Resultado<std::vector<std::string>> lerConfig(const std::string& caminho) {
  std::ifstream f(caminho);
  if (!f) return Falha("não foi possível ler " + caminho + ": " + std::strerror(errno));
  std::vector<std::string> args;
  std::string linha;
  for (int n = 1; std::getline(f, linha); n++) {
    if (auto c = linha.find('#'); c != std::string::npos) linha.erase(c);
    linha = aparar(linha);
    if (linha.empty()) continue;
    auto igual = linha.find('=');
    std::string nome = aparar(linha.substr(0, igual));
    if (igual == std::string::npos || nome.empty())
      return Falha(caminho + ":" + std::to_string(n) + ": esperado nome = valor");
    // O arquivo de opções costuma ser legível por todos: o segredo vai num arquivo só dele.
    if (nome == "chave-cadastro")
      return Falha(caminho + ":" + std::to_string(n) + ": a chave de cadastro não vai aqui; use chave-cadastro-arquivo");
    if (nome == "config" || nome == "help" || nome == "sem-tls")
      return Falha(caminho + ":" + std::to_string(n) + ": opção não aceita no arquivo: " + nome);
    args.push_back("--" + nome);
    args.push_back(aparar(linha.substr(igual + 1)));
  }
  if (f.bad()) return Falha("não foi possível ler " + caminho);
  return args;
}

// `oque`: "a chave de cadastro" ou "o segredo do cluster", para as mensagens (`a`: o final do gênero).
base::Resultado<std::string> lerSegredo(const std::string& caminho, const std::string& oque, const char* a) {
  std::ifstream f(caminho);
  struct stat st{};
  if (!f || stat(caminho.c_str(), &st) != 0)
    return Falha("não foi possível ler " + oque + " em " + caminho + ": " + std::strerror(errno));
  if (st.st_mode & (S_IROTH | S_IWOTH))
    return Falha(oque + " em " + caminho + " pode ser lid" + a + " por outros usuários (chmod 600)");
  std::string linha;
  std::getline(f, linha);
  linha = aparar(linha);
  if (linha.empty()) return Falha(oque + " em " + caminho + " está vazi" + a);
  return linha;
}

}  // namespace

base::Resultado<Opcoes> LerOpcoes(const std::vector<std::string>& entrada, bool& ajuda) {
  Opcoes o;
  ajuda = false;
  bool temChave = false;
  // As opções do arquivo vêm antes das da linha de comando, que as substituem.
  std::vector<std::string> args;
  for (size_t i = 0; i < entrada.size(); i++) {
    std::string arquivo;
    if (entrada[i] == "--config") {
      if (i + 1 >= entrada.size()) return Falha("falta o valor de --config");
      arquivo = entrada[++i];
    } else if (entrada[i].starts_with("--config=")) arquivo = entrada[i].substr(9);
    else continue;
    auto c = lerConfig(arquivo);
    if (!c) return Falha(c.error());
    args.insert(args.end(), c->begin(), c->end());
  }
  for (size_t i = 0; i < entrada.size(); i++) {
    if (entrada[i] == "--config") i++;
    else if (!entrada[i].starts_with("--config=")) args.push_back(entrada[i]);
  }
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
    else if (nome == "--banco") destino = &o.banco;
    else if (nome == "--cert") destino = &o.cert;
    else if (nome == "--chave") destino = &o.chave;
    else if (nome == "--chave-cadastro") destino = &o.chaveCadastro;
    else if (nome == "--atualizacoes") destino = &o.atualizacoes;
    else if (nome == "--metricas") destino = &o.metricas;
    else if (nome == "--anunciar") destino = &o.anunciar;
    else if (nome != "--porta" && nome != "--handshakes" && nome != "--fila" && nome != "--chave-cadastro-arquivo" &&
             nome != "--cluster-chave-arquivo" && nome != "--proxy-de")
      return Falha("opção desconhecida: " + nome);
    auto v = proximo();
    if (!v) return Falha(v.error());
    if (nome == "--chave-cadastro-arquivo") {
      auto k = lerSegredo(*v, "a chave de cadastro", "a");
      if (!k) return Falha(k.error());
      o.chaveCadastro = *k;
      temChave = true;
      continue;
    }
    if (nome == "--cluster-chave-arquivo") {
      auto k = lerSegredo(*v, "o segredo do cluster", "o");
      if (!k) return Falha(k.error());
      // Ele autentica um nó diante dos outros: curto demais seria adivinhável.
      if (k->size() < 16) return Falha("o segredo do cluster em " + *v + " precisa de 16 caracteres ou mais");
      o.chaveCluster = *k;
      continue;
    }
    if (nome == "--proxy-de") {
      o.proxyDe.clear();
      std::stringstream ss(*v);
      for (std::string ip; std::getline(ss, ip, ',');) {
        ip = aparar(ip);
        if (ip.empty()) continue;
        if (ip.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
          return Falha("--proxy-de: endereço inválido: " + ip);
        o.proxyDe.push_back(ip);
      }
      continue;
    }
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
  if (!o.banco.empty() && !Banco::EhPostgres(o.banco))
    return Falha("--banco precisa de uma URL postgresql://…: " + o.banco);
  if (!o.chaveCluster.empty()) {
    if (o.banco.empty()) return Falha("um cluster precisa de --banco postgresql://… (o banco comum dos nós)");
    if (o.semTLS) return Falha("um cluster não roda com --sem-tls: os nós se falam por TLS");
    if (o.anunciar.empty() && (o.endereco == "0.0.0.0" || o.endereco == "::"))
      return Falha("com --endereco " + o.endereco + ", diga com --anunciar onde os outros nós alcançam este");
  } else if (!o.anunciar.empty()) {
    return Falha("--anunciar só vale com --cluster-chave-arquivo");
  }
  return o;
}

}  // namespace kelvara::servidor
