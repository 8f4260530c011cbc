// Formatação no estilo das mensagens do programa: durações, textos entre aspas, hexadecimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::base {

// Duração como "1m15s", "1.234s", "250µs", "0s".
std::string Duracao(std::chrono::nanoseconds d);
// Texto entre aspas duplas com os caracteres especiais escapados ("%q").
std::string Aspas(std::string_view s);
// Bytes em hexadecimal minúsculo, dois dígitos por byte ("%x").
std::string Hex(std::span<const uint8_t> b);
std::string Hex(std::string_view s);
// Número com largura 9 e 3 casas ("%9.3f").
std::string Fixo93(double v);

}  // namespace kelvara::base
