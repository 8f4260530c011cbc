// Sessões USB de ponta a ponta: o servidor de retransmissão de verdade (TLS, certificado fixado),
// um agente técnico e um cliente, o aparelho do cliente capturado pela biblioteca simulada do
// UsbDk e plugado no técnico pelo controlador virtual simulado; o cliente USB/IP de teste fala
// com o aparelho pela porta que o controlador abre, atravessando o caminho inteiro.
#include "e2e_sessoes.h"


TEST_F(SessoesE2E, CaminhoInteiroComQuedasDoTunel) {
  setenv("KELVARA_TESTE_QUEDA", "1", 1);
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  // Descritor de dispositivo lido do aparelho do outro PC.
  auto d = pedir(*u, {.ep = 0, .in = true, .tamanho = 18, .setup = clienteusbip::PacoteSetup(0x80, 6, 0x0100, 0, 18)});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.dados, simulado(0).Descritor());

  eco(*u, 64 << 20, 1);
  // Os túneis caíram e voltaram várias vezes no meio.
  EXPECT_GE(log.Conta("TESTE: derrubando o tunel depois de"), 4);
  EXPECT_TRUE(log.Tem("tunel 1 \\((dono|tecnico)\\) caiu: reconectando"));
  // Os dois lados mostram a latência do aparelho, com a mesma chave, mesmo com as quedas.
  std::string chave = cli->cfg->ID + "|" + kAparelho;
  EXPECT_TRUE(esperarQue([&] { return tec->estado().Latencias.contains(chave); }, 20s));
  EXPECT_TRUE(esperarQue([&] { return cli->estado().Latencias.contains(chave); }, 20s));

  // O fim: o técnico desconecta, o aparelho volta ao cliente e o registro chega ao servidor.
  ASSERT_TRUE(tec->ag->Desconectar(cli->cfg->ID, kAparelho));
  EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("aparelho Aparelho simulado devolvido ao Windows"); }));
  ASSERT_TRUE(esperarQue([&] { return !diagnosticos(pasta.p / "dados" / "kelvara.db").empty(); }));
  auto diag = diagnosticos(pasta.p / "dados" / "kelvara.db").front();
  EXPECT_NE(diag.find("sessao USB (lado do cliente) · Aparelho simulado · " + kAparelho), std::string::npos) << diag;
  EXPECT_NE(diag.find("IMPORT"), std::string::npos) << diag;
  // Depois da devolução o aparelho volta à lista publicada.
  EXPECT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho); }));
}

TEST_F(SessoesE2E, DoisCanaisDeUmUso) {
  CapturaLog log;
  Juntar();
  auto a = Usar();
  ASSERT_TRUE(a);
  // O segundo canal como o driver do Linux o recebe: a conexão já importada, direto com o ouvinte.
  auto c = clienteusbip::ConexaoDoDriver(vhciDir + "/porta-1.sock");
  ASSERT_TRUE(c) << c.error().Texto();
  clienteusbip::Cliente b(*c);
  // Os dois canais ao mesmo tempo no mesmo aparelho: a fonte em um, o eco no outro.
  std::jthread t([&] {
    for (int i = 0; i < 200; i++) {
      auto r = pedir(b, {.ep = 2, .in = true, .tamanho = 4096});
      ASSERT_EQ(r.dados.size(), 4096u);
    }
  });
  eco(*a, 4 << 20, 2);
  t.join();
  EXPECT_TRUE(log.Tem("compartilhando " + std::regex_replace(kAparelho, std::regex("\\\\"), "\\\\")));
}

