// A sessão de exportação de ponta a ponta: cliente USB/IP e servidor numa conexão TCP em
// 127.0.0.1, com o aparelho simulado do outro lado.
#include "usbip/sessao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <thread>

#include "base/formato.h"
#include "base/log.h"
#include "base/sinais.h"
#include "base/tcp.h"
#include "clienteusbip/cliente.h"
#include "simusb/aparelho_simulado.h"
#include "usbdk_sim/controle.h"
#include "usbip/usbdk.h"
#include "plataforma/win32.h"


using namespace kelvara;
using namespace kelvara::usbip;
using namespace std::chrono;
using clienteusbip::Pedido;
using clienteusbip::Resposta;
using clienteusbip::PacoteSetup;

namespace {

constexpr auto limite = 20s;

// Caminho até o aparelho simulado: direto, ou pela biblioteca simulada do UsbDk, a ligação e o
// adaptador (o mesmo aparelho, agora do outro lado da ABI do UsbDk); no último, o que o aparelho
// termina na hora volta já na chamada da biblioteca e a sessão responde sem outra tarefa.
enum class Caminho { Direto, UsbDk, UsbDkNaHora };
Caminho caminhoAtual = Caminho::Direto;

void PrintTo(Caminho c, std::ostream* os) {
  *os << (c == Caminho::Direto ? "direto" : c == Caminho::UsbDk ? "pelo UsbDk" : "pelo UsbDk, concluindo na hora");
}

class Sessao : public testing::TestWithParam<Caminho> {
 protected:
  void SetUp() override { caminhoAtual = GetParam(); }
};

// O texto do erro do sistema como a ligação o mostra: errno no Linux, código do Win32 no Windows.
[[maybe_unused]] std::string textoDoSistema(int posix, uint32_t win) {
#ifdef _WIN32
  (void)posix;
  return plataforma::win32::TextoDoErro(win);
#else
  (void)win;
  return plataforma::win32::TextoDoErro(static_cast<uint32_t>(posix));
#endif
}

template <class F>
F controleSim(const char* nome) {
  static void* m = plataforma::win32::CarregarBiblioteca(KELVARA_USBDK_SIM_SO);
  return m ? reinterpret_cast<F>(plataforma::win32::ProcurarFuncao(m, nome)) : nullptr;
}

// O aparelho simulado de dentro da biblioteca do UsbDk, configurado como cfg, capturado pela ligação.
struct Captura {
  explicit Captura(const simusb::Config& cfg) {
    static usbdk::Biblioteca bib(KELVARA_USBDK_SIM_SO);
    if (!bib.Disponivel()) return;
    int vel = cfg.velocidade == 5 ? 4 : cfg.velocidade;
    auto json = fmt::format(
        R"({{"aparelhos": [{{"vid": "{:04x}", "pid": "{:04x}", "bcd": "{:04x}", "velocidade": {}, "concluir_na_hora": {}}}]}})",
        cfg.vid, cfg.pid, cfg.bcd, vel, caminhoAtual == Caminho::UsbDkNaHora);
    if (controleSim<FnSimConfigurar>("KelvaraSim_Configurar")(json.c_str()) != 1) return;
    sim = static_cast<simusb::AparelhoSimulado*>(controleSim<FnSimAparelho>("KelvaraSim_Aparelho")(0));
    sim->DefinirAtraso(cfg.atraso);
    auto l = bib.Listar();
    if (!l || l->empty()) return;
    info = l->front();
    auto a = usbdk::Iniciar(info);
    if (a) adaptador = std::make_unique<AparelhoUsbDk>(*a);
  }
  ~Captura() {
    if (adaptador) EXPECT_TRUE(adaptador->Parar());
  }
  simusb::AparelhoSimulado* sim = nullptr;
  usbdk::Info info;
  std::unique_ptr<AparelhoUsbDk> adaptador;
};

// Um servidor de sessão numa tarefa, o aparelho simulado e o cliente ligado a ele.
struct Bancada {
  explicit Bancada(simusb::Config cfg = {}, bool comRegistro = true)
      : proprio(cfg),
        captura(caminhoAtual != Caminho::Direto ? std::make_unique<Captura>(cfg) : nullptr),
        ap(captura ? *captura->sim : proprio),
        reg(comRegistro ? NovoRegistro() : nullptr) {
    if (captura) EXPECT_TRUE(captura->adaptador);
  }

  usbip::Aparelho& servido() {
    return captura && captura->adaptador ? static_cast<usbip::Aparelho&>(*captura->adaptador) : ap;
  }
  Exportado Exportar(const std::string& busid) {
    if (!captura) return ap.Exportar(busid);
    auto e = ExportarUsbDk(busid, captura->info);
    EXPECT_TRUE(e) << e.error().Texto();
    return e.value_or(Exportado{});
  }
  // O texto da recusa de um aparelho desligado, conforme o caminho.
  std::string Desligado() const {
    return captura ? "transferencia recusada pelo UsbDk: " + textoDoSistema(ENODEV, 55) : "aparelho simulado desligado";
  }

  ~Bancada() {
    if (cli) cli->Fechar();
    if (srv) srv->Close();
  }

