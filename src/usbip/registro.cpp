/*
 * Gathers timestamped lines, a transfer count and errors tallied by endpoint and status, and
 * renders them as text. One mutex guards that state, and the callbacks are copied under it but run
 * after its release, so they may write to the same record. Flags changed under the mutex make each
 * callback fire at most once, even with transfers finishing on several threads.
 */
#include "usbip/registro.h"

#include <cstdlib>
#include <cstring>

#include "base/formato.h"
#include "usbip/sessao.h"

namespace kelvara::usbip {

bool depuracaoDe(const char* valor) { return valor != nullptr && std::strcmp(valor, "1") == 0; }

bool Depurando() {
  static const bool d = depuracaoDe(std::getenv("KELVARA_DEPURAR"));
  return d;
}

namespace {
// Fixa o modo já na partida, mesmo que ninguém o consulte antes de o ambiente mudar.
[[maybe_unused]] const bool fixado = Depurando();
}  // namespace

Registro::Registro(base::Instante inicio) : inicio(inicio) {}

std::shared_ptr<Registro> NovoRegistro() { return std::make_shared<Registro>(); }

void Registro::anotarLinha(std::string_view msg) {
  std::lock_guard l(mu);
  // The first lines are kept, not the latest: after 6003 calls, 6000 remain and cortado is 3.
  if (linhas.size() >= max) {
    cortado++;
    return;
  }
  double seg = std::chrono::duration<double>(base::Relogio::now() - inicio).count();
  std::string linha = base::Fixo93(seg);
  linha += ' ';
  linha += msg;
  linhas.push_back(std::move(linha));
}

void Registro::transferencia(uint8_t ep, uint32_t status) {
  std::function<void()> cb;
  {
    std::lock_guard l(mu);
    total++;
    if (status != 0) erros[fmt::format("ep={:02x} st={:08x}", ep, status)]++;
    // The exchange comes last in the condition, so sumiu is set only when there is a callback to
    // run.
    if (status == UsbdSumiu && AoSumir && !std::exchange(sumiu, true)) cb = AoSumir;
  }
  if (cb) cb();
}

void Registro::firmware(uint16_t vid, std::span<const uint8_t> dados) {
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard l(mu);
    if (!AoIdentificar) return;
  }
  std::string nome = identificarFirmware(vid, dados);
  if (nome.empty()) return;
  {
    std::lock_guard l(mu);
    // Identification ran unlocked, so several threads may arrive here with a name; the exchange
    // lets one through.
    if (std::exchange(identificado, true)) return;
    cb = AoIdentificar;
  }
  anotar("FIRMWARE {}", nome);
  // Fora do mu: o dono pode consultar o próprio registro no retorno.
  cb(nome);
}

bool Registro::Vazio() const {
  std::lock_guard l(mu);
  return linhas.empty();
}

std::string Registro::Texto() const {
  std::lock_guard l(mu);
  std::string s = fmt::format("transferencias: {} (duracao {})\n", total, duracaoSegundos(base::Relogio::now() - inicio));
  for (const auto& [chave, n] : erros) s += fmt::format("erros {}: {}\n", chave, n);
  if (cortado > 0)
    s += fmt::format("(registro detalhado limitado as primeiras {} linhas; {} omitidas)\n", max, cortado);
  s += '\n';
  for (const auto& l : linhas) {
    s += l;
    s += '\n';
  }
  return s;
}

std::string identificarFirmware(uint16_t vid, std::span<const uint8_t> d) {
  // The size test comes first and makes the fixed indexes below valid.
  if (vid != 0x20A2 || d.size() != 22) return "";
  if (d[0] != 0x00 || d[1] != 0x12 || d[20] != 0x02 || d[21] != 0x03) return "";
  return fmt::format("Scanmatik {:02X} {:02X}", d[16], d[17]);
}

std::string hexCurto(std::span<const uint8_t> dados, size_t max) {
  if (dados.size() > max) return base::Hex(dados.first(max)) + "\u2026";
  return base::Hex(dados);
}

std::chrono::nanoseconds arredondar(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  if (m.count() <= 0) return d;
  // The remainder takes the sign of d, so base is d truncated towards zero. For -1500 ns and m =
  // 1000 ns: remainder -500, base -1000, and 1000 >= 1000 gives -2000.
  auto resto = d % m;
  auto base = d - resto;
  if (resto.count() < 0) {
    if (-resto * 2 >= m) return base - m;
    return base;
  }
  if (resto * 2 >= m) return base + m;
  return base;
}

std::string duracaoSegundos(std::chrono::nanoseconds d) { return base::Duracao(arredondar(d, std::chrono::seconds(1))); }

}  // namespace kelvara::usbip
