#include "retomavel/fluxo.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>
#include <thread>

#include "retomavel/memoria.h"

using namespace kelvara;
using namespace kelvara::retomavel;
using namespace std::chrono_literals;
using base::Relogio;
using Bytes = std::vector<uint8_t>;

namespace {

// As entregas dos transportes de teste correm em tarefas soltas; o processo só termina (e destrói o
// que elas ainda podem estar lendo) depois delas. Vale para todos os testes deste executável.
struct EsperaEntregas : ::testing::Environment {
  void TearDown() override { EXPECT_TRUE(EsperarEntregas(10s)) << "uma tarefa de entrega não terminou"; }
};
[[maybe_unused]] const auto* const esperaEntregas = ::testing::AddGlobalTestEnvironment(new EsperaEntregas);

Bytes texto(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes oito(uint64_t v) {
  auto b = u64(v);
  return Bytes(b.begin(), b.end());
}

Bytes padrao(size_t n, size_t desde = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((desde + i) % 251);
  return b;
}

// Os bytes [desde, desde + n) de uma sequência sem período: um trecho repetido ou perdido em
// qualquer ponto muda o que se lê dali em diante.
Bytes sequencia(uint64_t desde, size_t n) {
  Bytes b(n);
  uint64_t palavra = 0, atual = ~0ull;
  for (size_t i = 0; i < n; i++) {
    uint64_t k = (desde + i) / 8;
    if (k != atual) {
      atual = k;
      uint64_t z = (k + 1) * 0x9E3779B97F4A7C15ull;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      palavra = z ^ (z >> 31);
    }
    b[i] = static_cast<uint8_t>(palavra >> (8 * ((desde + i) % 8)));
  }
  return b;
}

// Um quadroDados inteiro, como sai no fio.
Bytes quadroDadosEm(uint64_t pos, std::span<const uint8_t> d) {
  Bytes c = oito(pos);
  c.insert(c.end(), d.begin(), d.end());
  return montarQuadro(quadroDados, c);
}

// Espera a condição valer; o limite largo só impede o teste de travar.
bool esperar(const std::function<bool()>& cond, std::chrono::seconds limite = 60s) {
  auto ate = Relogio::now() + limite;
  while (!cond()) {
    if (Relogio::now() > ate) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Roda ao sair do escopo: declarada depois das tarefas do teste, solta quem elas esperam antes de
// elas serem juntadas, mesmo quando um ASSERT sai no meio.
struct AoSair {
  std::function<void()> f;
  ~AoSair() { f(); }
};

uint64_t relogioNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// O outro lado feito à mão: lê e escreve quadros crus no transporte.
struct Par {
  base::ConexaoPtr c;
  LeitorBuffer r;
  explicit Par(base::ConexaoPtr conn) : c(std::move(conn)), r(*c) {}

  base::Resultado<Quadro> Ler(std::chrono::nanoseconds espera = 10s) {
    c->SetReadDeadline(Relogio::now() + espera);
    return lerQuadro(r);
  }
  // Próximo quadro do tipo pedido, pulando o que o tique manda.
  Quadro Proximo(uint8_t tipo) {
    for (;;) {
      auto q = Ler();
      if (!q) {
        ADD_FAILURE() << "esperava quadro " << int(tipo) << ": " << q.error().Texto();
        return {};
      }
      if (q->tipo == tipo) return *q;
    }
  }
  void Mandar(uint8_t tipo, std::span<const uint8_t> carga) { ASSERT_TRUE(escreverQuadro(*c, tipo, carga)); }
  void Dados(uint64_t pos, std::span<const uint8_t> d) {
    Bytes b(8);
    auto p = u64(pos);
    std::copy(p.begin(), p.end(), b.begin());
    b.insert(b.end(), d.begin(), d.end());
    Mandar(quadroDados, b);
  }
  // Depois de ler o olá, o transporte fechado pelo fluxo só dá o fim.
  void EsperarFechado() {
    auto q = Ler();
    ASSERT_FALSE(q) << "quadro inesperado do tipo " << int(q->tipo);
    EXPECT_TRUE(q.error().Eh(base::ErrFim())) << q.error().Texto();
  }
};

struct Aperto {
  base::Status r;
  uint64_t anunciado = ~0ull;  // o total que o fluxo mandou no olá
  std::unique_ptr<Par> par;
};

// Conecta `f` pelo transporte x, cuja outra ponta y fica com um par cru; `responder` faz o papel
// do outro lado depois do olá do fluxo.
Aperto apertar(Fluxo& f, base::ConexaoPtr x, base::ConexaoPtr y, const std::function<void(Par&)>& responder) {
  Aperto a{{}, ~0ull, std::make_unique<Par>(std::move(y))};
  std::jthread t([&] { a.r = f.Conectar(x); });
  auto ola = a.par->Ler();
  if (ola && ola->tipo == quadroOla && ola->carga.size() == 8)
    a.anunciado = lerU64(ola->carga);
  else
    ADD_FAILURE() << "o fluxo não mandou o olá primeiro";
  responder(*a.par);
  t.join();
  return a;
}

// Com `entrega`, o transporte do fluxo entrega o que chega em pedaços que cortam os quadros.
Aperto apertar(Fluxo& f, const std::function<void(Par&)>& responder, size_t capacidade = 4 << 20,
               bool entrega = false) {
  auto [x, y] = ParMemoria(capacidade);
  if (entrega) x = std::make_shared<Entregador>(x, 42);
  return apertar(f, x, y, responder);
}

std::function<void(Par&)> ola(uint64_t p) {
  return [p](Par& par) { par.Mandar(quadroOla, u64(p)); };
}

struct Ligado {
  std::shared_ptr<Fluxo> f;
  Aperto a;
};

// Um fluxo novo já ligado a um par cru que respondeu ao olá com 0.
Ligado ligado(Opcoes op = {}, size_t capacidade = 4 << 20, bool entrega = false) {
  auto f = Fluxo::Novo(60s, op);
  auto a = apertar(*f, ola(0), capacidade, entrega);
  EXPECT_TRUE(a.r) << a.r.error().Texto();
  return {f, std::move(a)};
}

// Lê exatamente n bytes do fluxo.
Bytes lerN(Fluxo& f, size_t n) {
  Bytes b(n);
  EXPECT_TRUE(base::LerTudo(f, b));
  return b;
}

// Garante que tudo o que o par mandou antes já foi aplicado: o leitor do fluxo trata os
// quadros em ordem, então o pong de um ping marcado só sai depois deles.
void sincronizar(Par& par) {
  static std::atomic<uint64_t> marca{0x5eed0000};
  uint64_t m = ++marca;
  par.Mandar(quadroPing, u64(m));
  for (;;) {
    auto q = par.Proximo(quadroPong);
    if (q.carga.size() != 8 || lerU64(q.carga) == m) return;
  }
}

// Uma leitura de até 16 bytes, para ver o erro que o fluxo devolve.
base::Resultado<size_t> lerUm(Fluxo& f) {
  uint8_t b[16];
  return f.Read(b);
}

bool terminaEm(base::Disparo& d, std::chrono::nanoseconds limite) { return d.Esperar({}, Relogio::now() + limite); }

}  // namespace

TEST(Fluxo, ComoConexao) {
  auto f = Fluxo::Novo(60s);
  base::Conexao& c = *f;
  EXPECT_EQ(c.LocalAddr(), "retomavel");
  EXPECT_EQ(c.RemoteAddr(), "retomavel");
  // Prazos não têm efeito: leitura e escrita seguem sem eles.
  EXPECT_TRUE(c.SetDeadline(Relogio::now() - 1s));
  EXPECT_TRUE(c.SetReadDeadline(Relogio::now() - 1s));
  EXPECT_TRUE(c.SetWriteDeadline(Relogio::now() - 1s));
  // Sem transporte, Write volta na hora com a contagem inteira.
  EXPECT_EQ(c.Write(texto("abc")).value_or(0), 3u);
  auto a = apertar(*f, [](Par& p) {
    p.Mandar(quadroOla, u64(0));
    p.Dados(0, texto("xy"));
  });
  ASSERT_TRUE(a.r);
  auto d = a.par->Proximo(quadroDados);
  EXPECT_EQ(d.carga, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
  // Buffer vazio com dados à espera: (0, nada) e os dados ficam.
  while (f->Contadores().entrada < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c.Read({}).value_or(99), 0u);
  EXPECT_EQ(lerN(*f, 2), texto("xy"));
  EXPECT_FALSE(f->Encerrado());
}

TEST(Fluxo, Aperto) {
  struct Caso {
    const char* nome;
    size_t escritos;        // escritos no fluxo antes
    uint64_t confirmados;   // confirmados por um transporte anterior
    size_t recebidos;       // recebidos por um transporte anterior
    std::function<void(Par&)> outro;
    std::optional<uint64_t> aceito;  // o total do olá quando o aperto dá certo
    std::string erro;
    const base::Erro* identidade;
    bool encerra;
  };
  auto cabecalhoGrande = [](Par& p) { ASSERT_TRUE(p.c->Write(Bytes{quadroOla, 0, 0, 0x80, 0x41})); };
  Caso casos[] = {
      {"dois fluxos novos", 0, 0, 0, ola(0), 0, "", nullptr, false},
      {"o outro tem tudo", 100, 0, 0, ola(100), 100, "", nullptr, false},
      {"o outro não tem nada", 100, 0, 0, ola(0), 0, "", nullptr, false},
      {"retoma do confirmado", 100, 40, 5, ola(40), 40, "", nullptr, false},
      {"retoma no meio", 100, 40, 0, ola(70), 70, "", nullptr, false},
      {"acima do enviado", 100, 0, 0, ola(101), {}, "fluxos dessincronizados", nullptr, true},
      {"abaixo do confirmado", 100, 40, 5, ola(39), {}, "fluxos dessincronizados", nullptr, true},
      {"dados no lugar do olá", 0, 0, 0, [](Par& p) { p.Dados(0, {}); }, {}, "aperto de mao invalido", nullptr,
       false},
      {"olá de 7 bytes", 0, 0, 0, [](Par& p) { p.Mandar(quadroOla, Bytes(7)); }, {}, "aperto de mao invalido",
       nullptr, false},
      {"olá de 9 bytes", 0, 0, 0, [](Par& p) { p.Mandar(quadroOla, Bytes(9)); }, {}, "aperto de mao invalido",
       nullptr, false},
      {"cabeçalho grande demais", 0, 0, 0, cabecalhoGrande, {}, "quadro grande demais", nullptr, false},
      {"o outro fecha", 0, 0, 0, [](Par& p) { p.c->Close(); }, {}, "", &base::ErrFim(), false},
      {"o outro se cala", 0, 0, 0, [](Par&) {}, {}, "", &base::ErrPrazo(), false},
  };
  Opcoes op;
  // Curto para o caso do outro calado, com folga para os outros numa máquina carregada.
  op.prazoAperto = 1s;
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto f = Fluxo::Novo(60s, op);
    auto escritos = padrao(c.escritos);
    ASSERT_TRUE(f->Write(escritos));
    if (c.confirmados || c.recebidos) {
      auto antes = apertar(*f, [&](Par& p) {
        p.Mandar(quadroOla, u64(c.confirmados));
        p.Dados(0, padrao(c.recebidos));
      });
      ASSERT_TRUE(antes.r);
      EXPECT_EQ(lerN(*f, c.recebidos), padrao(c.recebidos));
      antes.par->c->Close();
      ASSERT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
    }
    auto geracao = f->Contadores().geracao;
    auto a = apertar(*f, c.outro);
    EXPECT_EQ(a.anunciado, c.recebidos);
    auto k = f->Contadores();
    EXPECT_EQ(k.geracao, geracao + (c.encerra ? 2 : 1));
    if (c.aceito) {
      ASSERT_TRUE(a.r) << a.r.error().Texto();
      EXPECT_TRUE(k.comTransporte);
      EXPECT_EQ(k.basePend, *c.aceito);
      EXPECT_EQ(k.pendente, c.escritos - *c.aceito);
      // Reenvia exatamente do total do outro lado em diante.
      if (*c.aceito < c.escritos) {
        auto d = a.par->Proximo(quadroDados);
        ASSERT_GE(d.carga.size(), 8u);
        EXPECT_EQ(lerU64(d.carga), *c.aceito);
        EXPECT_EQ(Bytes(d.carga.begin() + 8, d.carga.end()), padrao(c.escritos - *c.aceito, *c.aceito));
      }
      // O olá conta o recebido; o lido vai logo atrás numa confirmação, no transporte novo.
      if (c.recebidos) {
        EXPECT_EQ(lerU64(a.par->Proximo(quadroConfirma).carga), c.recebidos);
      }
      continue;
    }
    ASSERT_FALSE(a.r);
    if (c.identidade)
      EXPECT_TRUE(a.r.error().Eh(*c.identidade)) << a.r.error().Texto();
    else
      EXPECT_EQ(a.r.error().Texto(), c.erro);
    EXPECT_FALSE(k.comTransporte);
    // O transporte recusado foi fechado, sem quadroFim (menos quando quem fechou foi o par).
    if (c.identidade != &base::ErrFim()) a.par->EsperarFechado();
    if (c.encerra) {
      auto fim = f->Encerrado();
      ASSERT_TRUE(fim);
      EXPECT_EQ(fim->Texto(), "fluxos dessincronizados");
      EXPECT_TRUE(f->Caiu().Tentar());
      EXPECT_EQ(f->Write(texto("x")).error().Texto(), "fluxos dessincronizados");
      EXPECT_EQ(lerUm(*f).error().Texto(), "fluxos dessincronizados");
    } else {
      EXPECT_FALSE(f->Encerrado());
      EXPECT_FALSE(f->Caiu().Tentar());
    }
  }
}

TEST(Fluxo, ConectarNumFluxoEncerradoNaoEscreveNada) {
  auto f = Fluxo::Novo(60s);
  f->Close();
  auto [x, y] = ParMemoria();
  auto r = f->Conectar(x);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(errFluxoEncerrado()));
  Par par(y);
  par.EsperarFechado();
}

TEST(Fluxo, CloseDuranteOApertoSubstituiOTransporte) {
  auto f = Fluxo::Novo(60s);
  auto a = apertar(*f, [&](Par& p) {
    f->Close();
    p.Mandar(quadroOla, u64(0));
  });
  ASSERT_FALSE(a.r);
  EXPECT_EQ(a.r.error().Texto(), "transporte substituido");
  a.par->EsperarFechado();
  EXPECT_TRUE(f->Encerrado()->Eh(errFluxoEncerrado()));
}

#ifdef __GLIBC__
// A falha de criação de tarefa é provocada pela pilha padrão da glibc.
// Sem recursos para criar as tarefas: o erro volta e o fluxo segue sem transporte, pronto para outro.
TEST(Fluxo, TarefasQueNaoNascemDeixamOFluxoComoEstava) {
  auto f = Fluxo::Novo(60s);
  ASSERT_TRUE(f->Write(texto("antes")));
  pthread_attr_t padraoAntes;
  ASSERT_EQ(pthread_getattr_default_np(&padraoAntes), 0);
  auto a = apertar(*f, [&](Par& p) {
    // Pilha padrão maior que a memória: toda thread nova falha daqui em diante.
    pthread_attr_t enorme;
    pthread_attr_init(&enorme);
    pthread_attr_setstacksize(&enorme, size_t{1} << 46);
    ASSERT_EQ(pthread_setattr_default_np(&enorme), 0);
    pthread_attr_destroy(&enorme);
    p.Mandar(quadroOla, u64(0));
  });
  ASSERT_EQ(pthread_setattr_default_np(&padraoAntes), 0);
  pthread_attr_destroy(&padraoAntes);
  ASSERT_FALSE(a.r);
  EXPECT_NE(a.r.error().Texto().find("iniciar tarefas do fluxo"), std::string::npos) << a.r.error().Texto();
  a.par->EsperarFechado();
  EXPECT_FALSE(f->Contadores().comTransporte);
  EXPECT_FALSE(f->Encerrado());

  auto b = apertar(*f, ola(0));
  ASSERT_TRUE(b.r) << b.r.error().Texto();
  auto d = b.par->Proximo(quadroDados);
  EXPECT_EQ(Bytes(d.carga.begin() + 8, d.carga.end()), texto("antes"));
}
#endif

// O aperto que começou antes perde para o que começou depois e não derruba o vencedor.
TEST(Fluxo, ApertosSobrepostos) {
  auto f = Fluxo::Novo(60s);
  Aperto segundo;
  auto primeiro = apertar(*f, [&](Par& p) {
    segundo = apertar(*f, ola(0));
    p.Mandar(quadroOla, u64(0));
  });
  ASSERT_TRUE(segundo.r);
  ASSERT_FALSE(primeiro.r);
  EXPECT_EQ(primeiro.r.error().Texto(), "transporte substituido");
  primeiro.par->EsperarFechado();
  ASSERT_TRUE(f->Write(texto("ok")));
  auto d = segundo.par->Proximo(quadroDados);
  EXPECT_EQ(Bytes(d.carga.begin() + 8, d.carga.end()), texto("ok"));
  EXPECT_TRUE(f->Contadores().comTransporte);
}

TEST(Fluxo, EscritaGrandeViraQuadrosDe32KiB) {
  // Com espaço no transporte o próprio Write manda tudo; com pouco, ele manda o que cabe e o
  // escritor segue do quadro seguinte, sem repetir nem pular nenhum.
  for (size_t capacidade : {size_t{4} << 20, size_t{40} << 10}) {
    SCOPED_TRACE(capacidade);
    auto [f, a] = ligado({}, capacidade);
    auto envio = padrao(100'000);
    ASSERT_EQ(f->Write(envio).value_or(0), envio.size());
    struct {
      uint64_t pos;
      size_t n;
    } esperados[] = {{0, 32'768}, {32'768, 32'768}, {65'536, 32'768}, {98'304, 1'696}};
    for (auto e : esperados) {
      auto d = a.par->Proximo(quadroDados);
      ASSERT_EQ(d.carga.size(), 8 + e.n);
      EXPECT_EQ(lerU64(d.carga), e.pos);
      EXPECT_EQ(Bytes(d.carga.begin() + 8, d.carga.end()), padrao(e.n, e.pos));
    }
  }
}

TEST(Fluxo, WriteNaoEsperaTransporteCheio) {
  // Ninguém lê do outro lado: o transporte enche e o escritor fica preso nele, mas Write
  // continua só guardando.
  auto [f, a] = ligado({}, 1024);
  base::Disparo voltou;
  std::jthread t([&, f = f] {
    for (int i = 0; i < 64; i++) EXPECT_TRUE(f->Write(padrao(4096, static_cast<uint64_t>(i) * 4096)));
    voltou.Disparar();
  });
  EXPECT_TRUE(terminaEm(voltou, 10s));
  EXPECT_EQ(f->Contadores().totalEnv, 64u * 4096);
}

TEST(Fluxo, RecepcaoAparaReenvioEIgnoraBuracosELixo) {
  struct Q {
    uint8_t tipo;
    Bytes carga;
  };
  auto D = [](uint64_t pos, std::string_view s) {
    auto p = u64(pos);
    Bytes b(p.begin(), p.end());
    b.insert(b.end(), s.begin(), s.end());
    return Q{quadroDados, b};
  };
  struct Caso {
    const char* nome;
    std::vector<Q> quadros;
    std::string entrega;
  } casos[] = {
      {"em ordem", {D(0, "abc"), D(3, "def")}, "abcdef"},
      {"reenvio com cauda nova", {D(0, "abcd"), D(2, "cdef")}, "abcdef"},
      {"reenvio inteiro já recebido", {D(0, "abcd"), D(1, "bc"), D(0, "abcd")}, "abcd"},
      {"buraco", {D(0, "ab"), D(3, "d"), D(2, "c")}, "abc"},
      {"dados vazios ou curtos", {D(0, ""), {quadroDados, Bytes(7, 'z')}, D(0, "a")}, "a"},
      {"tipos desconhecidos e olá atrasado",
       {{0, Bytes(3)}, {4, Bytes(8)}, {8, {}}, {255, Bytes(100)}, {quadroOla, Bytes(8)}, D(0, "a")},
       "a"},
      {"confirmação, ping e pong malformados",
       {{quadroConfirma, Bytes(7)}, {quadroPing, Bytes(9)}, {quadroPong, Bytes(7)}, D(0, "a")},
       "a"},
  };
  for (bool entrega : {false, true})
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    SCOPED_TRACE(entrega ? "entrega direta" : "tarefa de leitura");
    auto [f, a] = ligado({}, 4 << 20, entrega);
    for (auto& q : c.quadros) a.par->Mandar(q.tipo, q.carga);
    sincronizar(*a.par);
    auto k = f->Contadores();
    EXPECT_TRUE(k.comTransporte) << "o lixo derrubou o transporte";
    ASSERT_EQ(k.totalRec, c.entrega.size());
    ASSERT_EQ(k.entrada, c.entrega.size());
    EXPECT_EQ(lerN(*f, c.entrega.size()), texto(c.entrega));
  }
}

// A saída direta escreve o que chega enquanto quem lê está parado no Read; às vezes só uma parte
// cabe, e o resto fica para o Read. Tudo sai na ordem, numa sequência só.
TEST(Fluxo, SaidaDiretaMantemAOrdem) {
  std::mutex mu;
  Bytes saida;
  int chamadas = 0, diretos = 0;
  auto f = Fluxo::Novo(60s);
  f->DefinirSaidaDireta([&](std::span<const uint8_t> b) -> size_t {
    std::lock_guard l(mu);
    // Alterna: tudo, uma parte, nada.
    size_t n = ++chamadas % 3 == 0 ? 0 : chamadas % 3 == 1 ? b.size() : b.size() / 2;
    saida.insert(saida.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    diretos += n > 0;
    return n;
  });
  auto a = apertar(*f, ola(0), 4 << 20, true);
  ASSERT_TRUE(a.r);
  constexpr size_t kTotal = 200'000;
  std::jthread leitor([&] {
    Bytes buf(3000);
    for (;;) {
      auto r = f->Read(buf);
      if (!r) return;
      std::lock_guard l(mu);
      saida.insert(saida.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  });
  // Até `n` bytes terem saído (ou 2000 voltas de `passo`).
  auto esperarSaida = [&](size_t n, std::chrono::milliseconds passo) {
    for (int k = 0; k < 2000; k++) {
      {
        std::lock_guard l(mu);
        if (saida.size() >= n) return;
      }
      std::this_thread::sleep_for(passo);
    }
  };
  auto p = padrao(kTotal);
  for (size_t i = 0; i < kTotal;) {
    size_t n = std::min<size_t>(kTotal - i, 1 + (i * 7919) % 5000);
    a.par->Dados(i, std::span(p).subspan(i, n));
    i += n;
    // A cada terço, espera o leitor dar conta de tudo e voltar ao Read: a saída direta entra na vez
    // seguinte, seja qual for a velocidade da máquina.
    if (i % 3 != 0) continue;
    esperarSaida(i, 1ms);
    std::this_thread::sleep_for(1ms);
  }
  esperarSaida(kTotal, 5ms);
  f->Close();
  leitor.join();
  std::lock_guard l(mu);
  EXPECT_EQ(saida, p);
  EXPECT_GT(diretos, 0);
  EXPECT_EQ(f->Contadores().totalRec, kTotal);
}

TEST(Fluxo, Confirmacoes) {
  auto [f, a] = ligado();
  ASSERT_TRUE(f->Write(padrao(100)));
  a.par->Proximo(quadroDados);
  struct Caso {
    Bytes carga;
    uint64_t basePend;
  } casos[] = {
      {oito(40), 40},
      {oito(30), 40},    // abaixo do já confirmado
      {oito(101), 40},  // além do que foi escrito
      {Bytes(7, 0), 40},                               // carga errada
      {oito(100), 100},
  };
  for (auto& c : casos) {
    a.par->Mandar(quadroConfirma, c.carga);
    sincronizar(*a.par);
    auto k = f->Contadores();
    EXPECT_EQ(k.basePend, c.basePend);
    EXPECT_EQ(k.pendente, 100 - c.basePend);
  }
}

// Com o tique fora do caminho, só a marca de 32.768 bytes lidos e não informados manda confirmar:
// receber sem ler não confirma.
TEST(Fluxo, ConfirmacaoAntecipada) {
  Opcoes op;
  op.tique = 1h;
  auto [f, a] = ligado(op);
  // Assenta o escritor: o despertar do aperto e o do ping já foram gastos, e o byte
  // inicial já foi informado junto do pong.
  a.par->Dados(0, padrao(1));
  EXPECT_EQ(lerN(*f, 1), padrao(1));
  sincronizar(*a.par);
  while (a.par->Ler(100ms)) {
  }
  auto k = f->Contadores();
  ASSERT_EQ(k.ackEnviado, k.totalRec);
  a.par->Dados(1, padrao(32'767, 1));
  EXPECT_EQ(lerN(*f, 32'767), padrao(32'767, 1));
  a.par->Dados(32'768, padrao(1, 32'768));
  while (f->Contadores().entrada < 1) std::this_thread::sleep_for(1ms);
  auto nada = a.par->Ler(100ms);
  ASSERT_FALSE(nada) << "quadro " << int(nada->tipo) << " antes da marca";
  EXPECT_TRUE(nada.error().Eh(base::ErrPrazo()));
  EXPECT_EQ(lerN(*f, 1), padrao(1, 32'768));
  auto q = a.par->Ler();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tipo, quadroConfirma);
  EXPECT_EQ(lerU64(q->carga), 32'769u);
}

TEST(Fluxo, MarcaDoWrite) {
  constexpr size_t M = kMarcaPendente;
  struct Caso {
    const char* nome;
    std::vector<size_t> antes;
    size_t sonda;
    bool espera;
  } casos[] = {
      {"exatamente na marca", {M}, 1, false},
      {"um byte além", {M, 1}, 1, true},
      {"20 MiB num buffer vazio", {}, 20u << 20, false},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto f = Fluxo::Novo(60s);
    for (size_t n : c.antes) ASSERT_EQ(f->Write(Bytes(n)).value_or(0), n);
    base::Disparo voltou;
    base::Resultado<size_t> r;
    std::jthread t([&] {
      r = f->Write(Bytes(c.sonda));
      voltou.Disparar();
    });
    if (!c.espera) {
      EXPECT_TRUE(terminaEm(voltou, 30s));
      t.join();
      EXPECT_EQ(r.value_or(0), c.sonda);
      continue;
    }
    EXPECT_FALSE(terminaEm(voltou, 100ms)) << "Write não esperou";
    // Close solta o Write preso com o erro do fim, sem aceitar nada.
    f->Close();
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Eh(errFluxoEncerrado()));
    EXPECT_EQ(f->Contadores().totalEnv, M + 1);
  }
}

TEST(Fluxo, MarcaLiberadaPelaConfirmacao) {
  auto f = Fluxo::Novo(60s);
  ASSERT_TRUE(f->Write(Bytes(kMarcaPendente + 1)));
  base::Disparo voltou;
  std::jthread t([&] {
    EXPECT_EQ(f->Write(texto("z")).value_or(0), 1u);
    voltou.Disparar();
  });
  EXPECT_FALSE(terminaEm(voltou, 50ms));
  // O olá do outro lado conta como confirmação de 2 bytes: fica abaixo da marca.
  auto a = apertar(*f, ola(2));
  ASSERT_TRUE(a.r);
  EXPECT_TRUE(terminaEm(voltou, 30s));
}

TEST(Fluxo, FimPeloOutroLado) {
  for (bool entrega : {false, true}) {
  SCOPED_TRACE(entrega ? "entrega direta" : "tarefa de leitura");
  auto [f, a] = ligado({}, 4 << 20, entrega);
  a.par->Dados(0, texto("abc"));
  a.par->Mandar(quadroFim, {});
  ASSERT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
  EXPECT_TRUE(f->Encerrado()->Eh(errFluxoEncerrado()));
  // O que chegou antes do fim ainda é entregue; depois, o fim de arquivo.
  EXPECT_EQ(lerN(*f, 3), texto("abc"));
  auto r = lerUm(*f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Eh(base::ErrFim()));
  auto w = f->Write(texto("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Eh(errFluxoEncerrado()));
  EXPECT_EQ(w.error().Texto(), "fluxo encerrado");
  EXPECT_EQ(f->Latencia(), 0ns);
  }
}

// Transporte cuja leitura fica presa depois da primeira (a do olá) até o teste soltar, e que avisa
// quando uma escrita falha e o que o fluxo faz com ele logo depois.
class Comporta final : public Repasse {
 public:
  using Repasse::Repasse;
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override {
    esperar();
    return c_->Read(buf);
  }
  base::Resultado<size_t> ReadV(std::span<const std::span<uint8_t>> p) override {
    esperar();
    return c_->ReadV(p);
  }
  base::Resultado<size_t> Write(std::span<const uint8_t> buf) override { return anotar(c_->Write(buf)); }
  base::Resultado<size_t> WriteV(std::span<const std::span<const uint8_t>> p) override {
    return anotar(c_->WriteV(p));
  }
  base::Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> p) override {
    return anotar(c_->WriteVSemEsperar(p));
  }
  base::Status Close() override {
    depoisDaFalha();
    return c_->Close();
  }
  base::Status SetReadDeadline(base::Instante t) override {
    depoisDaFalha();
    return c_->SetReadDeadline(t);
  }
  void Abrir() {
    std::lock_guard l(mu_);
    aberta_ = true;
    cv_.notify_all();
  }
  base::Disparo reagiu;  // a escrita falhou e o fluxo já fechou ou mexeu no prazo de leitura

 private:
  void esperar() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return aberta_ || livres_ > 0; });
    if (!aberta_) livres_--;
  }
  base::Resultado<size_t> anotar(base::Resultado<size_t> r) {
    if (!r && !r.error().Eh(base::ErrOcupada())) falhou_ = true;
    return r;
  }
  void depoisDaFalha() {
    if (falhou_) reagiu.Disparar();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int livres_ = 1;
  bool aberta_ = false;
  std::atomic<bool> falhou_{false};
};

// O outro lado manda dados e o fim e fecha: a escrita deste lado falha antes de a leitora ler o
// que já tinha chegado, e o fim ainda vale (o fluxo não fica à espera de outro transporte).
TEST(Fluxo, FimQueJaChegouValeMesmoComAEscritaFalhando) {
  auto f = Fluxo::Novo(60s);
  auto [x, y] = ParMemoria();
  auto c = std::make_shared<Comporta>(x);
  Par par(y);
  base::Status r;
  {
    std::jthread t([&, c = c] { r = f->Conectar(c); });
    ASSERT_TRUE(par.Ler());
    par.Mandar(quadroOla, u64(0));
  }
  ASSERT_TRUE(r);
  par.Dados(0, texto("abc"));
  par.Mandar(quadroFim, {});
  par.c->Close();
  ASSERT_TRUE(f->Write(texto("x")));
  ASSERT_TRUE(c->reagiu.Esperar({}, Relogio::now() + 10s));
  c->Abrir();
  ASSERT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
  ASSERT_TRUE(f->Encerrado());
  EXPECT_TRUE(f->Encerrado()->Eh(errFluxoEncerrado()));
  EXPECT_EQ(lerN(*f, 3), texto("abc"));
  auto fimArq = lerUm(*f);
  EXPECT_TRUE(!fimArq && fimArq.error().Eh(base::ErrFim()));
}

TEST(Fluxo, CloseLocal) {
  for (bool comTransporte : {true, false}) {
    SCOPED_TRACE(comTransporte ? "com transporte" : "sem transporte");
    auto f = Fluxo::Novo(60s);
    Aperto a;
    if (comTransporte) {
      a = apertar(*f, ola(0));
      ASSERT_TRUE(a.r);
    }
    base::Disparo leu;
    std::jthread leitor([&] {
      auto r = lerUm(*f);
      EXPECT_TRUE(!r && r.error().Eh(base::ErrFim()));
      leu.Disparar();
    });
    EXPECT_TRUE(f->Close());
    EXPECT_TRUE(terminaEm(leu, 10s));
    EXPECT_TRUE(f->Caiu().Tentar());
    EXPECT_TRUE(f->Encerrado()->Eh(errFluxoEncerrado()));
    if (comTransporte) {
      auto q = a.par->Proximo(quadroFim);
      EXPECT_TRUE(q.carga.empty());
      a.par->EsperarFechado();
    }
    // Segundo Close: nada muda e nada é postado de novo.
    EXPECT_TRUE(f->Close());
    EXPECT_FALSE(f->Caiu().Tentar());
  }
}

TEST(Fluxo, TransporteMudoEDadoComoPerdido) {
  // Na entrega direta quem aplica o prazo é a vigia.
  for (bool entrega : {false, true}) {
  SCOPED_TRACE(entrega ? "entrega direta" : "tarefa de leitura");
  Opcoes op;
  op.prazoLeitura = 150ms;
  op.periodoVigia = 20ms;
  auto [f, a] = ligado(op, 4 << 20, entrega);
  ASSERT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
  auto k = f->Contadores();
  EXPECT_FALSE(k.comTransporte);
  EXPECT_FALSE(f->Encerrado());
  // O transporte mudo foi fechado: o outro lado vê o fim depois dos tiques.
  for (;;) {
    auto q = a.par->Ler();
    if (q) continue;
    EXPECT_TRUE(q.error().Eh(base::ErrFim())) << q.error().Texto();
    break;
  }
  }
}

TEST(Fluxo, ToleranciaEncerraEReadDevolveOErro) {
  Opcoes op;
  op.periodoVigia = 20ms;
  constexpr auto kTol = 300ms;
  for (bool conectou : {false, true}) {
    SCOPED_TRACE(conectou ? "depois de perder o transporte" : "nunca conectado");
    auto desde = Relogio::now();
    auto f = Fluxo::Novo(kTol, op);
    if (conectou) {
      auto a = apertar(*f, [](Par& p) {
        p.Mandar(quadroOla, u64(0));
        p.Dados(0, texto("abc"));
      });
      ASSERT_TRUE(a.r);
      while (f->Contadores().totalRec < 3) std::this_thread::sleep_for(1ms);
      // A tolerância conta de quando o fluxo nota a queda, entre o Close e o aviso de Caiu:
      // medir do aviso deixaria o prazo vencer antes da conta (visto no Wine).
      desde = Relogio::now();
      a.par->c->Close();
      ASSERT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
      EXPECT_EQ(lerN(*f, 3), texto("abc"));
    }
    auto r = lerUm(*f);
    auto passou = Relogio::now() - desde;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Eh(errTempoEsgotado()));
    EXPECT_EQ(r.error().Texto(), "conexao perdida por tempo demais");
    EXPECT_GE(passou, kTol);
    // O fim é marcado antes de o sinal ser postado: espera por ele.
    EXPECT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
    auto [x, y] = ParMemoria();
    EXPECT_TRUE(f->Conectar(x).error().Eh(errTempoEsgotado()));
  }
}

// Um transporte ligado zera a contagem: com tiques em dia, o fluxo vive além da tolerância.
TEST(Fluxo, TransporteVivoSeguraATolerancia) {
  Opcoes op;
  op.tique = 20ms;
  op.prazoLeitura = 2s;
  op.periodoVigia = 20ms;
  // A tolerância conta desde a criação: folga para o aperto numa máquina carregada.
  auto a = Fluxo::Novo(1s, op);
  auto b = Fluxo::Novo(1s, op);
  auto [x, y] = ParMemoria();
  base::Status ra;
  {
    std::jthread t([&, x = x] { ra = a->Conectar(x); });
    ASSERT_TRUE(b->Conectar(y));
  }
  ASSERT_TRUE(ra);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(a->Encerrado());
  EXPECT_FALSE(b->Encerrado());
  // Latência medida pelos tiques dos dois lados.
  EXPECT_GT(a->Latencia(), 0ns);
  EXPECT_GT(b->Latencia(), 0ns);
  x->Close();
  ASSERT_TRUE(a->Caiu().Esperar({}, Relogio::now() + 10s));
  ASSERT_TRUE(b->Caiu().Esperar({}, Relogio::now() + 10s));
  auto r = lerUm(*b);
  EXPECT_TRUE(r.error().Eh(errTempoEsgotado()));
}

// Tráfego sem pausa num sentido: o tique continua saindo, e a latência continua medida.
TEST(Fluxo, TiqueSaiMesmoComTrafegoConstante) {
  Opcoes op;
  op.tique = 20ms;
  op.validadeLatencia = 500ms;
  auto a = Fluxo::Novo(10s, op);
  auto b = Fluxo::Novo(10s, op);
  auto [x, y] = ParMemoria(1 << 20);
  base::Status ra;
  {
    std::jthread t([&, x = x] { ra = a->Conectar(x); });
    ASSERT_TRUE(b->Conectar(y));
  }
  ASSERT_TRUE(ra);
  std::atomic<bool> parar = false;
  std::jthread leitor([&] {
    Bytes buf(64 * 1024);
    while (!parar && b->Read(buf)) {
    }
  });
  // Depois de um tempo escrevendo sem parar, toda amostra da latência ainda tem de ser atual.
  int zeradas = 0, amostras = 0;
  auto fim = Relogio::now() + 1500ms;
  auto comecaAMedir = Relogio::now() + 500ms;
  Bytes bloco(4096, 7);
  for (int i = 0; Relogio::now() < fim; i++) {
    ASSERT_TRUE(a->Write(bloco));
    if (Relogio::now() > comecaAMedir && i % 64 == 0) {
      amostras++;
      zeradas += a->Latencia() == 0ns;
    }
  }
  // Sem o tique nenhuma medida existe (todas zeradas); com ele, quase todas são atuais (uma pausa
  // longa da máquina pode vencer alguma).
  EXPECT_GT(amostras, 4);
  EXPECT_LT(zeradas * 2, amostras) << zeradas << " de " << amostras;
  parar = true;
  a->Close();
  b->Close();
}

TEST(Fluxo, NonoPingEDescartado) {
  // Transporte estreito e ninguém lendo: o escritor fica preso no lote de dados.
  auto [f, a] = ligado({}, 64 * 1024);
  ASSERT_TRUE(f->Write(Bytes(1 << 20)));
  while (f->Contadores().enviadoTr < (1u << 20)) std::this_thread::sleep_for(1ms);
  for (uint64_t i = 1; i <= 10; i++) a.par->Mandar(quadroPing, u64(i));
  a.par->Dados(0, texto("z"));
  EXPECT_EQ(lerN(*f, 1), texto("z"));
  for (uint64_t i = 1; i <= 8; i++) {
    auto q = a.par->Proximo(quadroPong);
    EXPECT_EQ(lerU64(q.carga), i);
  }
  a.par->Mandar(quadroPing, u64(11));
  EXPECT_EQ(lerU64(a.par->Proximo(quadroPong).carga), 11u);
}

TEST(Fluxo, Latencia) {
  Opcoes op;
  op.validadeLatencia = 300ms;
  auto [f, a] = ligado(op);
  EXPECT_EQ(f->Latencia(), 0ns) << "sem medida ainda";
  auto pong = [&](uint64_t v) {
    a.par->Mandar(quadroPong, u64(v));
    sincronizar(*a.par);
    return f->Latencia();
  };
  uint64_t agora = relogioNs();
  const uint64_t hora = 3'600'000'000'000ull;
  struct Caso {
    const char* nome;
    uint64_t valor;
  } recusados[] = {
      {"no futuro", agora + hora},
      {"60 s ou mais", agora - 61'000'000'000ull},
      {"zero", 0},
      {"maior valor", ~0ull},
  };
  for (auto& c : recusados) EXPECT_EQ(pong(c.valor), 0ns) << c.nome;
  auto l = pong(relogioNs() - 5'000'000);
  EXPECT_GE(l, 5ms);
  EXPECT_LT(l, 60s);
  // Uma medida velha não vale.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(f->Latencia(), 0ns);
  EXPECT_GT(pong(relogioNs() - 1'000'000), 0ns);
  // Sem transporte, não há latência atual.
  a.par->c->Close();
  ASSERT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
  EXPECT_EQ(f->Latencia(), 0ns);
}

// Dois fluxos de verdade: o transporte cai no meio de uma escrita grande e o
// outro lado recebe tudo uma vez só.
TEST(Fluxo, RetomaSemPerderNemRepetir) {
  auto a = Fluxo::Novo(60s);
  auto b = Fluxo::Novo(60s);
  auto ligar = [&](size_t capacidade) {
    auto [x, y] = ParMemoria(capacidade);
    auto cx = std::make_shared<Cortavel>(x);
    base::Status ra, rb;
    {
      std::jthread t([&] { ra = a->Conectar(cx); });
      rb = b->Conectar(y);
    }
    EXPECT_TRUE(ra);
    EXPECT_TRUE(rb);
    return cx;
  };
  auto envio = padrao(3 << 20);
  auto t1 = ligar(64 * 1024);
  ASSERT_TRUE(a->Write(envio));
  Bytes recebido = lerN(*b, 1 << 20);
  t1->Cortar();
  ASSERT_TRUE(a->Caiu().Esperar({}, Relogio::now() + 10s));
  ASSERT_TRUE(b->Caiu().Esperar({}, Relogio::now() + 10s));
  ligar(64 * 1024);
  auto resto = lerN(*b, envio.size() - recebido.size());
  recebido.insert(recebido.end(), resto.begin(), resto.end());
  EXPECT_EQ(recebido, envio);
  EXPECT_EQ(b->Contadores().totalRec, envio.size());
  // Fim ordenado: o outro lado lê o fim de arquivo.
  a->Close();
  auto r = lerUm(*b);
  EXPECT_TRUE(r.error().Eh(base::ErrFim()));
}

// Quem lê para: o Write de quem escreve fica preso na marca e a entrada de quem lê não passa da
// janela, também com o transporte refeito no meio; quando a leitura volta, cada byte chega uma vez
// e na ordem, com mais uma troca de transporte no meio da leitura.
TEST(Fluxo, LeitorParadoSeguraQuemEscreve) {
  constexpr size_t kBloco = 1 << 20;
  constexpr uint64_t kTotal = kJanela + kMarcaPendente + 8 * kBloco;
  for (bool entrega : {false, true}) {
    SCOPED_TRACE(entrega ? "entrega direta" : "tarefa de leitura");
    auto a = Fluxo::Novo(60s), b = Fluxo::Novo(60s);
    uint64_t semente = 0;
    auto ligar = [&] {
      auto [x, y] = ParMemoria(256 * 1024);
      if (entrega) {
        x = std::make_shared<Entregador>(x, ++semente);
        y = std::make_shared<Entregador>(y, ++semente);
      }
      auto cx = std::make_shared<Cortavel>(x);
      base::Status ra, rb;
      {
        std::jthread t([&] { ra = a->Conectar(cx); });
        rb = b->Conectar(y);
      }
      EXPECT_TRUE(ra);
      EXPECT_TRUE(rb);
      return cx;
    };
    auto trocar = [&](std::shared_ptr<Cortavel>& t) {
      t->Cortar();
      EXPECT_TRUE(a->Caiu().Esperar({}, Relogio::now() + 10s));
      EXPECT_TRUE(b->Caiu().Esperar({}, Relogio::now() + 10s));
      t = ligar();
    };
    std::atomic<uint64_t> aceitos{0}, lidos{0};
    uint64_t maiorEntrada = 0;
    std::optional<uint64_t> errado;
    base::Disparo metade;
    std::jthread escritor, leitor;
    AoSair fechar{[&] {
      a->Close();
      b->Close();
    }};
    auto t = ligar();
    escritor = std::jthread([&] {
      for (uint64_t i = 0; i < kTotal; i += kBloco) {
        if (!a->Write(sequencia(i, kBloco))) return;
        aceitos = i + kBloco;
      }
    });
    // Parado: o que saiu já chegou, o resto espera a janela, e o próximo Write espera a marca. Sem
    // janela, o Write termina tudo.
    auto parado = [&] {
      auto ka = a->Contadores(), kb = b->Contadores();
      return aceitos == kTotal || (ka.comTransporte && kb.comTransporte && kb.totalRec == ka.enviadoTr &&
                                   ka.enviadoTr < ka.totalEnv && ka.pendente > kMarcaPendente);
    };
    for (int troca = 0; troca < 2; troca++) {
      SCOPED_TRACE(troca ? "depois de refazer o transporte" : "primeiro transporte");
      if (troca) trocar(t);
      ASSERT_TRUE(esperar(parado));
      EXPECT_LT(aceitos.load(), kTotal) << "Write voltou com quem lê parado";
      EXPECT_LE(b->Contadores().entrada, kJanela);
    }

    leitor = std::jthread([&] {
      Bytes buf(256 * 1024);
      while (lidos < kTotal) {
        auto r = b->Read(buf);
        if (!r) break;
        if (!errado && !std::ranges::equal(std::span(buf).first(*r), sequencia(lidos, *r))) errado = lidos.load();
        lidos += *r;
        maiorEntrada = std::max<uint64_t>(maiorEntrada, b->Contadores().entrada);
        if (lidos >= kTotal / 2) metade.Disparar();
      }
      metade.Disparar();
    });
    ASSERT_TRUE(metade.Esperar({}, Relogio::now() + 60s));
    trocar(t);
    leitor.join();
    // O fim ordenado vem atrás do último byte (e solta o escritor, se algo faltou).
    a->Close();
    escritor.join();
    EXPECT_EQ(lidos.load(), kTotal);
    EXPECT_FALSE(errado) << "bytes trocados a partir de " << *errado;
    EXPECT_LE(maiorEntrada, kJanela);
    EXPECT_EQ(b->Contadores().totalRec, kTotal);
    auto fim = lerUm(*b);
    EXPECT_TRUE(!fim && fim.error().Eh(base::ErrFim()));
  }
}

// Um outro lado que manda além da janela com nada lido perde o transporte: a entrada não passa da
// janela, e o que chegou dentro dela continua lá para o Read.
TEST(Fluxo, QuemPassaDaJanelaPerdeOTransporte) {
  for (bool entrega : {false, true}) {
    SCOPED_TRACE(entrega ? "entrega direta" : "tarefa de leitura");
    Opcoes op;
    op.prazoLeitura = 1h;  // o par cru não manda tiques: só a janela derruba o transporte
    auto [f, a] = ligado(op, 4 << 20, entrega);
    for (uint64_t pos = 0; pos < kJanela; pos += kDadosPorQuadro) a.par->Dados(pos, sequencia(pos, kDadosPorQuadro));
    sincronizar(*a.par);
    auto k = f->Contadores();
    EXPECT_TRUE(k.comTransporte) << "caiu com a janela cheia, sem passar dela";
    EXPECT_EQ(k.entrada, kJanela);
    a.par->Dados(kJanela, texto("x"));
    ASSERT_TRUE(f->Caiu().Esperar({}, Relogio::now() + 10s));
    k = f->Contadores();
    EXPECT_FALSE(k.comTransporte);
    EXPECT_FALSE(f->Encerrado());
    EXPECT_EQ(k.entrada, kJanela);
    EXPECT_EQ(k.totalRec, kJanela);
    EXPECT_TRUE(lerN(*f, kJanela) == sequencia(0, kJanela));
  }
}

// Transporte de entrega direta conduzido pelo teste: guarda a entrega, e o teste passa cada pedaço
// quando quer, na tarefa que quiser.
class EntregaNaMao final : public Repasse {
 public:
  using Repasse::Repasse;
  bool Entregar(Entrega e) override {
    e_ = std::move(e);
    aceita.Disparar();
    return true;
  }
  // Só depois de `aceita`.
  bool Passar(std::span<const uint8_t> b) { return e_.dados(b); }
  base::Disparo aceita;

 private:
  Entrega e_;
};

// A saída direta de um pedaço do transporte antigo fica presa até depois do aperto no novo e do
// cabeçalho do reenvio: o que ela levou não sai de novo.
TEST(Fluxo, SaidaDiretaPresaNaTrocaDeTransporteNaoRepete) {
  Opcoes op;
  op.prazoLeitura = 1h;  // quem entrega é o teste: transporte quieto não é transporte perdido
  auto f = Fluxo::Novo(60s, op);
  std::mutex mu;
  std::condition_variable cv;
  Bytes saida;
  bool segurar = true, presa = false, solta = false;
  f->DefinirSaidaDireta([&](std::span<const uint8_t> b) -> size_t {
    std::unique_lock l(mu);
    if (segurar) {
      segurar = false;
      presa = true;
      cv.notify_all();
      cv.wait(l, [&] { return solta; });
    }
    saida.insert(saida.end(), b.begin(), b.end());
    return b.size();
  });
  auto ligar = [&] {
    auto [x, y] = ParMemoria();
    auto t = std::make_shared<EntregaNaMao>(x);
    auto a = apertar(*f, t, y, ola(0));
    EXPECT_TRUE(a.r);
    EXPECT_TRUE(t->aceita.Esperar({}, Relogio::now() + 10s));
    return std::pair{t, std::move(a)};
  };
  auto soltar = [&] {
    {
      std::lock_guard l(mu);
      solta = true;
    }
    cv.notify_all();
  };
  const Bytes envio = sequencia(0, 300);
  std::jthread leitor, velho;
  AoSair fechar{[&] {
    soltar();
    f->Close();
  }};
  auto [t1, a1] = ligar();
  leitor = std::jthread([&] {
    Bytes buf(4096);
    for (;;) {
      auto r = f->Read(buf);
      if (!r) return;
      std::lock_guard l(mu);
      saida.insert(saida.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  });
  ASSERT_TRUE(esperar([&] { return f->Contadores().lendo > 0; }));
  // Os 5 primeiros bytes chegam pelo transporte antigo e vão à saída direta, que não volta.
  velho = std::jthread([&, t = t1] { t->Passar(quadroDadosEm(0, std::span(envio).first(5))); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return presa; }));
  }
  auto [t2, a2] = ligar();
  // O outro lado reenvia do que o fluxo anunciou no olá; o cabeçalho chega com a saída ainda presa.
  uint64_t desde = a2.anunciado;
  ASSERT_LE(desde, envio.size());
  auto q = quadroDadosEm(desde, std::span(envio).subspan(desde));
  ASSERT_TRUE(t2->Passar(std::span(q).first(kCabecalho + 8)));
  soltar();
  velho.join();
  ASSERT_TRUE(t2->Passar(std::span(q).subspan(kCabecalho + 8)));
  EXPECT_EQ(f->Contadores().totalRec, envio.size());
  f->Close();
  leitor.join();
  std::lock_guard l(mu);
  EXPECT_EQ(saida, envio);
}

// Conduzido sem tarefas (o caminho do fuzzing), cada Receber aplica um quadro na hora, com as
// mesmas regras da tarefa de leitura; a retomada parte do que o outro lado diz ter recebido.
TEST(Fluxo, SemTarefasCadaQuadroValeNaHora) {
  Opcoes op;
  op.vigia = false;
  auto f = Fluxo::Novo(60s, op);
  ASSERT_TRUE(f->Write(texto("0123456789")));

  auto [x, y] = ParMemoria();
  Par par(y);
  par.Mandar(quadroOla, u64(0));  // já a caminho: o aperto não espera o outro lado
  auto a = f->ConectarSemTarefas(x);
  ASSERT_TRUE(a) << a.error().Texto();
  EXPECT_EQ(lerU64(par.Proximo(quadroOla).carga), 0u);

  struct Caso {
    const char* nome;
    std::function<void(Par&)> mandar;
    std::string lido;  // o que Read passa a ter
    uint64_t basePend, totalRec;
  };
  const Caso casos[] = {
      {"dados novos", [](Par& p) { p.Dados(0, texto("ab")); }, "ab", 0, 2},
      {"reenvio com um byte novo", [](Par& p) { p.Dados(0, texto("abc")); }, "c", 0, 3},
      {"buraco", [](Par& p) { p.Dados(9, texto("z")); }, "", 0, 3},
      {"dados curtos demais", [](Par& p) { p.Mandar(quadroDados, Bytes(5)); }, "", 0, 3},
      {"confirmação", [](Par& p) { p.Mandar(quadroConfirma, u64(4)); }, "", 4, 3},
      {"confirmação além do escrito", [](Par& p) { p.Mandar(quadroConfirma, u64(11)); }, "", 4, 3},
      {"confirmação para trás", [](Par& p) { p.Mandar(quadroConfirma, u64(2)); }, "", 4, 3},
      {"tipo desconhecido", [](Par& p) { p.Mandar(9, texto("zz")); }, "", 4, 3},
      {"olá atrasado", [](Par& p) { p.Mandar(quadroOla, u64(0)); }, "", 4, 3},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    c.mandar(par);
    ASSERT_TRUE(f->Receber(*a));
    auto k = f->Contadores();
    EXPECT_EQ(k.basePend, c.basePend);
    EXPECT_EQ(k.totalRec, c.totalRec);
    ASSERT_EQ(k.entrada, c.lido.size());
    if (!c.lido.empty()) {
      EXPECT_EQ(lerN(*f, c.lido.size()), texto(c.lido));
    }
  }

  // O transporte cai: Receber devolve false e o fluxo fica sem transporte, ainda aberto.
  y->Close();
  EXPECT_FALSE(f->Receber(*a));
  EXPECT_FALSE(f->Contadores().comTransporte);
  EXPECT_FALSE(f->Encerrado());

  // Retomada: o outro lado tem até o byte 6; o envio segue dali, no primeiro Write.
  auto [x2, y2] = ParMemoria();
  Par par2(y2);
  par2.Mandar(quadroOla, u64(6));
  auto a2 = f->ConectarSemTarefas(x2);
  ASSERT_TRUE(a2) << a2.error().Texto();
  EXPECT_EQ(lerU64(par2.Proximo(quadroOla).carga), 3u);
  ASSERT_TRUE(f->Write(texto("!")));
  auto d = par2.Proximo(quadroDados);
  ASSERT_GE(d.carga.size(), 8u);
  EXPECT_EQ(lerU64(d.carga), 6u);
  EXPECT_EQ(Bytes(d.carga.begin() + 8, d.carga.end()), texto("6789!"));

  // O fim do outro lado encerra na hora; o que chegou antes dele ainda é lido.
  par2.Dados(3, texto("d"));
  par2.Mandar(quadroFim, {});
  EXPECT_TRUE(f->Receber(*a2));
  EXPECT_FALSE(f->Receber(*a2));
  ASSERT_TRUE(f->Encerrado());
  EXPECT_TRUE(f->Encerrado()->Eh(errFluxoEncerrado()));
  EXPECT_EQ(lerN(*f, 1), texto("d"));
  EXPECT_TRUE(lerUm(*f).error().Eh(base::ErrFim()));

  // Num fluxo encerrado o aperto falha sem adotar nada.
  auto [x3, y3] = ParMemoria();
  EXPECT_FALSE(f->ConectarSemTarefas(x3));
}

// Um olá que diz ter recebido mais do que foi escrito, ou menos do que já foi confirmado, encerra o fluxo.
TEST(Fluxo, SemTarefasOlaDessincronizadoEncerra) {
  for (uint64_t p : {3ull, 11ull}) {
    SCOPED_TRACE(p);
    Opcoes op;
    op.vigia = false;
    auto f = Fluxo::Novo(60s, op);
    ASSERT_TRUE(f->Write(texto("0123456789")));
    auto [x, y] = ParMemoria();
    Par par(y);
    par.Mandar(quadroOla, u64(4));
    auto a = f->ConectarSemTarefas(x);
    ASSERT_TRUE(a);
    par.Mandar(quadroConfirma, u64(4));
    ASSERT_TRUE(f->Receber(*a));
    ASSERT_EQ(f->Contadores().basePend, 4u);

    auto [x2, y2] = ParMemoria();
    Par par2(y2);
    par2.Mandar(quadroOla, u64(p));
    auto a2 = f->ConectarSemTarefas(x2);
    ASSERT_FALSE(a2);
    EXPECT_EQ(a2.error().Texto(), "fluxos dessincronizados");
    ASSERT_TRUE(f->Encerrado());
  }
}