TEST_F(SessoesE2E, TecladoRecusadoBloqueadoECompartilhadoDepoisDeLiberado) {
  CapturaLog log;
  Juntar();
  // Bloqueado por padrão: o técnico nem o vê, e um pedido que chegue mesmo assim é recusado aqui.
  EXPECT_FALSE(tec->ve(cli->cfg->ID, kTeclado));
  cli->sessoes->comecarCompartilhamento("sessao-forcada", kTeclado);
  EXPECT_TRUE(esperarQue([&] { return log.Tem("nao foi possivel compartilhar .*C31C.*: aparelho bloqueado pelo cliente"); }));
  EXPECT_EQ(contador("capturas"), 0);
  // O cliente libera: o mesmo aparelho passa a ser compartilhado pelo caminho inteiro.
  ASSERT_TRUE(cli->ag->Bloquear(kTeclado, false));
  ASSERT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kTeclado); }));
  auto u = Usar(kTeclado);
  ASSERT_TRUE(u);
  EXPECT_EQ(contador("capturados"), 1);
}

TEST_F(SessoesE2E, FalhasDoInicioChegamAoTecnico) {
  struct Caso {
    const char* nome;
    const char* sim;        // aparelhos da biblioteca do UsbDk
    const char* falhaVhci;  // falha do controlador virtual
    std::string aviso;      // o que o técnico vê
  } casos[] = {
      {"fora da lista do UsbDk", R"({"aparelhos": [{"vid": "046d", "pid": "c31c", "instancia": "1-2"}]})", "",
       "aparelho nao encontrado (foi desplugado?)"},
      {"dois iguais sem série",
       R"({"aparelhos": [{"vid": "1209", "pid": "0001", "instancia": "1-5"}, {"vid": "1209", "pid": "0001", "instancia": "1-6"}]})",
       "", "ha mais de um aparelho igual sem numero de serie; deixe so um plugado"},
      {"VHCI ausente", R"({"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001"}]})", "sem_vhci",
       "o driver do técnico (usbip-win2) não está carregado neste PC: rode o instalador do técnico e reinicie o computador"},
  };
  Juntar();
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ConfigurarSim(c.sim);
    FalhaVhci(c.falhaVhci);
    auto avisos = tec->estado().AvisoNum;
    ASSERT_TRUE(tec->ag->Conectar(cli->cfg->ID, kAparelho));
    EXPECT_TRUE(esperarQue([&] { return tec->estado().Aviso.find(c.aviso) != std::string::npos; }))
        << tec->estado().Aviso;
    // Um aviso só: o do motivo (nada de "usbip-win2 recusou" de uma sessão que já acabou).
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(tec->estado().AvisoNum, avisos + 1) << tec->estado().Aviso;
    // A sessão termina dos dois lados (falha ou desconectar), e nada fica capturado ou plugado.
    EXPECT_TRUE(esperarQue([&] { return tec->ag->SessoesAtivas() == 0 && cli->ag->SessoesAtivas() == 0; }));
    EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
    EXPECT_FALSE(fs::exists(vhciDir + "/porta-1"));
  }
}

TEST_F(SessoesE2E, PararDuranteCapturaDeDozeSegundos) {
  CapturaLog log;
  ConfigurarSim(R"({"aparelhos": [{"vid": "1209", "pid": "0001", "serie": "KLV0001", "captura_segundos": 12}]})");
  Juntar();
  ASSERT_TRUE(tec->ag->Conectar(cli->cfg->ID, kAparelho));
  ASSERT_TRUE(esperarQue([&] { return cli->ag->SessoesAtivas() == 1; }));
  ASSERT_TRUE(tec->ag->Desconectar(cli->cfg->ID, kAparelho));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("aviso: Aparelho simulado ainda iniciando; sera devolvido ao terminar"); }, 20s));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("sessao encerrada durante o inicio: devolvendo"); }, 20s));
  EXPECT_TRUE(esperarQue([&] { return contador("devolucoes") == 1 && contador("capturados") == 0; }));
  EXPECT_FALSE(log.Tem("nao foi possivel compartilhar"));  // "falha" não é mandada
}

