/*
 * Turns HTTP account requests, already reduced to plain strings, into a status, a body and a
 * content type. Sign-up and login share one path that ends by issuing a token; the database
 * receives only the token's Resumo, so logout and diagnostics must digest what they receive before
 * looking it up. Failed attempts feed two limiters, by address and by e-mail, and the key prefixes
 * keep login failures apart from diagnostic ones made from the same address.
 */
#include "servidor/api.h"

#include "base/log.h"
#include "protocolo/protocolo.h"
#include "servidor/banco.h"
#include "servidor/central.h"
#include "servidor/segredos.h"
#include "servidor/textos_http.h"

namespace kelvara::servidor {

namespace {

// Passed as `manter` to GuardarDiagnostico: storing number 501 for an account drops its oldest
// one.
constexpr int diagnosticosPorConta = 500;
constexpr const char* textoLimite = "muitas tentativas; tente de novo em alguns minutos";

RespostaApi respostaLogin(unsigned st, protocolo::RespostaLogin r) { return {st, protocolo::Codificar(r) + "\n"}; }
RespostaApi recusaLogin(unsigned st, std::string erro) {
  protocolo::RespostaLogin r;
  r.Erro = std::move(erro);
  return respostaLogin(st, r);
}

}  // namespace

// The database, the central and both limiters are held by reference and must outlive this object;
// the two strings are moved in and owned.
Api::Api(Banco& banco, Central& central, Limitador& porEndereco, Limitador& porEmail, std::string chaveCadastro,
         std::string senhaFicticia)
    : banco_(banco),
      central_(central),
      porEndereco_(porEndereco),
      porEmail_(porEmail),
      chaveCadastro_(std::move(chaveCadastro)),
      senhaFicticia_(std::move(senhaFicticia)) {}

RespostaApi Api::Entrar(const std::string& corpo, const std::string& endereco, bool cadastro) {
  auto pedido = protocolo::DecodificarPedidoLogin(corpo);
  if (!pedido) return recusaLogin(400, "pedido inválido");
  // Normalized before use, so variations in case or surrounding spaces reach the same limiter key
  // and the same account.
  std::string email = minusculas(aparar(pedido->Email));
  if (!emailValido(email) || pedido->Senha.empty()) return recusaLogin(400, "informe e-mail e senha");
  // Caps the input before any scrypt work is spent on it; exactly 1024 bytes still passes.
  if (pedido->Senha.size() > 1024) return recusaLogin(400, "senha longa demais");
  std::string chaveEnd = "login:" + endereco, chaveEmail = "email:" + email;
  // Checked before the sign-up key and the password, so a blocked caller costs no hashing and no
  // account query.
  if (porEndereco_.Bloqueado(chaveEnd) || porEmail_.Bloqueado(chaveEmail))
    return recusaLogin(429, textoLimite);

  std::optional<Conta> conta;
  if (cadastro) {
    if (chaveCadastro_.empty()) return recusaLogin(403, "este servidor não aceita novos cadastros");
    // Compared in constant time, so the reply time does not tell how much of the key matched. A
    // wrong key counts against the address only.
    if (!IguaisTempoConstante(pedido->ChaveCadastro, chaveCadastro_)) {
      porEndereco_.Falhou(chaveEnd);
      base::Logf("cadastro recusado (chave errada) de {}", endereco);
      return recusaLogin(403, "chave de cadastro inválida");
    }
    if (pedido->Senha.size() < 8) return recusaLogin(400, "a senha precisa ter pelo menos 8 caracteres");
    auto senha = ResumirSenha(pedido->Senha);
    auto codigo = NovoCodigo();
    if (!senha || !codigo) return recusaLogin(500, "falha interna do servidor");
    auto criada = banco_.CriarConta(email, *senha, *codigo);
    if (!criada) {
      base::Logf("cadastro: {}", criada.error().Texto());
      return recusaLogin(500, "falha interna do servidor");
    }
    // The outer result holds a database error, the inner optional is empty when the e-mail is
    // taken; hence the double dereference below.
    if (!*criada) return recusaLogin(409, "já existe uma conta com este e-mail");
    conta = **criada;
    base::Logf("conta criada para {}", email);
  } else {
    auto achada = banco_.ContaPorEmail(email);
    if (!achada) {
      base::Logf("login: {}", achada.error().Texto());
      return recusaLogin(500, "falha interna do servidor");
    }
    // For an unknown e-mail the comma operator still runs a full check against the dummy digest,
    // discards its result and yields false. Without it, a faster refusal would reveal which
    // e-mails have accounts.
    bool ok = *achada ? ConferirSenha(pedido->Senha, (*achada)->senha) : (ConferirSenha(pedido->Senha, senhaFicticia_), false);
    if (!ok) {
      porEndereco_.Falhou(chaveEnd);
      porEmail_.Falhou(chaveEmail);
      base::Logf("login recusado para {} de {}", email, endereco);
      return recusaLogin(401, "e-mail ou senha incorretos");
    }
    // Only the e-mail counter is cleared; failures already counted for the address remain.
    porEmail_.Limpar(chaveEmail);
    conta = **achada;
  }
  auto token = NovoToken();
  if (!token) return recusaLogin(500, "falha interna do servidor");
  if (auto s = banco_.GuardarLogin(Resumo(*token), conta->id); !s) {
    base::Logf("login: {}", s.error().Texto());
    return recusaLogin(500, "falha interna do servidor");
  }
  protocolo::RespostaLogin r;
  r.Token = *token;
  r.Conta = protocolo::InfoConta{conta->email, conta->codigo};
  return respostaLogin(200, r);
}

RespostaApi Api::Sair(const std::string& token) {
  if (!token.empty()) {
    std::string resumo = Resumo(token);
    // A database error is only logged: the central is still told to end the login, and the reply
    // is 200 either way.
    if (auto s = banco_.ApagarLogin(resumo); !s) base::Logf("logout: {}", s.error().Texto());
    central_.EncerrarLogin(resumo);
  }
  return respostaLogin(200, {});
}

RespostaApi Api::Diagnostico(const std::string& credencial, const std::string& no, std::string corpo,
                           const std::string& endereco) {
  std::string chave = "diag:" + endereco;
  if (porEndereco_.Bloqueado(chave)) return {429, textoLimite + std::string("\n"), "text/plain; charset=utf-8"};
  RespostaApi negado{401, "credencial inválida\n", "text/plain; charset=utf-8"};
  if (credencial.empty() || no.empty() || no.size() > 64) return negado;
  // The `struct` keyword is needed because the method's own name hides the type here.
  struct Diagnostico d;
  std::string resumo = Resumo(credencial);
  // The credential is tried as a technician login, then as a client token, which must belong to
  // this same `no`, and last as a typed code.
  if (auto login = banco_.ContaDoLogin(resumo); login && *login) {
    d.conta = **login;
    d.papel = "tecnico";
  } else if (auto cli = banco_.Cliente(resumo); cli && *cli && (*cli)->no == no) {
    d.conta = (*cli)->conta;
    d.papel = "cliente";
  } else if (auto codigo = NormalizarCodigo(credencial)) {
    // Um cliente que ainda não recebeu o token envia com o código digitado.
    auto conta = banco_.ContaPorCodigo(*codigo);
    if (!conta || !*conta) {
      porEndereco_.Falhou(chave);
      return negado;
    }
    d.conta = (*conta)->id;
    d.papel = "cliente";
  } else {
    porEndereco_.Falhou(chave);
    return negado;
  }
  d.no = no;
  d.endereco = endereco;
  d.recebido = base::Tempo::Agora();
  d.corpo = std::move(corpo);
  if (auto s = banco_.GuardarDiagnostico(d, diagnosticosPorConta); !s) {
    base::Logf("diagnostico: {}", s.error().Texto());
    return {500, "falha interna do servidor\n", "text/plain; charset=utf-8"};
  }
  // Reads the size from `d.corpo`, since `corpo` was moved from above.
  base::Logf("diagnostico de {} guardado ({} bytes)", no, d.corpo.size());
  return {204, "", ""};
}

}  // namespace kelvara::servidor
