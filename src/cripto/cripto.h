// Resumos SHA-256 e certificados X.509 feitos na hora (servidor sem certificado próprio, testes).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/erro.h"

namespace kelvara::cripto {

using Resumo = std::array<uint8_t, 32>;
Resumo Sha256(std::span<const uint8_t> dados);
Resumo Sha256(std::string_view dados);

struct Certificado {
  std::string pem;       // o certificado em PEM
  std::string chavePem;  // a chave privada em PEM (PKCS#8)
  std::vector<uint8_t> der;
};

struct OpcoesCertificado {
  std::string nome = "kelvara";      // CN
  std::vector<std::string> nomes;    // subjectAltName: DNS ou IP
  int64_t inicioSegundos = -3600;    // início da validade, relativo a agora
  int64_t fimSegundos = 10LL * 365 * 86400;  // fim da validade, relativo a agora
  bool autoridade = false;           // CA:TRUE
  const Certificado* emissor = nullptr;  // nulo = autoassinado
};

base::Resultado<Certificado> GerarCertificado(const OpcoesCertificado& o);
// SHA-256 do DER de um certificado em PEM (o valor que um build fixa), em hexadecimal.
base::Resultado<std::string> ResumoDoCertificadoPem(const std::string& pem);

}  // namespace kelvara::cripto
