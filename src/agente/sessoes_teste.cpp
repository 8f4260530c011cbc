// Regras das sessões USB que não precisam do caminho inteiro: controladores virtuais com a
// ferramenta trocada por respostas gravadas, busca no UsbDk, tabelas do Linux, latência, túnel.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agente/agente.h"
#include "agente/sessoes.h"
#include "agente/vhci.h"
#include "base/log.h"
#include "usbenum/sysfs_falso.h"

using namespace kelvara;
using namespace kelvara::agente;
using namespace std::chrono_literals;

namespace {

// Uma ferramenta gravada: cada chamada devolve a próxima resposta e guarda os argumentos.
struct Gravada {
  std::vector<plataforma::SaidaComando> respostas;
  std::vector<std::vector<std::string>> chamadas;
  std::vector<std::chrono::milliseconds> prazos;
  Executor executor() {
    return [this](const std::string&, const std::vector<std::string>& a,
                  std::chrono::milliseconds prazo) -> base::Resultado<plataforma::SaidaComando> {
      chamadas.push_back(a);
      prazos.push_back(prazo);
      if (respostas.empty()) return base::Falha("sem resposta gravada");
      auto r = respostas.front();
      respostas.erase(respostas.begin());
      return r;
    };
  }
};

usbdk::Info info(const std::string& deviceId, const std::string& instancia) {
  usbdk::Info i;
  i.DeviceID = deviceId;
  i.InstanceID = instancia;
  return i;
}

}  // namespace

TEST(Sessoes, SerieParaOUsbip) {
  struct {
    std::string id, serie;
  } casos[] = {
      {"USB\\VID_1234&PID_5678\\ABC123", "ABC123"},
      {"USB\\VID_1234&PID_5678\\5&2C3D4E5F&0&3", ""},  // id do Windows: o "&" desqualifica
      {"USB\\VID_1234&PID_5678\\0123456789ABCDE", "0123456789ABCDE"},
      {"USB\\VID_1234&PID_5678\\0123456789ABCDEF", ""},  // 16 caracteres
      {"USB\\VID_1234&PID_5678\\", ""},
      {"sem-barra", ""},
      {"USB\\VID_1234&PID_5678\\série1", ""},
  };
  for (auto& c : casos) EXPECT_EQ(serieUsbip(c.id), c.serie) << c.id;
}

