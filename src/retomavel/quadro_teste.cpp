#include "retomavel/quadro.h"

#include <gtest/gtest.h>

#include <thread>

#include "retomavel/memoria.h"

using namespace kelvara;
using namespace kelvara::retomavel;
using namespace std::chrono_literals;

TEST(Quadro, FormatoNoFio) {
  EXPECT_EQ(u64(0x0102030405060708), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(lerU64(u64(0xfedcba9876543210)), 0xfedcba9876543210u);
  EXPECT_EQ(montarQuadro(quadroConfirma, u64(258)),
            (std::vector<uint8_t>{3, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(montarQuadro(quadroFim, {}), (std::vector<uint8_t>{5, 0, 0, 0, 0}));
  std::vector<uint8_t> grande(70'000, 0xaa);
  auto q = montarQuadro(quadroDados, grande);
  ASSERT_EQ(q.size(), 70'005u);
  EXPECT_EQ((std::vector<uint8_t>(q.begin(), q.begin() + 5)), (std::vector<uint8_t>{2, 0, 1, 0x11, 0x70}));
}

// O limite de leitura: o tamanho anunciado decide antes de qualquer byte da carga.
TEST(Quadro, LimiteDaCarga) {
  struct Caso {
    uint32_t anunciado;
    bool aceito;
  } casos[] = {{0, true}, {8, true}, {32'776, true}, {32'832, true}, {32'833, false}, {0xffffffff, false}};
  for (auto c : casos) {
    SCOPED_TRACE(c.anunciado);
    auto [w, r] = ParMemoria(1 << 20);
    uint8_t cab[5] = {quadroDados, uint8_t(c.anunciado >> 24), uint8_t(c.anunciado >> 16), uint8_t(c.anunciado >> 8),
                      uint8_t(c.anunciado)};
    ASSERT_TRUE(w->Write(cab));
    // Só a carga aceita é mandada; a recusada não pode esperar por ela.
    std::vector<uint8_t> carga(c.aceito ? c.anunciado : 3, 0x5c);
    ASSERT_TRUE(w->Write(carga));
    r->SetReadDeadline(base::Relogio::now() + 5s);
    LeitorBuffer leitor(*r);
    auto q = lerQuadro(leitor);
    if (c.aceito) {
      ASSERT_TRUE(q) << q.error().Texto();
      EXPECT_EQ(q->tipo, quadroDados);
      EXPECT_EQ(q->carga, carga);
    } else {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().Texto(), "quadro grande demais");
      // O que veio depois do cabeçalho continua lá, sem ter sido consumido.
      uint8_t resto[3];
      ASSERT_TRUE(leitor.LerExato(resto));
      EXPECT_EQ(resto[0], 0x5c);
    }
  }
}

TEST(Quadro, FimNoMeioEBufferGuardaOQueLeuAFrente) {
  struct Caso {
    const char* nome;
    std::vector<uint8_t> bytes;
  } casos[] = {
      {"nada", {}},
      {"meio cabeçalho", {2, 0, 0}},
      {"meia carga", {2, 0, 0, 0, 8, 1, 2, 3}},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto [w, r] = ParMemoria();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(w->Write(c.bytes));
    }
    w->Close();
    LeitorBuffer leitor(*r);
    auto q = lerQuadro(leitor);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Eh(base::ErrFim())) << q.error().Texto();
  }

  // Dois quadros numa escrita só: o primeiro lerQuadro traz os dois para o buffer
  // e o segundo sai dele mesmo com a conexão já fechada.
  auto [w, r] = ParMemoria();
  auto um = montarQuadro(quadroOla, u64(7));
  auto dois = montarQuadro(quadroPing, u64(9));
  um.insert(um.end(), dois.begin(), dois.end());
  ASSERT_TRUE(w->Write(um));
  w->Close();
  LeitorBuffer leitor(*r);
  auto a = lerQuadro(leitor);
  ASSERT_TRUE(a);
  EXPECT_EQ(leitor.Guardados(), 13u);
  r->Close();
  auto b = lerQuadro(leitor);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tipo, quadroPing);
  EXPECT_EQ(lerU64(b->carga), 9u);
}

TEST(Quadro, CargaLidaDiretoNasPartes) {
  // Quadros grandes e pequenos alternados por um cano estreito: as leituras chegam
  // picadas, a carga grande vai direto às partes (como ao anel de entrada, às vezes
  // dividida ao meio) e o começo do quadro seguinte fica no buffer.
  std::vector<std::vector<uint8_t>> cargas;
  std::vector<uint8_t> fio;
  for (size_t n : {kDadosPorQuadro, size_t{100}, size_t{8}, kDadosPorQuadro - 1, size_t{5000}}) {
    auto& c = cargas.emplace_back(8 + n);
    for (size_t i = 0; i < c.size(); i++) c[i] = static_cast<uint8_t>(i * 13 + n);
    auto q = montarQuadro(quadroDados, c);
    fio.insert(fio.end(), q.begin(), q.end());
    auto conf = montarQuadro(quadroConfirma, u64(n));
    fio.insert(fio.end(), conf.begin(), conf.end());
  }
  for (size_t capacidade : {size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(capacidade);
    auto [w, r] = ParMemoria(capacidade);
    std::jthread escritor([&] { EXPECT_TRUE(w->Write(fio)); });
    LeitorBuffer leitor(*r);
    Quadro q;
    for (size_t k = 0; k < cargas.size(); k++) {
      size_t n = 0;
      ASSERT_TRUE(lerCabecalho(leitor, q.tipo, n));
      ASSERT_EQ(q.tipo, quadroDados);
      ASSERT_EQ(n, cargas[k].size());
      std::vector<uint8_t> recebido(n);
      if (k == 2) {
        // Carga descartada sem ser guardada: o quadro seguinte continua no lugar.
        ASSERT_TRUE(leitor.Descartar(n));
      } else {
        ASSERT_TRUE(leitor.LerExato(std::span(recebido).first(8)));
        size_t corte = 8 + (n - 8) / 3;
        std::span<uint8_t> partes[2] = {std::span(recebido).subspan(8, corte - 8), std::span(recebido).subspan(corte)};
        ASSERT_TRUE(leitor.LerPartes(partes));
        EXPECT_EQ(recebido, cargas[k]);
      }
      std::span<const uint8_t> c;
      ASSERT_TRUE(lerCabecalho(leitor, q.tipo, n));
      ASSERT_TRUE(lerCarga(leitor, n, q, c));
      EXPECT_EQ(q.tipo, quadroConfirma);
      EXPECT_EQ(lerU64(c), cargas[k].size() - 8);
    }
  }
}
