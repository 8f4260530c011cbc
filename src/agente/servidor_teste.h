// Servidor HTTP/WebSocket mínimo para os testes e benchmarks do cliente (só 127.0.0.1).
// Rotas: WS /eco (devolve cada mensagem), WS /grande?n=N (manda N bytes e depois ecoa),
// WS /par/<nome> (junta duas conexões e repassa as mensagens), WS /lento (eco que lê devagar),
// WS /derruba (derruba com RST ao primeiro byte), WS /mudo (não lê nem responde), WS /surdo (ecoa a
// primeira e para de ler depois de uma mensagem com "surdo"), POST /eco,
// GET /dados?n=N, GET /mudo.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::agente::teste {

struct OpcoesServidor {
  bool tls = true;
  std::string certPem;  // a cadeia em PEM (primeiro o do servidor)
  std::string chavePem;
  bool soTLS12 = false;  // aceita só até TLS 1.2
};

class ServidorTeste {
 public:
  explicit ServidorTeste(OpcoesServidor o);
  ~ServidorTeste();
  uint16_t Porta() const;
  // Conexões TCP aceitas até agora.
  int Conexoes() const;
  std::string Url(const std::string& esquema, const std::string& caminho) const;
  // "status motivo" do último fechamento normal recebido numa rota de eco; vazio se nenhum.
  std::string UltimoFechamento() const;
  // Mensagens recebidas nas rotas de eco, em ordem.
  std::vector<std::string> Recebidas() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvara::agente::teste