  // Liga o cliente e põe ServirComRegistro a servir exp do outro lado.
  void Servir(Exportado exp, bool depurar = false) {
    auto ouv = base::OuvinteTCP::Escutar("127.0.0.1", 0);
    ASSERT_TRUE(ouv);
    auto c = base::DiscarTCP("127.0.0.1", (*ouv)->Porta());
    ASSERT_TRUE(c);
    auto s = (*ouv)->Aceitar();
    ASSERT_TRUE(s);
    srv = *s;
    cli = std::make_unique<clienteusbip::Cliente>(*c);
    servidor = std::jthread([this, exp = std::move(exp), depurar] {
      resultado = ServirComRegistro(*srv, servido(), reg.get(), exp, depurar);
      ativasAoVoltar = ap.Ativas();
      voltou.Disparar();
    });
  }
  void Importar() {
    Servir(Exportar("1-1"));
    auto d = cli->Importar("1-1");
    ASSERT_TRUE(d) << d.error().Texto();
  }

  bool EsperarVolta() { return voltou.Esperar({}, base::Relogio::now() + limite); }

  Resposta Receber() {
    auto r = cli->Receber(base::Relogio::now() + limite);
    EXPECT_TRUE(r) << r.error().Texto();
    return r.value_or(Resposta{});
  }
  uint32_t Submeter(Pedido p) {
    auto s = cli->Submeter(p);
    EXPECT_TRUE(s) << s.error().Texto();
    return s.value_or(0);
  }
  // Submete e espera a resposta, que tem de ser deste pedido.
  Resposta Pedir(Pedido p) {
    uint32_t seq = Submeter(std::move(p));
    auto r = Receber();
    EXPECT_EQ(r.tipo, RetSubmit);
    EXPECT_EQ(r.seq, seq);
    return r;
  }
  uint32_t Desfazer(uint32_t alvo) {
    auto s = cli->Desfazer(alvo);
    EXPECT_TRUE(s);
    return s.value_or(0);
  }

  // Encerra a sessão pelo lado do servidor sem perder nada do que ele escreveu: a leitura
  // dele falha, a sessão espera suas transferências, e só então a conexão fecha; o cliente
  // lê tudo o que sobrou.
  std::vector<Resposta> Terminar() {
    srv->SetReadDeadline(base::Relogio::now() - 1s);
    EXPECT_TRUE(EsperarVolta());
    srv->Close();
    std::vector<Resposta> resto;
    for (;;) {
      auto r = cli->Receber(base::Relogio::now() + limite);
      if (!r) {
        EXPECT_TRUE(r.error().Eh(base::ErrFim())) << r.error().Texto();
        break;
      }
      resto.push_back(*r);
    }
    return resto;
  }

  // Linhas do registro sem o carimbo.
  std::vector<std::string> Linhas() const {
    std::vector<std::string> ls;
    auto t = reg->Texto();
    for (size_t i = t.find("\n\n") + 2; i < t.size();) {
      auto f = t.find('\n', i);
      ls.push_back(t.substr(i + 10, f - i - 10));
      i = f + 1;
    }
    return ls;
  }
  bool TemLinha(const std::string& l) const {
    auto ls = Linhas();
    return std::find(ls.begin(), ls.end(), l) != ls.end();
  }

  simusb::AparelhoSimulado proprio;
  std::unique_ptr<Captura> captura;  // devolvida depois de a tarefa do servidor acabar
  simusb::AparelhoSimulado& ap;
  std::shared_ptr<Registro> reg;
  base::ConexaoPtr srv;
  std::unique_ptr<clienteusbip::Cliente> cli;
  base::Status resultado;
  int ativasAoVoltar = -1;
  base::Disparo voltou;
  std::jthread servidor;  // por último: juntada antes de tudo o que usa
};

// Captura o log do processo enquanto vive.
struct CapturaLog {
  CapturaLog() {
    base::LogParaFuncao([this](std::string_view l) {
      std::lock_guard t(mu);
      linhas.emplace_back(l.substr(20, l.size() - 21));  // sem carimbo nem '\n'
    });
  }
  ~CapturaLog() { base::LogParaFuncao({}); }
  std::vector<std::string> Linhas() {
    std::lock_guard t(mu);
    return linhas;
  }
  bool Tem(const std::string& l) {
    auto ls = Linhas();
    return std::find(ls.begin(), ls.end(), l) != ls.end();
  }
  std::mutex mu;
  std::vector<std::string> linhas;
};

Pedido bulkIn(uint8_t ep, int32_t tamanho) { return Pedido{.ep = ep, .in = true, .tamanho = tamanho}; }
Pedido bulkOut(uint8_t ep, std::vector<uint8_t> dados) { return Pedido{.ep = ep, .in = false, .dados = std::move(dados)}; }
Pedido controle(bool in, std::array<uint8_t, 8> setup, int32_t tamanho, std::vector<uint8_t> dados = {}) {
  return Pedido{.ep = 0, .in = in, .dados = std::move(dados), .tamanho = tamanho, .setup = setup};
}

std::vector<uint8_t> lerTudo(base::Conexao& c) {
  std::vector<uint8_t> tudo;
  uint8_t b[4096];
  for (;;) {
    auto n = c.Read(b);
    if (!n) break;
    tudo.insert(tudo.end(), b, b + *n);
  }
  return tudo;
}

}  // namespace

