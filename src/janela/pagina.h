// Os arquivos da página, embutidos no executável pelo build.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelvara::janela {

struct Arquivo {
  std::string_view nome;  // "index.html", "app.js", ...
  std::string_view tipo;  // Content-Type
  std::string_view dados;
};

std::span<const Arquivo> ArquivosDaPagina();

// O arquivo pelo nome ("" é index.html); nulo quando não existe.
inline std::optional<Arquivo> ArquivoDaPagina(std::string_view nome) {
  if (nome.empty()) nome = "index.html";
  for (const auto& a : ArquivosDaPagina())
    if (a.nome == nome) return a;
  return std::nullopt;
}

}  // namespace kelvara::janela
