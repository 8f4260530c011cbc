#include "retomavel/resistencia.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kelvara;
using namespace kelvara::retomavel;
using namespace std::chrono_literals;

namespace {

// Bytes por sentido; RETOMAVEL_RESISTENCIA_MIB muda o tamanho numa rodada manual.
uint64_t bytesPorSentido() {
  if (const char* v = std::getenv("RETOMAVEL_RESISTENCIA_MIB")) return std::strtoull(v, nullptr, 10) << 20;
  return 256ull << 20;
}

void conferir(const RelatorioResistencia& r, uint64_t total) {
  EXPECT_EQ(r.erro, "") << "semente " << r.semente;
  EXPECT_EQ(r.recebidosAB, total);
  EXPECT_EQ(r.recebidosBA, total);
  EXPECT_EQ(r.resumoEnviadoAB, r.resumoRecebidoAB);
  EXPECT_EQ(r.resumoEnviadoBA, r.resumoRecebidoBA);
  EXPECT_GT(r.cortes, 0);
  EXPECT_GT(r.apertos, 2);
  std::printf("%llu MiB por sentido em %.1f s, %d cortes, %d apertos (%d falhos), semente %llu\n",
              static_cast<unsigned long long>(total >> 20), std::chrono::duration<double>(r.duracao).count(),
              r.cortes, r.apertos, r.apertosFalhos, static_cast<unsigned long long>(r.semente));
}

// Estraga um byte no meio de uma escrita grande de vez em quando: a prova tem de perceber.
class Estragador final : public Repasse {
 public:
  using Repasse::Repasse;
  base::Resultado<size_t> Write(std::span<const uint8_t> b) override {
    // A cada 256 KiB escritos (o fluxo junta vários quadros numa escrita: contar escritas deixaria
    // um transporte de vida curta sem estrago nenhum).
    if (b.size() < 1000 || (escritos_ += b.size()) < proximo_) return c_->Write(b);
    proximo_ += 256 << 10;
    std::vector<uint8_t> copia(b.begin(), b.end());
    copia[copia.size() / 2] ^= 0x01;
    return c_->Write(copia);
  }
  // O fluxo escreve cada quadro em partes: junta e passa pelo mesmo estrago.
  base::Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> partes) override {
    std::vector<uint8_t> junto;
    for (auto p : partes) junto.insert(junto.end(), p.begin(), p.end());
    return Write(junto);
  }

 private:
  size_t escritos_ = 0;
  size_t proximo_ = 256 << 10;
};

}  // namespace

TEST(Resistencia, MemoriaComCortes) {
  OpcoesResistencia o;
  o.bytesPorSentido = bytesPorSentido();
  conferir(Resistencia(FabricaMemoria(), o), o.bytesPorSentido);
}

TEST(Resistencia, TCPComCortes) {
  OpcoesResistencia o;
  o.bytesPorSentido = bytesPorSentido();
  conferir(Resistencia(FabricaTCP(), o), o.bytesPorSentido);
}

// A entrega direta (a do túnel WebSocket), com os quadros partidos em qualquer ponto.
TEST(Resistencia, EntregaDiretaComCortes) {
  OpcoesResistencia o;
  o.bytesPorSentido = bytesPorSentido();
  o.corteMin = 5ms;
  o.corteMax = 100ms;
  conferir(Resistencia(FabricaEntrega(FabricaMemoria(), 7), o), o.bytesPorSentido);
}

TEST(Resistencia, PercebeBytesEstragados) {
  auto memoria = FabricaMemoria();
  OpcoesResistencia o;
  o.bytesPorSentido = 8 << 20;
  auto r = Resistencia(
      [&] {
        auto [a, b] = memoria();
        return ParConexoes{std::make_shared<Estragador>(a), b};
      },
      o);
  EXPECT_NE(r.erro, "");
}