TEST_P(Sessao, ListaDeDispositivos) {
  Bancada b;
  b.Servir(b.Exportar("1-1"));
  auto l = clienteusbip::Listar(b.cli->Conexao());
  ASSERT_TRUE(l) << l.error().Texto();
  ASSERT_EQ(l->size(), 1u);
  auto& d = l->front();
  EXPECT_EQ(d.caminho, "/kelvara/1-1");
  EXPECT_EQ(d.busid, "1-1");
  EXPECT_EQ(d.busnum, 1u);
  EXPECT_EQ(d.devnum, 1u);
  EXPECT_EQ(d.velocidade, 3u);
  EXPECT_EQ(d.idVendor, 0x1209);
  EXPECT_EQ(d.idProduct, 0x0001);
  EXPECT_EQ(d.valorConfiguracao, 1);
  EXPECT_EQ(d.numConfiguracoes, 1);
  EXPECT_EQ(d.interfaces, (std::vector<interfaceUSB>{{0xFF, 0, 0}, {0xFF, 1, 0}}));
  ASSERT_TRUE(b.EsperarVolta());
  EXPECT_TRUE(b.resultado) << b.resultado.error().Texto();
  // Nenhuma sessão: o aparelho não viu nada e nada foi registrado.
  EXPECT_EQ(b.ap.Recebidas(), 0u);
  EXPECT_TRUE(b.reg->Vazio());
}