TEST_F(SessoesE2E, PararDuranteOAttach) {
  CapturaLog log;
  FalhaVhci("lento=2");
  Juntar();
  ASSERT_TRUE(tec->ag->Conectar(cli->cfg->ID, kAparelho));
  // O controlador já importou o aparelho; a ferramenta ainda não voltou.
  ASSERT_TRUE(esperarQue([&] { return Plugado().contains("aparelho"); }));
  ASSERT_TRUE(tec->ag->Desconectar(cli->cfg->ID, kAparelho));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("desplugado deste PC"); }));
  // Quando a ferramenta volta, o aparelho recém-plugado é desplugado na hora.
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
  EXPECT_FALSE(log.Tem("plugado na porta virtual"));
  EXPECT_FALSE(log.Tem("nao foi possivel plugar"));
}

TEST_F(SessoesE2E, ConexaoLocalDeOutroProcessoRecusada) {
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  // Este processo de teste não é o controlador virtual: a conexão dele é recusada.
  auto c = base::DiscarTCP("127.0.0.1", static_cast<uint16_t>(Plugado()["alvo"]));
  ASSERT_TRUE(c);
  std::vector<uint8_t> b(1);
  EXPECT_FALSE((*c)->Read(b));
  EXPECT_TRUE(log.Tem("conexao local RECUSADA no aparelho " +
                      std::regex_replace(kAparelho, std::regex("\\\\"), "\\\\") + " \\(pid " +
                      std::to_string(getpid()) + ", <nil>\\)"));
  // O canal do controlador continua servindo.
  EXPECT_EQ(pedir(*u, {.ep = 2, .in = true, .tamanho = 64}).status, 0);
}

TEST_F(SessoesE2E, Reconciliacao) {
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  auto sessao = [&] {
    // O id da sessão, pelo log do cliente ("compartilhando X (sessao abcdefgh…)").
    std::lock_guard t(log.mu);
    for (auto& l : log.linhas) {
      std::smatch m;
      if (std::regex_search(l, m, std::regex("\\(sessao (\\w+)…\\)"))) return m[1].str();
    }
    return std::string();
  }();
  ASSERT_FALSE(sessao.empty());
  // Igual à local: nada muda (a chave do mapa é o id inteiro; o log tem 8 caracteres).
  cli->sessoes->reconciliarSessoes({});
  EXPECT_TRUE(esperarQue([&] { return log.Tem("expirou durante a queda: devolvendo o aparelho"); }));
  EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
  // Uma sessão que este PC não conhece: pede o fim ao servidor.
  tec->sessoes->reconciliarSessoes({"sessao-desconhecida-1"});
  EXPECT_TRUE(esperarQue([&] { return log.Tem("sessao sessao-d… nao existe mais neste PC: pedindo o fim"); }));
  EXPECT_TRUE(esperarQue([&] { return log.Tem("expirou durante a queda: desplugando"); }));
}

TEST_F(SessoesE2E, ReconciliacaoComAListaIgualNaoMexe) {
  CapturaLog log;
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  // Reconectar o controle faz o servidor mandar a mesma lista de sessões na aceitação.
  cli->ag->Reconectar();
  tec->ag->Reconectar();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(esperarQue([&] { return cli->estado().Conectado && tec->estado().Conectado; }));
  EXPECT_FALSE(log.Tem("expirou durante a queda"));
  EXPECT_FALSE(log.Tem("nao existe mais neste PC"));
  EXPECT_EQ(pedir(*u, {.ep = 2, .in = true, .tamanho = 64}).status, 0);
}

TEST_F(SessoesE2E, PararTudoSemServidorPorTempoDemais) {
  CapturaLog log;
  Juntar(1s);
  auto u = Usar();
  ASSERT_TRUE(u);
  srv.reset();
  EXPECT_TRUE(esperarQue([&] { return log.Conta("sem servidor por mais de 1s: encerrando as sessoes USB") >= 2; }));
  EXPECT_TRUE(esperarQue([&] { return contador("capturados") == 0; }));
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
  EXPECT_EQ(tec->ag->SessoesAtivas(), 0);
  EXPECT_EQ(cli->ag->SessoesAtivas(), 0);
}