TEST(Sessoes, PlugarComALinhaDoUsbipWin2) {
  auto ferramenta = testing::TempDir() + "/usbip.exe";
  FILE* f = std::fopen(ferramenta.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  struct Caso {
    const char* nome;
    std::string id;
    std::vector<plataforma::SaidaComando> respostas;
    base::Resultado<int> esperado;
    size_t chamadas;
    std::vector<std::string> ultimos;  // argumentos da última chamada
  } casos[] = {
      {"com série", "USB\\VID_1234&PID_5678\\ABC123", {{0, "succesfully attached to port 3\n"}}, 3, 1,
       {"-t", "4000", "attach", "-r", "127.0.0.1", "-b", "1-1", "--once", "--serial", "ABC123"}},
      {"versão sem --serial", "USB\\VID_1234&PID_5678\\ABC123",
       {{1, "unrecognized option '--serial'"}, {0, "attached to port 7"}}, 7, 2,
       {"-t", "4000", "attach", "-r", "127.0.0.1", "-b", "1-1", "--once"}},
      {"sem série não tenta de novo", "USB\\VID_1234&PID_5678\\5&2C&0&3", {{1, "  erro --serial qualquer \n"}},
       base::Falha("usbip-win2 recusou: erro --serial qualquer"), 1,
       {"-t", "4000", "attach", "-r", "127.0.0.1", "-b", "1-1", "--once"}},
      {"status 0 sem porta", "x", {{0, "ok\n"}}, base::Falha("usbip-win2 recusou: ok"), 1, {}},
      {"VHCI ausente", "x", {{3, "usbip: error: VHCI device not found"}},
       base::Falha("o driver do técnico (usbip-win2) não está carregado neste PC: rode o instalador do técnico e "
                   "reinicie o computador"),
       1, {}},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Gravada g{c.respostas, {}};
    auto v = ControladorUsbipWin2(ferramenta, true, g.executor());
    auto r = v->Plugar(4000, c.id);
    ASSERT_EQ(r.has_value(), c.esperado.has_value());
    if (r) EXPECT_EQ(*r, *c.esperado);
    else EXPECT_EQ(r.error().Texto(), c.esperado.error().Texto());
    EXPECT_EQ(g.chamadas.size(), c.chamadas);
    if (!c.ultimos.empty()) {
      EXPECT_EQ(g.chamadas.back(), c.ultimos);
    }
  }
  // Sem a ferramenta, nada roda.
  Gravada g;
  auto v = ControladorUsbipWin2(testing::TempDir() + "/nao-existe.exe", true, g.executor());
  EXPECT_EQ(v->Plugar(1, "x").error().Texto(), "o driver usbip-win2 nao esta instalado neste PC");
  EXPECT_TRUE(g.chamadas.empty());
  // O dono aceito no Windows é o processo de sistema.
  EXPECT_TRUE(v->DonoAceito(4));
  EXPECT_FALSE(v->DonoAceito(1234));
}

TEST(Sessoes, CaminhoDoUsbipWin2) {
  const char* antes = std::getenv("ProgramFiles");
  std::string guardado = antes ? antes : "";
  unsetenv("ProgramFiles");
  EXPECT_TRUE(caminhoUsbip().starts_with("C:\\Program Files"));
  setenv("ProgramFiles", "D:\\Prog", 1);
  EXPECT_TRUE(caminhoUsbip().starts_with("D:\\Prog"));
  EXPECT_TRUE(caminhoUsbip().ends_with("usbip.exe"));
  if (antes) setenv("ProgramFiles", guardado.c_str(), 1);
  else unsetenv("ProgramFiles");
}

TEST(Sessoes, SaidasGravadasDoUsbipDoLinux) {
  const std::string portas = R"(Imported USB devices
====================
Port 00: <Port in Use> at High Speed(480Mbps)
       unknown vendor : unknown product (1209:0001)
       3-1 -> usbip://127.0.0.1:40111/1-1
           -> remote bus/dev 001/001
Port 08: <Port in Use> at Super Speed(5000Mbps)
       unknown vendor : unknown product (0781:5567)
       4-1 -> usbip://127.0.0.1:40222/1-1
           -> remote bus/dev 001/001
)";
  EXPECT_EQ(portaNaListaLinux(portas, 40111), 0);
  EXPECT_EQ(portaNaListaLinux(portas, 40222), 8);
  EXPECT_EQ(portaNaListaLinux(portas, 40333), std::nullopt);

  Gravada g{{{0, ""}, {0, portas}}, {}};
  auto v = ControladorUsbipLinux("/bin/sh", g.executor());
  EXPECT_EQ(v->Plugar(40222, "x"), 8);
  EXPECT_EQ(g.chamadas[0],
            (std::vector<std::string>{"--tcp-port", "40222", "attach", "-r", "127.0.0.1", "-b", "1-1"}));
  EXPECT_EQ(g.chamadas[1], std::vector<std::string>{"port"});
  // Logo depois do attach o kernel ainda enumera o aparelho e "usbip port" falha: vale a próxima.
  const std::string enumerando = "usbip: error: failed to read imported device\n";
  Gravada lenta{{{0, ""}, {1, enumerando}, {0, "Imported USB devices\n====================\n"}, {0, portas}}, {}};
  EXPECT_EQ(ControladorUsbipLinux("/bin/sh", lenta.executor())->Plugar(40222, "x"), 8);
  EXPECT_EQ(lenta.chamadas.size(), 4u);
  Gravada nunca{{{0, ""}, {1, enumerando}, {1, enumerando}}, {}};
  EXPECT_EQ(ControladorUsbipLinux("/bin/sh", nunca.executor(), std::chrono::milliseconds(300))->Plugar(40222, "x")
                .error()
                .Texto(),
            "usbip port falhou depois do attach: sem resposta gravada");
  // Toda chamada tem prazo; o attach, o maior (passa pelo túnel).
  EXPECT_EQ(g.prazos, (std::vector<std::chrono::milliseconds>{PrazoAttach, PrazoUsbipLocal}));
  // Só a falta da pasta do controlador diz que o módulo não está carregado; com ela, vale o que o
  // usbip disse (que sempre cita o vhci).
  struct {
    std::string pasta;
    plataforma::SaidaComando resposta;
    std::string erro;
  } recusas[] = {
      {"/nao/existe/vhci_hcd.0", {1, "usbip: error: open vhci_driver\n"},
       "o modulo vhci_hcd nao esta carregado neste PC (modprobe vhci-hcd)"},
      {testing::TempDir(), {1, "vhci_hcd vhci_hcd.0: port 0 already used\nusbip: error: import device\n"},
       "usbip recusou: vhci_hcd vhci_hcd.0: port 0 already used\nusbip: error: import device"},
      {testing::TempDir(), {-1, "usbip: info: trying port 0\n", true},
       "usbip recusou: sem resposta em 60 s: usbip: info: trying port 0"},
      {testing::TempDir(), {2, ""}, "usbip recusou: saiu com status 2 sem dizer nada"},
  };
  for (auto& c : recusas) {
    Gravada recusa{{c.resposta}, {}};
    EXPECT_EQ(ControladorUsbipLinux("/bin/sh", recusa.executor(), 1s, c.pasta)->Plugar(1, "x").error().Texto(), c.erro);
  }

  // /proc/net/tcp: a entrada do socket que conectou tem as portas trocadas em relação ao ouvinte.
  const std::string tabela =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9CAF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51234 1 0\n"
      "   1: 0100007F:C350 0100007F:9CAF 01 00000000:00000000 00:00000000 00000000     0        0 51299 1 0\n"
      "   2: 0100007F:9CAF 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 51300 1 0\n";
  EXPECT_EQ(plataforma::InodeNaTabelaTCP(tabela, 0xC350, 0x9CAF), 51299u);
  EXPECT_EQ(plataforma::InodeNaTabelaTCP(tabela, 0x9CAF, 0xC350), 51300u);
  EXPECT_EQ(plataforma::InodeNaTabelaTCP(tabela, 0x1111, 0x9CAF), std::nullopt);
}