TEST_P(Sessao, PrimeiraOperacao) {
  auto op = [](uint16_t codigo, std::string busid) {
    std::vector<uint8_t> b(8, 0);
    poe16(&b[0], 0x0111);
    poe16(&b[2], codigo);
    if (codigo == OpReqImport) {
      busid.resize(32, '\0');
      b.insert(b.end(), busid.begin(), busid.end());
    }
    return b;
  };
  std::string b32(32, 'x');
  struct Caso {
    const char* nome;
    std::string oferecido;
    std::vector<uint8_t> pedido;
    std::string erro;  // vazio: sem erro
    uint32_t status;   // do OP_REP_IMPORT; 99: nada escrito
  } casos[] = {
      {"importa", "1-1", op(OpReqImport, "1-1"), "", 0},
      {"lixo depois do zero", "1-1", op(OpReqImport, std::string("1-1\0zz", 6)), "", 0},
      {"busid de 32 bytes sem zero", b32, op(OpReqImport, b32), "", 0},
      {"outro busid", "1-1", op(OpReqImport, "1-2"), "busid pedido \"1-2\", oferecido \"1-1\"", 1},
      {"prefixo não basta", "1-1", op(OpReqImport, "1-10"), "busid pedido \"1-10\", oferecido \"1-1\"", 1},
      {"maiúsculas contam", "a-1", op(OpReqImport, "A-1"), "busid pedido \"A-1\", oferecido \"a-1\"", 1},
      {"operação desconhecida", "1-1", op(0x8004, ""), "operacao USB/IP desconhecida 0x8004", 99},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Bancada b;
    b.Servir(b.Exportar(c.oferecido));
    ASSERT_TRUE(b.cli->Conexao().Write(c.pedido));
    if (c.status == 0) {
      // Aceito: o cliente some logo depois da resposta e a sessão acaba sem erro.
      std::vector<uint8_t> resp(8 + 312);
      ASSERT_TRUE(base::LerTudo(b.cli->Conexao(), resp));
      EXPECT_EQ(le16(&resp[2]), OpRepImport);
      EXPECT_EQ(le32(&resp[4]), 0u);
      b.cli->Fechar();
    }
    ASSERT_TRUE(b.EsperarVolta());
    if (c.erro.empty()) {
      EXPECT_TRUE(b.resultado) << b.resultado.error().Texto();
      auto ls = b.Linhas();
      ASSERT_EQ(ls.size(), 4u);
      EXPECT_EQ(ls[0], "IMPORT busid=" + c.oferecido + " velocidade=3");
      EXPECT_EQ(ls[1], "descritor=" + base::Hex(b.ap.Descritor()));
      EXPECT_EQ(ls[2], "configuracao=" + base::Hex(b.ap.Configuracao()));
      EXPECT_EQ(ls[3], "FIM sessao: <nil>");
      continue;
    }
    ASSERT_FALSE(b.resultado);
    EXPECT_EQ(b.resultado.error().Texto(), c.erro);
    b.srv->Close();
    auto resto = lerTudo(b.cli->Conexao());
    if (c.status == 99) {
      EXPECT_TRUE(resto.empty());
    } else {
      ASSERT_EQ(resto.size(), 8u);  // só o cabeçalho com status 1
      EXPECT_EQ(resto, (std::vector<uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
    }
    EXPECT_TRUE(b.reg->Vazio());
  }
}

TEST_P(Sessao, DescritorInvalidoFalhaAntesDeLer) {
  Bancada b;
  auto exp = b.Exportar("1-1");
  exp.Descritor.resize(17);
  b.Servir(exp);
  ASSERT_TRUE(b.EsperarVolta());  // volta sem esperar nenhum byte do cliente
  ASSERT_FALSE(b.resultado);
  EXPECT_EQ(b.resultado.error().Texto(), "descritor de dispositivo invalido");
}

TEST_P(Sessao, FimDaSessao) {
  struct Caso {
    const char* nome;
    std::vector<uint8_t> depois;  // bytes mandados depois da importação, antes de fechar
    std::string erro;             // vazio: fim sem erro
  } casos[] = {
      {"fecha logo", {}, ""},
      {"entre dois comandos", clienteusbip::comandoUnlink(1, 99), ""},
      {"comando desconhecido", [] { auto c = clienteusbip::comandoUnlink(1, 2); c[3] = 7; return c; }(),
       "comando USB/IP desconhecido 7"},
      {"comando cortado", std::vector<uint8_t>(20, 0), "fim inesperado do fluxo"},
      {"carga cortada", [] { auto c = clienteusbip::comandoSubmit(1, bulkOut(1, {1, 2, 3, 4})); c.pop_back(); return c; }(),
       "fim inesperado do fluxo"},
      {"tamanho acima de 16 MiB", clienteusbip::comandoSubmit(1, bulkIn(2, 0x1000001)), "fim inesperado do fluxo"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Bancada b;
    b.Importar();
    if (!c.depois.empty()) {
      ASSERT_TRUE(b.cli->Conexao().Write(c.depois));
    }
    if (c.erro.empty() || c.erro.starts_with("fim")) b.cli->Fechar();
    ASSERT_TRUE(b.EsperarVolta());
    if (c.erro.empty()) {
      EXPECT_TRUE(b.resultado) << b.resultado.error().Texto();
      EXPECT_EQ(b.Linhas().back(), "FIM sessao: <nil>");
    } else {
      ASSERT_FALSE(b.resultado);
      EXPECT_EQ(b.resultado.error().Texto(), c.erro);
      EXPECT_EQ(b.Linhas().back(), "FIM sessao: " + c.erro);
    }
    EXPECT_EQ(b.ap.Recebidas(), 0u);
  }
}

TEST_P(Sessao, ControleIN) {
  Bancada b;
  b.Importar();
  auto cfg = b.ap.Configuracao();
  struct Caso {
    const char* nome;
    std::array<uint8_t, 8> setup;
    int32_t tamanho;
    int tamanhoNoAparelho;
    int32_t status;
    std::vector<uint8_t> dados;
  } casos[] = {
      {"dispositivo", PacoteSetup(0x80, 6, 0x0100, 0, 18), 18, 26, 0, b.ap.Descritor()},
      {"configuração maior que o buffer", PacoteSetup(0x80, 6, 0x0200, 0, 255), 64, 72, 0,
       std::vector<uint8_t>(cfg.begin(), cfg.begin() + 64)},
      {"wLength menor que o buffer", PacoteSetup(0x80, 6, 0x0100, 0, 4), 255, 12, 0,
       std::vector<uint8_t>(b.ap.Descritor().begin(), b.ap.Descritor().begin() + 4)},
      {"texto", PacoteSetup(0x80, 6, 0x0301, 0x0409, 255), 255, 263, 0, {16, 3, 'K', 0, 'e', 0, 'l', 0, 'v', 0, 'a', 0, 'r', 0, 'a', 0}},
      {"descritor inexistente: stall", PacoteSetup(0x80, 6, 0x2200, 0, 64), 64, 72, -32, {}},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = b.Pedir(controle(true, c.setup, c.tamanho));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.dados, c.dados);
    EXPECT_EQ(r.tamanhoReal, c.dados.size());
    EXPECT_EQ(r.pacotes, 0xFFFFFFFFu);
    auto v = b.ap.Vistas().back();
    EXPECT_EQ(v.tipo, 0);
    EXPECT_EQ(v.ep, 0);
    EXPECT_TRUE(v.in);
    EXPECT_EQ(v.tamanho, c.tamanhoNoAparelho);
    EXPECT_EQ(v.setup, c.setup);
  }
  auto ls = b.Linhas();
  // No controle IN o buffer inteiro vai à linha: o setup e o espaço da resposta.
  EXPECT_EQ(ls[3], "SUB  seq=1 ep=00 tipo=0 in=true tam=26 dados=8006000100001200" + std::string(36, '0'));
  std::string ret = "RET  seq=1 ep=00 n=18 st=00000000 cancelado=false \\(\\d+(\\.\\d+)?(µs|ms|s)\\) dados=" +
                    base::Hex(b.ap.Descritor());
  EXPECT_TRUE(std::regex_match(ls[4], std::regex(ret))) << ls[4];
  EXPECT_TRUE(std::regex_match(ls.back(), std::regex("RET  seq=5 ep=00 n=0 st=c0000004 cancelado=false \\(.+\\) dados=")))
      << ls.back();
}

TEST_P(Sessao, ControleOUT) {
  Bancada b;
  b.Importar();
  // A carga vai depois do setup, cortada em wLength.
  auto r = b.Pedir(controle(false, PacoteSetup(0x40, simusb::PedidoGuardar, 0, 0, 3), 5, {9, 8, 7, 6, 5}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tamanhoReal, 3u);
  EXPECT_TRUE(r.dados.empty());
  EXPECT_EQ(b.ap.Vistas().back().tamanho, 11);
  r = b.Pedir(controle(true, PacoteSetup(0xC0, simusb::PedidoLer, 0, 0, 16), 16));
  EXPECT_EQ(r.dados, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(b.TemLinha("SUB  seq=1 ep=00 tipo=0 in=false tam=11 dados=4001000000000300090807"));
}

TEST_P(Sessao, PedidosDeControleLocais) {
  CapturaLog log;
  Bancada b;
  b.Importar();
  b.ap.Travar(simusb::EpEcoIn);
  // Pelo UsbDk a recusa vem com o nome da função da biblioteca e o erro do sistema.
  std::string erroAlt = b.captura ? "UsbDk_SetAltsetting: " + textoDoSistema(EINVAL, 87) : "interface 4 sem alternativa 0";
  std::string erroPipe = b.captura ? "UsbDk_ResetPipe: " + textoDoSistema(EINVAL, 87) : "endpoint 07 inexistente";
  struct Caso {
    const char* nome;
    std::array<uint8_t, 8> setup;
    int32_t status;
    std::string linha;  // linha LOCAL esperada no registro (vazia: vai ao aparelho)
    std::string log;    // linha esperada no log do processo
  } casos[] = {
      {"SET_CONFIGURATION", PacoteSetup(0x00, 9, 1, 0, 0), 0, "LOCAL seq=1 SET_CONFIGURATION 1 (respondido ok sem enviar)", ""},
      {"SET_INTERFACE", PacoteSetup(0x01, 11, 1, 1, 0), 0, "LOCAL seq=2 SET_INTERFACE if=1 alt=1 ok", ""},
      {"SET_INTERFACE inexistente", PacoteSetup(0x01, 11, 0, 4, 0), -32,
       "LOCAL seq=3 SET_INTERFACE if=4 alt=0 ERRO " + erroAlt, "usbip: SetAltsetting(4,0): " + erroAlt},
      {"CLEAR_HALT", PacoteSetup(0x02, 1, 0, 0x81, 0), 0, "LOCAL seq=4 CLEAR_HALT ep=81 ok", ""},
      {"CLEAR_HALT inexistente", PacoteSetup(0x02, 1, 0, 0x0107, 0), -32,
       "LOCAL seq=5 CLEAR_HALT ep=07 ERRO " + erroPipe, "usbip: ResetPipe(107): " + erroPipe},
      // O reset da porta que o kernel do técnico pede é feito no aparelho, não passado a ele.
      {"SET_FEATURE(PORT_RESET)", PacoteSetup(0x23, 3, 4, 1, 0), 0, "LOCAL seq=6 RESET da porta ok", ""},
      {"CLEAR_FEATURE de outro seletor", PacoteSetup(0x02, 1, 1, 0x81, 0), -32, "", ""},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = b.Pedir(controle(false, c.setup, 0));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.tamanhoReal, 0u);
    if (!c.linha.empty()) {
      EXPECT_TRUE(b.TemLinha(c.linha));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Tem(c.log));
    }
  }
  // Só o CLEAR_FEATURE de outro seletor chegou ao aparelho, como transferência de controle.
  auto vistas = b.ap.Vistas();
  ASSERT_EQ(vistas.size(), 1u);
  EXPECT_EQ(vistas[0].tipo, 0);
  EXPECT_EQ(vistas[0].setup, PacoteSetup(0x02, 1, 1, 0x81, 0));
  EXPECT_EQ(b.ap.Resets(), 1);
  EXPECT_EQ(b.ap.Alternativa(1), 0) << "o reset volta as alternativas ao padrão";
  // O CLEAR_HALT destravou o eco.
  EXPECT_EQ(b.Pedir(bulkOut(1, {1, 2})).status, 0);
  EXPECT_EQ(b.Pedir(bulkIn(1, 64)).dados, (std::vector<uint8_t>{1, 2}));
}

// O kernel do técnico pode escolher outra configuração que a ativa: a troca chega ao aparelho e
// passa a valer; repetir a mesma é local; uma que o aparelho não tem é stall.
TEST_P(Sessao, TrocaDeConfiguracao) {
  Bancada b;
  auto exp = b.Exportar("1-1");
  ASSERT_GT(exp.Configuracao.size(), 5u);
  ASSERT_EQ(exp.Configuracao[5], 1);
  auto segunda = exp.Configuracao;
  segunda[5] = 2;
  exp.Outras = {exp.Configuracao, segunda};
  b.Servir(exp);
  ASSERT_TRUE(b.cli->Importar("1-1"));
  struct {
    uint16_t valor;
    int32_t status;
    std::string linha;
    size_t vistas;  // pedidos que chegaram ao aparelho até aqui
  } casos[] = {
      {1, 0, "LOCAL seq=1 SET_CONFIGURATION 1 (respondido ok sem enviar)", 0},
      {2, 0, "LOCAL seq=2 SET_CONFIGURATION 2 (aparelho reconfigurado)", 1},
      {2, 0, "LOCAL seq=3 SET_CONFIGURATION 2 (respondido ok sem enviar)", 1},
      {3, -32, "LOCAL seq=4 SET_CONFIGURATION 3 RECUSADO (configuracao inexistente)", 1},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.linha);
    EXPECT_EQ(b.Pedir(controle(false, PacoteSetup(0x00, 9, c.valor, 0, 0), 0)).status, c.status);
    EXPECT_TRUE(b.TemLinha(c.linha));
    auto vistas = b.ap.Vistas();
    ASSERT_EQ(vistas.size(), c.vistas);
    if (c.vistas) EXPECT_EQ(vistas.back().setup, PacoteSetup(0x00, 9, 2, 0, 0));
  }
  // A sessão segue servindo depois da troca.
  EXPECT_EQ(b.Pedir(bulkIn(2, 64)).dados.size(), 64u);
}

TEST_P(Sessao, StallEContagemDeErros) {
  Bancada b;
  b.Importar();
  b.ap.Travar(simusb::EpFonte);
  auto r = b.Pedir(bulkIn(2, 64));
  EXPECT_EQ(r.status, -32);
  EXPECT_TRUE(r.dados.empty());
  EXPECT_EQ(b.Pedir(controle(false, PacoteSetup(0x02, 1, 0, 0x82, 0), 0)).status, 0);
  EXPECT_EQ(b.Pedir(bulkIn(2, 64)).dados.size(), 64u);
  b.Terminar();
  auto t = b.reg->Texto();
  EXPECT_EQ(t.substr(0, t.find('\n')), "transferencias: 2 (duracao 0s)");
  EXPECT_NE(t.find("\nerros ep=82 st=c0000004: 1\n"), std::string::npos);
}

TEST_P(Sessao, IsocronoRecusadoEEndpointDesconhecidoVaiComoBulk) {
  Bancada b;
  b.Importar();
  // 0x85 é isócrono: recusado sem chegar ao aparelho, e os descritores isócronos são consumidos.
  auto iso = bulkIn(5, 3072);
  iso.pacotes = 3;
  auto r = b.Pedir(iso);
  EXPECT_EQ(r.status, -71);
  EXPECT_EQ(r.pacotes, 0u);
  EXPECT_EQ(r.tamanhoReal, 0u);
  EXPECT_TRUE(b.TemLinha("ISO  seq=1 ep=85 RECUSADO (isocronico nao suportado)"));
  EXPECT_EQ(b.ap.Recebidas(), 0u);
  // 0x05 (OUT) e 0x06 não estão na configuração: vão como bulk; o aparelho os trava.
  auto out5 = bulkOut(5, {1, 2, 3});
  out5.pacotes = 1;
  EXPECT_EQ(b.Pedir(out5).status, -32);
  EXPECT_EQ(b.Pedir(bulkIn(6, 8)).status, -32);
  // 0x83 está na tabela como interrupção; bits acima do número do endpoint são ignorados.
  uint32_t intr = b.Submeter(bulkIn(0x13, 8));
  ASSERT_TRUE(b.ap.EsperarEsperando(1, limite));
  b.ap.Fornecer(simusb::EpInterrupcao, {0xAB});
  r = b.Receber();
  EXPECT_EQ(r.seq, intr);
  EXPECT_EQ(r.dados, (std::vector<uint8_t>{0xAB}));
  auto v = b.ap.Vistas();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(std::make_tuple(v[0].tipo, v[0].ep, v[0].in, v[0].tamanho), std::make_tuple(2, uint8_t{0x05}, false, 3));
  EXPECT_EQ(std::make_tuple(v[1].tipo, v[1].ep, v[1].in, v[1].tamanho), std::make_tuple(2, uint8_t{0x86}, true, 8));
  EXPECT_EQ(std::make_tuple(v[2].tipo, v[2].ep, v[2].in, v[2].tamanho), std::make_tuple(3, uint8_t{0x83}, true, 8));
}

// No Windows o CancelIoEx de uma transferência não chega à DLL simulada do UsbDk (ela só cancela
// no UsbDk_StopRedirect): os casos que desfazem uma transferência presa no aparelho pulam esse caminho.
#ifdef _WIN32
#define PULA_CANCELAMENTO_NO_WINDOWS()                                                        \
  if (caminhoAtual != Caminho::Direto)                                                         \
  GTEST_SKIP() << "DLL simulada do UsbDk no Windows: o CancelIoEx de uma transferência não chega a ela"
#else
#define PULA_CANCELAMENTO_NO_WINDOWS() (void)0
#endif

TEST_P(Sessao, LimiteDeTransferenciasEmAndamento) {
  PULA_CANCELAMENTO_NO_WINDOWS();
  CapturaLog log;
  Bancada b;
  b.Importar();
  for (int i = 0; i < 256; i++) b.Submeter(bulkIn(1, 512));  // leituras do eco: ficam pendentes
  ASSERT_TRUE(b.ap.EsperarEsperando(256, limite));
  // A 257ª é recusada mesmo indo a um endpoint que responderia na hora.
  auto r = b.Pedir(bulkIn(2, 64));
  EXPECT_EQ(r.seq, 257u);
  EXPECT_EQ(r.status, -71);
  EXPECT_TRUE(r.dados.empty());
  EXPECT_TRUE(b.TemLinha("LOTADO seq=257 ep=82"));
  EXPECT_TRUE(log.Tem("usbip: transferencias demais em andamento (ep 82)"));
  EXPECT_EQ(b.ap.Recebidas(), 256u);
  // Uma termina; volta a haver vaga.
  b.ap.Fornecer(simusb::EpEcoIn, {7, 7, 7});
  r = b.Receber();
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.dados, (std::vector<uint8_t>{7, 7, 7}));
  r = b.Pedir(bulkIn(2, 64));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.dados.size(), 64u);
  // O fim cancela as 255 que restam; cada uma ainda recebe sua resposta.
  auto resto = b.Terminar();
  EXPECT_EQ(b.ativasAoVoltar, 0);
  ASSERT_EQ(resto.size(), 255u);
  for (auto& x : resto) {
    EXPECT_EQ(x.tipo, RetSubmit);
    EXPECT_EQ(x.status, -104);
  }
}