// O desplugar do kernel espera o pedido que está no aparelho: com o túnel morto ele só volta quando
// a conexão local fecha. Este controlador faz o mesmo (até 20 s) antes de desplugar de fato.
class DesplugarQueEspera final : public agente::ControladorVirtual {
 public:
  explicit DesplugarQueEspera(std::shared_ptr<base::Disparo> solta)
      : dentro_(agente::ControladorUsbipWin2(KELVARA_VHCI_SIM, false)), solta_(std::move(solta)) {}
  std::string Caminho() const override { return dentro_->Caminho(); }
  base::Resultado<int> Plugar(uint16_t porta, const std::string& d) override { return dentro_->Plugar(porta, d); }
  void Desplugar(int p) override {
    esperou = solta_->Esperar({}, base::Relogio::now() + 20s);
    dentro_->Desplugar(p);
  }
  base::Resultado<int64_t> pidDaConexao(base::Conexao& c) override { return dentro_->pidDaConexao(c); }
  bool DonoAceito(int64_t pid) override { return dentro_->DonoAceito(pid); }
  std::atomic<bool> esperou{false};

 private:
  std::unique_ptr<agente::ControladorVirtual> dentro_;
  std::shared_ptr<base::Disparo> solta_;
};

TEST_F(SessoesE2E, FimDaSessaoComOTunelMortoSoltaAPortaNaHora) {
  CapturaLog log;
  auto solta = std::make_shared<base::Disparo>();
  auto os = opcoesTecnico();
  auto vhci = std::make_unique<DesplugarQueEspera>(solta);
  auto* controlador = vhci.get();
  os.vhci = std::move(vhci);
  tec = std::make_unique<PC>("tecnico", "", fixado, "", std::move(os), 1s);
  ASSERT_TRUE(tec->ag->Entrar(url(), "tec@exemplo.com", "senha-forte-123", chave));
  ASSERT_TRUE(esperarQue([&] { return tec->estado().Conectado && tec->estado().Conta; }));
  cli = std::make_unique<PC>("cliente", url(), fixado, sysfs.Raiz(), opcoesCliente(), 1s);
  ASSERT_TRUE(cli->ag->DefinirCodigo(tec->estado().Conta->CodigoCliente));
  ASSERT_TRUE(esperarQue([&] { return tec->ve(cli->cfg->ID, kAparelho); }));
  auto u = Usar();
  ASSERT_TRUE(u);
  ASSERT_EQ(pedir(*u, {.ep = 2, .in = true, .tamanho = 64}).status, 0);
  // Um IN sem OUT fica no aparelho; o servidor some: o túnel não volta e a sessão termina pela graça.
  ASSERT_TRUE(u->Submeter({.ep = 1, .in = true, .tamanho = 64 * 1024}));
  std::jthread leitor([&] {
    while (u->Receber(base::Relogio::now() + 60s)) {
    }
    solta->Disparar();
  });
  srv.reset();
  EXPECT_TRUE(esperarQue([&] { return log.Tem("desplugado deste PC"); }, 30s));
  // O canal fechou antes do desplugar, sem esperar a tolerância do fluxo (60 s).
  EXPECT_TRUE(controlador->esperou);
  EXPECT_TRUE(esperarQue([&] { return !fs::exists(vhciDir + "/porta-1"); }));
}

// O servidor morto com SIGKILL no meio de um eco de 64 MiB e subido de novo na mesma porta, com a mesma
// pasta de dados: a sessão volta com ele (os PCs a recebem no olá e os túneis retomam), nenhum byte se
// perde e nenhum lado vê o fim da sessão.
TEST_F(SessoesE2E, ServidorMortoNoMeioDoEcoVoltaComASessao) {
  srv.reset();
  auto dados = (pasta.p / "dados-processo").string();
  SubirProcesso(dados, "0");
  Juntar();
  auto u = Usar();
  ASSERT_TRUE(u);
  EcoComQueda(*u, 7, [&] {
    std::string p = processo->porta;
    MatarProcesso(SIGKILL);
    std::this_thread::sleep_for(500ms);
    SubirProcesso(dados, p);
  });
  EXPECT_EQ(contador("capturados"), 1);
}