// Dois aparelhos conectados em seguida: os attach (no Linux, até a porta aparecer na lista) não se
// cruzam, em nenhuma das duas linhas de comando.
TEST(Sessoes, UmAttachDeCadaVez) {
  for (bool linux_ : {true, false}) {
    SCOPED_TRACE(linux_ ? "Linux" : "usbip-win2");
    std::mutex mu;
    int dentro = 0, maximo = 0;
    Executor ex = [&](const std::string&, const std::vector<std::string>& a,
                      std::chrono::milliseconds) -> base::Resultado<plataforma::SaidaComando> {
      bool attach = std::find(a.begin(), a.end(), "attach") != a.end();
      if (attach) {
        std::lock_guard l(mu);
        maximo = std::max(maximo, ++dentro);
      }
      std::this_thread::sleep_for(50ms);
      std::lock_guard l(mu);
      // O uso termina no fim do attach (usbip-win2) ou quando a porta aparece (Linux).
      if (!linux_ || !attach) dentro--;
      if (attach) return plataforma::SaidaComando{0, "attached to port 5"};
      return plataforma::SaidaComando{0, "Port 01: <Port in Use>\n  1-1 -> usbip://127.0.0.1:4001/1-1\n"
                                         "Port 02: <Port in Use>\n  1-1 -> usbip://127.0.0.1:4002/1-1\n"};
    };
    auto novo = [&] { return linux_ ? ControladorUsbipLinux("/bin/sh", ex) : ControladorUsbipWin2("/bin/sh", true, ex); };
    auto v1 = novo(), v2 = novo();
    base::Resultado<int> r1 = 0, r2 = 0;
    std::thread t1([&] { r1 = v1->Plugar(4001, "x"); });
    std::thread t2([&] { r2 = v2->Plugar(4002, "x"); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1 && r2);
    if (linux_) {
      EXPECT_EQ(std::set<int>({*r1, *r2}), std::set<int>({1, 2}));
    }
    EXPECT_EQ(maximo, 1);
  }
}

// Uma ferramenta que não volta é morta no prazo, com o que já tinha escrito.
TEST(Sessoes, ComandoComPrazo) {
  auto r = plataforma::ExecutarComando("/bin/sh", {"-c", "echo tentando; sleep 30 & sleep 30"}, 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->esgotado);
  EXPECT_EQ(r->status, -1);
  EXPECT_EQ(r->saida, "tentando\n");
  r = plataforma::ExecutarComando("/bin/sh", {"-c", "echo ok; exit 3"}, 5s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->esgotado);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->saida, "ok\n");
}