TEST_P(Sessao, DesfazerPendente) {
  PULA_CANCELAMENTO_NO_WINDOWS();
  Bancada b;
  b.Importar();
  uint32_t alvo = b.Submeter(bulkIn(1, 64));
  ASSERT_TRUE(b.ap.EsperarEsperando(1, limite));
  // Com a entrega atrasada, o segundo unlink encontra o alvo ainda marcado pelo primeiro.
  b.ap.DefinirAtraso(500ms);
  uint32_t u1 = b.Desfazer(alvo);
  uint32_t u2 = b.Desfazer(alvo);
  auto r = b.Receber();
  EXPECT_EQ(std::make_tuple(r.tipo, r.seq, r.status), std::make_tuple(RetUnlink, u2, 0));
  r = b.Receber();
  EXPECT_EQ(std::make_tuple(r.tipo, r.seq, r.status), std::make_tuple(RetUnlink, u1, -104));
  // Seqnum desconhecido: resposta 0 na hora.
  uint32_t u3 = b.Desfazer(4242);
  r = b.Receber();
  EXPECT_EQ(std::make_tuple(r.tipo, r.seq, r.status), std::make_tuple(RetUnlink, u3, 0));
  // Nenhum RET_SUBMIT do alvo, nem depois.
  EXPECT_TRUE(b.Terminar().empty());
  EXPECT_EQ(b.ap.Cancelamentos(), 1);
  EXPECT_TRUE(b.TemLinha("UNL  seq=2 alvo=1"));
  EXPECT_TRUE(b.TemLinha("UNL  seq=4 alvo=4242"));
  auto ls = b.Linhas();
  EXPECT_EQ(std::count_if(ls.begin(), ls.end(),
                          [](auto& l) { return l.starts_with("RET  seq=1 ep=81 n=0 st=c0010000 cancelado=true ("); }),
            1);
}

