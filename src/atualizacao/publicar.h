// O lado de quem publica: par de chaves Ed25519, assinatura do manifesto e a pasta de atualizações
// que o kelvara-servidor serve (--atualizacoes).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "atualizacao/atualizacao.h"
#include "base/erro.h"

namespace kelvara::atualizacao {

// Chave privada nova em PEM (PKCS#8).
base::Resultado<std::string> NovaChavePrivada();
// Chave pública (64 dígitos hexadecimais) de uma chave privada em PEM.
base::Resultado<std::string> ChavePublica(const std::string& pem);
// Assinatura Ed25519 do conteúdo, em base64 padrão.
base::Resultado<std::string> Assinar(const std::string& pem, std::string_view conteudo);
// Envelope assinado de um manifesto.
base::Resultado<std::string> Envelope(const std::string& pem, const Manifesto& m);

// Copia cada programa para a pasta com um nome servível, assina o manifesto da versão e grava
// pasta/manifesto por último (quem baixa nunca vê um manifesto de arquivos que ainda não estão lá).
// programas: modo ("tecnico", "cliente") → arquivo de origem.
base::Resultado<Manifesto> Publicar(const std::string& pem, const std::string& versao, const std::string& pasta,
                                    const std::map<std::string, std::string>& programas);

}  // namespace kelvara::atualizacao