TEST(Sessoes, AcharNoUsbDk) {
  const std::string id = "USB\\VID_1209&PID_0001\\KLV0001";
  struct Caso {
    const char* nome;
    std::vector<usbdk::Info> lista;
    std::string achado;  // IDWindows esperado, ou o erro
  } casos[] = {
      {"id completo, mesmo com outros iguais",
       {info("USB\\VID_1209&PID_0001", "1-5"), info("usb\\vid_1209&pid_0001", "klv0001")},
       "usb\\vid_1209&pid_0001\\klv0001"},
      {"um só por VID e PID", {info("USB\\VID_1209&PID_0001", "1-5"), info("USB\\VID_0781&PID_5567", "X")},
       "USB\\VID_1209&PID_0001\\1-5"},
      {"nenhum", {info("USB\\VID_0781&PID_5567", "X")}, "aparelho nao encontrado (foi desplugado?)"},
      {"dois iguais sem série", {info("USB\\VID_1209&PID_0001", "1-5"), info("USB\\VID_1209&PID_0001", "1-6")},
       "ha mais de um aparelho igual sem numero de serie; deixe so um plugado"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    OpcoesSessoes o;
    o.listarUsbDk = [&] { return base::Resultado<std::vector<usbdk::Info>>(c.lista); };
    o.vhci = ControladorUsbipWin2("/nao/existe", true);
    Sessoes s(o);
    auto r = s.acharNoUsbDk(id);
    EXPECT_EQ(r ? r->IDWindows() : r.error().Texto(), c.achado);
  }
  OpcoesSessoes o;
  o.listarUsbDk = [] { return base::Resultado<std::vector<usbdk::Info>>(base::Falha("UsbDk nao esta instalado neste PC")); };
  o.vhci = ControladorUsbipWin2("/nao/existe", true);
  EXPECT_EQ(Sessoes(o).acharNoUsbDk(id).error().Texto(), "UsbDk nao esta instalado neste PC");
}

// "sessao" e "parar" correm em tarefas próprias: o fim que chega antes do início não pode deixar
// um uso plugado que ninguém mais para.
TEST(Sessoes, PararAntesDoUsoExistir) {
  Gravada g{{{0, "port 3"}}, {}};
  OpcoesSessoes o;
  o.vhci = ControladorUsbipWin2("/bin/sh", true, g.executor());
  Sessoes s(o);
  s.pararUso("S1");
  s.comecarUso("S1", "no", "USB\\VID_1209&PID_0001\\KLV1");
  EXPECT_EQ(s.Ativas(), 0);
  EXPECT_TRUE(g.chamadas.empty()) << "nada foi plugado";
  // Uma sessão nova com outro id começa normalmente.
  s.comecarUso("S2", "no", "USB\\VID_1209&PID_0001\\KLV1");
  EXPECT_EQ(s.Ativas(), 1);
  EXPECT_EQ(g.chamadas.size(), 1u);
  s.pararUso("S2");
  EXPECT_EQ(s.Ativas(), 0);
}

TEST(Sessoes, EnderecoDoTunel) {
  EXPECT_EQ(enderecoTunel("wss://relay:8443/ws", "S", 1, "dono"), "wss://relay:8443/tunel?sessao=S&canal=1&lado=dono");
  EXPECT_EQ(enderecoTunel("wss://relay:8443/outro", "S", 2, "tecnico"),
            "wss://relay:8443/outro/tunel?sessao=S&canal=2&lado=tecnico");
  EXPECT_EQ(enderecoTunel("/ws", "S", 1, "dono"), "/tunel?sessao=S&canal=1&lado=dono");
}

namespace {
// Sessões que só devolvem as latências que o teste põe.
struct LatenciasFixas final : SessoesUSB {
  std::map<std::string, int64_t> valores;
  void comecarCompartilhamento(const std::string&, const std::string&) override {}
  void pararCompartilhamento(const std::string&) override {}
  void atenderTunel(const std::string&, int64_t) override {}
  void comecarUso(const std::string&, const std::string&, const std::string&) override {}
  void pararUso(const std::string&) override {}
  void reconciliarSessoes(const std::vector<std::string>&) override {}
  void PararTudo() override {}
  int Ativas() override { return 0; }
  std::vector<protocolo::Dispositivo> Compartilhados() override { return {}; }
  std::map<std::string, int64_t> Latencias(const std::string&) override { return valores; }
};
}  // namespace

TEST(Sessoes, LatenciaSoNotificaQuandoMuda) {
  auto cfg = std::make_shared<Config>();
  auto fixas = std::make_unique<LatenciasFixas>();
  auto* l = fixas.get();
  Agente ag(cfg, std::move(fixas));
  int notificacoes = 0;
  ag.AoMudar = [&](const Estado&) { notificacoes++; };
  EXPECT_FALSE(ag.medirUmaVez());  // vazio continua vazio: nada a mandar
  l->valores = {{"no|d", 35}};
  EXPECT_TRUE(ag.medirUmaVez());
  EXPECT_EQ(ag.Estado().Latencias, l->valores);
  EXPECT_FALSE(ag.medirUmaVez());
  l->valores = {};
  EXPECT_TRUE(ag.medirUmaVez());  // o túnel caiu: a entrada some e a página fica sabendo
  EXPECT_EQ(notificacoes, 2);
}

TEST(Sessoes, AparelhoVirtualNoLinux) {
  usbenum::SysfsFalso s;
  // Plugado pelo controlador virtual: um com driver, um composto com a segunda interface sem driver.
  ASSERT_TRUE(s.Acrescentar({.caminho = "3-1", .vid = "1209", .pid = "0001", .produto = "Simulado",
                             .interfaces = {{0xFF, 0, 0, "x"}}, .viaVhci = true}));
  ASSERT_TRUE(s.Acrescentar({.caminho = "3-2", .vid = "0a5c", .pid = "21e8", .produto = "Composto",
                             .interfaces = {{0xE0, 1, 1, "btusb"}, {0xFE, 1, 1, ""}}, .viaVhci = true}));
  ASSERT_TRUE(s.Acrescentar({.caminho = "3-3", .vid = "0781", .pid = "5567", .interfaces = {{0x08, 6, 0x50, ""}},
                             .viaVhci = true}));
  // O mesmo VID/PID numa porta física não conta.
  ASSERT_TRUE(s.Acrescentar({.caminho = "1-4", .vid = "0781", .pid = "5567", .interfaces = {{0x08, 6, 0x50, "usb-storage"}}}));

  auto v = usbenum::VerificarVirtualEm(s.Raiz(), "1209", "0001");
  EXPECT_TRUE(v.achou);
  ASSERT_EQ(v.nos.size(), 1u);
  EXPECT_EQ(v.nos[0].Problema, 0u);
  EXPECT_EQ(v.problema, 0u);

  auto c = usbenum::VerificarVirtualEm(s.Raiz(), "0A5C", "21E8");
  EXPECT_TRUE(c.achou);
  ASSERT_EQ(c.nos.size(), 3u);  // o aparelho e as duas interfaces
  EXPECT_EQ(c.problema, 28u);
  EXPECT_EQ(c.nos[2].Problema, 28u);

  auto d = usbenum::VerificarVirtualEm(s.Raiz(), "0781", "5567");
  ASSERT_EQ(d.nos.size(), 1u);  // só o virtual, sem driver
  EXPECT_EQ(d.problema, 28u);

  auto n = usbenum::VerificarVirtualEm(s.Raiz(), "dead", "beef");
  EXPECT_FALSE(n.achou);
  EXPECT_TRUE(n.nos.empty());
}