TEST_P(Sessao, DesfazerDepoisDoFim) {
  Bancada b;
  b.Importar();
  // A fonte conclui na hora, mas a conclusão só chega à sessão 500 ms depois: o unlink
  // chega antes e não consegue mais cancelar.
  b.ap.DefinirAtraso(500ms);
  uint32_t alvo = b.Submeter(bulkIn(2, 32));
  uint32_t u = b.Desfazer(alvo);
  auto r = b.Receber();
  EXPECT_EQ(std::make_tuple(r.tipo, r.seq, r.status), std::make_tuple(RetSubmit, alvo, 0));
  EXPECT_EQ(r.dados.size(), 32u);
  r = b.Receber();
  EXPECT_EQ(std::make_tuple(r.tipo, r.seq, r.status), std::make_tuple(RetUnlink, u, 0));
  EXPECT_TRUE(b.Terminar().empty());
  EXPECT_EQ(b.ap.Cancelamentos(), 0);
}

TEST_P(Sessao, EnviarRecusado) {
  CapturaLog log;
  Bancada b;
  b.Importar();
  b.ap.Desligar(true);
  auto r = b.Pedir(bulkIn(2, 64));
  EXPECT_EQ(r.status, -108);
  EXPECT_EQ(r.tamanhoReal, 0u);
  EXPECT_TRUE(b.TemLinha("ERRO seq=1 ep=82 Enviar: " + b.Desligado()));
  EXPECT_TRUE(log.Tem("usbip: transferencia recusada (ep 82): " + b.Desligado()));
  // No controle a recusa é stall, nunca "aparelho sumiu".
  EXPECT_EQ(b.Pedir(controle(true, PacoteSetup(0x80, 6, 0x0100, 0, 18), 18)).status, -32);
  b.ap.Desligar(false);
  EXPECT_EQ(b.Pedir(bulkIn(2, 64)).status, 0);
}

