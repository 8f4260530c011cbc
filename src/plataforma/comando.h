// Ferramentas externas (usbip): rodar e esperar com a saída colhida, sem janela, e saber se
// uma conexão local é de um processo que nós mesmos iniciamos.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/erro.h"

namespace kelvara::plataforma {

struct SaidaComando {
  int status = -1;     // código de saída; -1 quando não terminou normalmente
  std::string saida;   // saída padrão e de erro, juntas, na ordem em que vieram
  bool esgotado = false;  // passou do prazo e foi morto (com o que escreveu até ali)
};

// Roda o programa com os argumentos e espera o fim. Erro só quando nem começou; um status
// diferente de zero vem em `status`. No Windows, sem janela de console. Com prazo (> 0), o comando
// que passa dele é morto (no Linux, com o grupo dele) e volta com `esgotado`.
base::Resultado<SaidaComando> ExecutarComando(const std::string& caminho, const std::vector<std::string>& args,
                                              std::chrono::milliseconds prazo = {});

// Linux: o comando roda num grupo de processos próprio, lembrado até o fim do programa; um
// processo é "nosso" quando está num desses grupos (o controlador que a ferramenta deixa
// rodando herda o grupo mesmo depois de ela sair).
bool ProcessoIniciadoPorNos(int64_t pid);

// Dono de uma conexão TCP aceita neste PC: o processo do socket que conectou, achado pela
// tabela de conexões (portas do ponto de vista desse socket).
base::Resultado<int64_t> DonoDaConexaoTCP(uint16_t portaLocalDoOutro, uint16_t portaRemotaDoOutro);

// Linux: a entrada de /proc/net/tcp com essas portas (local e remota); devolve o inode.
std::optional<uint64_t> InodeNaTabelaTCP(std::string_view tabela, uint16_t portaLocal, uint16_t portaRemota);

}  // namespace kelvara::plataforma