TEST_P(Sessao, FecharComTransferenciasEmAndamento) {
  PULA_CANCELAMENTO_NO_WINDOWS();
  Bancada b;
  b.Importar();
  b.ap.DefinirAtraso(200ms);
  for (int i = 0; i < 3; i++) b.Submeter(bulkIn(2, 128));  // concluídas, entregues 200 ms depois
  for (int i = 0; i < 4; i++) b.Submeter(bulkIn(1, 128));  // à espera de dados
  ASSERT_TRUE(b.ap.EsperarEsperando(4, limite));
  b.cli->Fechar();
  ASSERT_TRUE(b.EsperarVolta());
  EXPECT_TRUE(b.resultado) << b.resultado.error().Texto();
  EXPECT_EQ(b.ativasAoVoltar, 0);  // nenhuma ficou sem ser esperada
  EXPECT_EQ(b.ap.Cancelamentos(), 4);
  EXPECT_EQ(b.ap.Recebidas(), 7u);
  EXPECT_EQ(b.Linhas().back(), "FIM sessao: <nil>");
}

TEST_P(Sessao, SeqnumRepetidoNaoPerdeATransferencia) {
  Bancada b;
  b.Importar();
  auto p = bulkIn(1, 64);
  p.seq = 10;
  b.Submeter(p);
  ASSERT_TRUE(b.ap.EsperarEsperando(1, limite));
  auto q = bulkIn(2, 64);
  q.seq = 10;
  auto r = b.Pedir(q);
  EXPECT_EQ(r.status, -71);
  EXPECT_TRUE(r.dados.empty());
  EXPECT_EQ(b.ap.Recebidas(), 1u);  // a repetida não chegou ao aparelho
  b.ap.Fornecer(simusb::EpEcoIn, {5});
  r = b.Receber();
  EXPECT_EQ(std::make_tuple(r.seq, r.status, r.dados), std::make_tuple(10u, 0, std::vector<uint8_t>{5}));
  // Livre de novo, o seqnum volta a valer.
  EXPECT_EQ(b.Pedir(q).status, 0);
}

TEST_P(Sessao, MuitasEmAndamentoNaMesmaConexao) {
  Bancada b;
  b.Importar();
  // 64 leituras do eco pendentes e 64 escritas: as respostas saem das tarefas de conclusão
  // ao mesmo tempo e nenhuma pode se misturar com outra no fio.
  std::vector<uint32_t> leituras;
  for (int i = 0; i < 64; i++) leituras.push_back(b.Submeter(bulkIn(1, 4096)));
  ASSERT_TRUE(b.ap.EsperarEsperando(64, limite));
  for (int i = 0; i < 64; i++) b.Submeter(bulkOut(1, std::vector<uint8_t>(100 + 50 * i, static_cast<uint8_t>(i))));
  std::map<uint32_t, Resposta> porSeq;
  for (int i = 0; i < 128; i++) {
    auto r = b.Receber();
    ASSERT_EQ(r.tipo, RetSubmit);
    EXPECT_EQ(r.status, 0);
    porSeq[r.seq] = r;
  }
  ASSERT_EQ(porSeq.size(), 128u);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(porSeq[leituras[i]].dados, std::vector<uint8_t>(100 + 50 * i, static_cast<uint8_t>(i)));
    EXPECT_EQ(porSeq[leituras[i] + 64].tamanhoReal, 100u + 50 * i);
  }
}

TEST_P(Sessao, FirmwareReconhecido) {
  Bancada b(simusb::Config{.vid = 0x20A2});
  std::mutex mu;
  std::vector<std::string> nomes;
  b.reg->AoIdentificar = [&](const std::string& n) {
    std::lock_guard l(mu);
    nomes.push_back(n);
  };
  auto vistos = [&] {
    std::lock_guard l(mu);
    return nomes;
  };
  b.Importar();
  std::vector<uint8_t> pac(22, 0);
  pac[1] = 0x12;
  pac[16] = 0x0A;
  pac[17] = 0xBC;
  pac[20] = 0x02;
  pac[21] = 0x03;
  // Um OUT com os mesmos bytes não conta: só dados que vêm do aparelho.
  EXPECT_EQ(b.Pedir(bulkOut(1, pac)).status, 0);
  EXPECT_TRUE(vistos().empty());
  // O buffer de 64 é cortado nos 22 bytes transferidos antes da identificação.
  EXPECT_EQ(b.Pedir(bulkIn(1, 64)).dados, pac);
  ASSERT_EQ(vistos(), std::vector<std::string>{"Scanmatik 0A BC"});
  // Pela interrupção também, mas o firmware só é anunciado uma vez.
  uint32_t s = b.Submeter(bulkIn(3, 64));
  ASSERT_TRUE(b.ap.EsperarEsperando(1, limite));
  b.ap.Fornecer(simusb::EpInterrupcao, pac);
  EXPECT_EQ(b.Receber().seq, s);
  b.Terminar();
  EXPECT_EQ(vistos().size(), 1u);
  auto ls = b.Linhas();
  EXPECT_EQ(std::count(ls.begin(), ls.end(), "FIRMWARE Scanmatik 0A BC"), 1);
}

TEST_P(Sessao, Depuracao) {
  for (bool depurar : {true, false}) {
    SCOPED_TRACE(depurar);
    CapturaLog log;
    Bancada b({}, false);  // sem registro
    b.Servir(b.Exportar("1-1"), depurar);
    ASSERT_TRUE(b.cli->Importar("1-1"));
    EXPECT_EQ(b.Pedir(bulkIn(2, 16)).status, 0);
    EXPECT_EQ(b.Pedir(controle(false, PacoteSetup(0x00, 9, 1, 0, 0), 0)).status, 0);
    b.Terminar();
    auto ls = log.Linhas();
    auto tem = [&](const std::string& re) {
      return std::any_of(ls.begin(), ls.end(), [&](auto& l) { return std::regex_match(l, std::regex(re)); });
    };
    EXPECT_EQ(tem("SUB  seq=1 ep=82 tipo=2 in=true tam=16"), depurar);
    EXPECT_EQ(tem("RET  seq=1 ep=82 n=16 st=00000000 cancelado=false \\(.+\\) dados=000102030405060708090a0b0c0d0e0f"),
              depurar);
    EXPECT_EQ(tem("LOCAL seq=2 SET_CONFIGURATION 1 \\(respondido ok sem enviar\\)"), depurar);
    EXPECT_FALSE(tem("IMPORT.*|FIM sessao.*"));  // linhas só do registro nunca vão ao log
  }
}

INSTANTIATE_TEST_SUITE_P(, Sessao, testing::Values(Caminho::Direto, Caminho::UsbDk, Caminho::UsbDkNaHora),
                         [](const testing::TestParamInfo<Caminho>& i) {
                           return i.param == Caminho::Direto  ? std::string("Direto")
                                  : i.param == Caminho::UsbDk ? std::string("UsbDk")
                                                              : std::string("UsbDkNaHora");
                         });
