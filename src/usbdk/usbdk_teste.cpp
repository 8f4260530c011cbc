// A ligação com o UsbDk carregando a biblioteca auxiliar simulada com o carregador de verdade,
// com tarefas de verdade: listas, captura, devolução e transferências.
#include "usbdk/usbdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "simusb/aparelho_simulado.h"
#include "usbdk_sim/controle.h"
#include "plataforma/win32.h"
#ifndef _WIN32
#include "usbenum/sysfs_falso.h"
#endif
#include "usbenum/usbenum.h"
#include "usbip/usbdk.h"

using namespace kelvara;
using namespace std::chrono;

namespace {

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

usbdk::Biblioteca& sim() {
  static usbdk::Biblioteca b(KELVARA_USBDK_SIM_SO);
  return b;
}

template <class F>
F controle(const char* nome) {
  // O mesmo carregador da ligação (dlopen ou LoadLibrary): a mesma instância da biblioteca.
  static void* m = plataforma::win32::CarregarBiblioteca(KELVARA_USBDK_SIM_SO);
  return reinterpret_cast<F>(plataforma::win32::ProcurarFuncao(m, nome));
}

void configurar(const std::string& json) {
  ASSERT_TRUE(sim().Disponivel());
  ASSERT_EQ(controle<FnSimConfigurar>("KelvaraSim_Configurar")(json.c_str()), 1);
}
long contador(const char* nome) { return controle<FnSimContador>("KelvaraSim_Contador")(nome); }
simusb::AparelhoSimulado& aparelho(int i) {
  return *static_cast<simusb::AparelhoSimulado*>(controle<FnSimAparelho>("KelvaraSim_Aparelho")(i));
}

// Lista e captura o aparelho i.
std::shared_ptr<usbdk::Aparelho> capturar(size_t i = 0) {
  auto l = sim().Listar();
  EXPECT_TRUE(l) << l.error().Texto();
  if (!l || l->size() <= i) return nullptr;
  auto a = usbdk::Iniciar((*l)[i]);
  EXPECT_TRUE(a) << a.error().Texto();
  return a ? *a : nullptr;
}

const char* doisAparelhos = R"({"aparelhos": [
  {"vid": "1209", "pid": "0001", "serie": "KLV0001", "velocidade": 3, "porta": 7},
  {"vid": "0d8c", "pid": "0014", "instancia": "1-3", "velocidade": 4, "bcd": "0210"}]})";

}  // namespace

TEST(UsbDk, BibliotecaAusente) {
  usbdk::Biblioteca b("/nao/existe/libkelvara-usbdk.so");
  auto l = b.Listar();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Texto(), "UsbDk nao esta instalado neste PC");
  EXPECT_EQ(b.Procuradas(), 0);  // nenhuma função procurada
  usbdk::Info semBiblioteca;
  EXPECT_EQ(usbdk::Iniciar(semBiblioteca).error().Texto(), "UsbDk nao esta instalado neste PC");
  EXPECT_EQ(usbdk::DescritorConfiguracao(semBiblioteca, 0).error().Texto(), "UsbDk nao esta instalado neste PC");
}

TEST(UsbDk, ListaComOsRegistrosDaBiblioteca) {
  configurar(doisAparelhos);
  long liberadas = contador("listas_liberadas");
  auto l = sim().Listar();
  ASSERT_TRUE(l) << l.error().Texto();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ(contador("listas_liberadas"), liberadas + 1);
  auto& a = (*l)[0];
  EXPECT_EQ(a.DeviceID, "USB\\VID_1209&PID_0001");
  EXPECT_EQ(a.InstanceID, "KLV0001");
  EXPECT_EQ(a.IDWindows(), "USB\\VID_1209&PID_0001\\KLV0001");
  EXPECT_EQ(a.Porta, 7u);
  EXPECT_EQ(a.Velocidade, 3u);
  EXPECT_EQ(a.Descritor.Length, 18);
  EXPECT_EQ(a.Descritor.DescriptorType, 1);
  EXPECT_EQ(a.Descritor.BcdUSB, 0x0200);
  EXPECT_EQ(a.Descritor.MaxPacketSize0, 64);
  EXPECT_EQ(a.Descritor.IDVendor, 0x1209);
  EXPECT_EQ(a.Descritor.IDProduct, 0x0001);
  EXPECT_EQ(a.Descritor.BcdDevice, 0x0100);
  EXPECT_EQ(a.Descritor.SerialNumber, 3);
  EXPECT_EQ(a.Descritor.NumConfigurations, 1);
  EXPECT_EQ(std::vector<uint8_t>(a.Bruto.begin(), a.Bruto.end()), aparelho(0).Descritor());
  // O id bruto guarda as duas metades em UTF-16, cada uma no seu campo de 400 bytes.
  EXPECT_EQ(a.id[0], 'U');
  EXPECT_EQ(a.id[1], 0);
  EXPECT_EQ(a.id[400], 'K');
  auto& b = (*l)[1];
  EXPECT_EQ(b.IDWindows(), "USB\\VID_0D8C&PID_0014\\1-3");
  EXPECT_EQ(b.Descritor.BcdDevice, 0x0210);

  auto cfg = usbdk::DescritorConfiguracao(a, 0);
  ASSERT_TRUE(cfg) << cfg.error().Texto();
  EXPECT_EQ(*cfg, aparelho(0).Configuracao());
  EXPECT_EQ(contador("configuracoes"), contador("configuracoes_liberadas"));
  auto outra = usbdk::DescritorConfiguracao(a, 1);
  ASSERT_FALSE(outra);
  EXPECT_EQ(outra.error().Texto(), "UsbDk_GetConfigurationDescriptor: " + textoDoSistema(EINVAL, 87));
}

TEST(UsbDk, ListaVaziaRecusadaECampoSemZero) {
  configurar(R"({"aparelhos": []})");
  long liberadas = contador("listas_liberadas");
  auto vazia = sim().Listar();
  ASSERT_TRUE(vazia);
  EXPECT_TRUE(vazia->empty());
  EXPECT_EQ(contador("listas_liberadas"), liberadas + 1);  // liberada também sem aparelhos

  configurar(R"({"listar_recusado": true})");
  auto r = sim().Listar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), "UsbDk_GetDevicesList: " + textoDoSistema(EIO, 1117));

  // Um campo de 200 unidades sem zero é convertido inteiro.
  std::string longo(200, 'A');
  configurar(R"({"aparelhos": [{"instancia": ")" + longo + R"("}]})");
  auto l = sim().Listar();
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)[0].InstanceID, longo);
}

#ifndef _WIN32
TEST(UsbDk, IdIgualAoDaListagemDoLinux) {
  // O mesmo aparelho na árvore sysfs e na biblioteca simulada: os ids batem, byte a byte.
  usbenum::SysfsFalso s;
  ASSERT_TRUE(s.Acrescentar({.caminho = "1-1", .vid = "1209", .pid = "0001", .produto = "Simulado",
                             .serie = "KLV0001", .interfaces = {{0xFF, 0, 0, ""}}}));
  ASSERT_TRUE(s.Acrescentar({.caminho = "1-3", .vid = "0d8c", .pid = "0014", .produto = "Fone",
                             .interfaces = {{0x01, 1, 0, "snd-usb-audio"}}}));
  auto linux = usbenum::ListarEm(s.Raiz());
  ASSERT_TRUE(linux);
  configurar(doisAparelhos);
  auto l = sim().Listar();
  ASSERT_TRUE(l);
  std::vector<std::string> a, b;
  for (auto& d : *linux) a.push_back(d.ID);
  for (auto& i : *l) b.push_back(i.IDWindows());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

#endif

TEST(UsbDk, CapturaRecusadaComAMensagem) {
  configurar(R"({"aparelhos": [{"serie": "X1", "captura_recusada": true}]})");
  auto l = sim().Listar();
  ASSERT_TRUE(l);
  auto a = usbdk::Iniciar((*l)[0]);
  ASSERT_FALSE(a);
  const std::string negado = textoDoSistema(EACCES, 5);
  EXPECT_EQ(a.error().Texto(),
            "o UsbDk nao conseguiu pegar o aparelho (desplugue e plugue de novo; se continuar, reinicie o PC): " +
                negado);
}

TEST(UsbDk, TransferenciasINeOUT) {
  configurar(doisAparelhos);
  auto ap = capturar();
  ASSERT_TRUE(ap);

#ifndef _WIN32
  // IN de 64 numa leitura que espera dados: área de 64 bytes zerada, cancelada pelo pedido.
  // (No Windows o CancelIoEx de uma transferência não chega à DLL simulada: ela só cancela no
  // UsbDk_StopRedirect, veja PararCancelaOQueEstaPendente.)
  auto in = ap->Enviar(1, simusb::EpEcoIn, true, {}, 64);
  ASSERT_TRUE(in) << in.error().Texto();
  EXPECT_EQ((*in)->Tamanho(), 64u);
  EXPECT_EQ(ap->Pendentes(), 1u);
  (*in)->Cancelar();
  auto c = (*in)->Esperar();
  EXPECT_EQ(c.dados, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(c.n, 0);
  EXPECT_EQ(c.status, 0xC0010000u);
  EXPECT_EQ(ap->Pendentes(), 0u);
  // Cancelar depois de colhida não faz nada.
  (*in)->Cancelar();
  EXPECT_FALSE((*in)->Alocada());
#endif

  // OUT de 10 bytes com tamanho 4: a área tem 10 e os 10 vão ao aparelho.
  std::vector<uint8_t> dez{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto out = ap->Enviar(1, simusb::EpEcoOut, false, dez, 4);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Tamanho(), 10u);
  EXPECT_EQ((*out)->Esperar().n, 10);
  auto eco = ap->Enviar(1, simusb::EpEcoIn, true, {}, 64);
  ASSERT_TRUE(eco);
  auto ce = (*eco)->Esperar();
  ASSERT_EQ(ce.n, 10);
  EXPECT_TRUE(std::equal(dez.begin(), dez.end(), ce.dados.begin()));

  // Controle IN: o setup na frente, a resposta depois dele.
  std::vector<uint8_t> setup{0x80, 6, 0, 1, 0, 0, 18, 0};
  auto ctl = ap->Enviar(0, 0, true, setup, 8 + 18);
  ASSERT_TRUE(ctl);
  auto cc = (*ctl)->Esperar();
  ASSERT_EQ(cc.dados.size(), 26u);
  EXPECT_EQ(std::vector<uint8_t>(cc.dados.begin() + 8, cc.dados.end()), aparelho(0).Descritor());

  // Transferência de tamanho 0: sem área de dados.
  auto zero = ap->Enviar(1, simusb::EpEcoOut, false, {}, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->Tamanho(), 0u);
  EXPECT_EQ((*zero)->Esperar().dados.size(), 0u);

  EXPECT_EQ(ap->Pendentes(), 0u);
  long devolucoes = contador("devolucoes");
  ASSERT_TRUE(ap->Parar());
  EXPECT_EQ(contador("devolucoes"), devolucoes + 1);
  ASSERT_TRUE(ap->Parar());  // a segunda não chama a biblioteca
  EXPECT_EQ(contador("devolucoes"), devolucoes + 1);
}

TEST(UsbDk, ResultadoImediatoSemEspera) {
  configurar(R"({"aparelhos": [{"serie": "R1", "concluir_na_hora": true}]})");
  auto ap = capturar();
  ASSERT_TRUE(ap);
  // A fonte termina já na chamada: a biblioteca responde 1 e a ligação sinaliza o evento ela mesma.
  auto t = ap->Enviar(1, simusb::EpFonte, true, {}, 32);
  ASSERT_TRUE(t);
  auto c = (*t)->Esperar();
  EXPECT_EQ(c.n, 32);
  EXPECT_EQ(c.dados[5], 5);
  EXPECT_EQ(ap->Pendentes(), 0u);
  ASSERT_TRUE(ap->Parar());
}

TEST(UsbDk, ControleDoAparelhoCapturado) {
  configurar(doisAparelhos);
  auto ap = capturar();
  ASSERT_TRUE(ap);
  EXPECT_TRUE(ap->SetAltsetting(1, 1));
  EXPECT_EQ(aparelho(0).Alternativa(1), 1);
  EXPECT_EQ(ap->SetAltsetting(3, 0).error().Texto(), "UsbDk_SetAltsetting: " + textoDoSistema(EINVAL, 87));
  aparelho(0).Travar(simusb::EpFonte);
  EXPECT_TRUE(ap->ResetPipe(simusb::EpFonte));
  EXPECT_EQ(ap->ResetPipe(0x09).error().Texto(), "UsbDk_ResetPipe: " + textoDoSistema(EINVAL, 87));
  EXPECT_TRUE(ap->ResetDevice());
  EXPECT_EQ(aparelho(0).Resets(), 1);
  ASSERT_TRUE(ap->Parar());
  // Devolvido: transferências e chamadas de controle novas não passam da ligação (o handle já foi
  // fechado na biblioteca).
  long n = contador("transferencias");
  auto t = ap->Enviar(1, simusb::EpFonte, true, {}, 8);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Texto(), "aparelho sendo devolvido ao Windows");
  EXPECT_EQ(contador("transferencias"), n);
  for (auto s : {ap->ResetDevice(), ap->SetAltsetting(1, 1), ap->ResetPipe(simusb::EpFonte)})
    EXPECT_EQ(s ? "" : s.error().Texto(), "aparelho sendo devolvido ao Windows");
  EXPECT_EQ(aparelho(0).Resets(), 1);
  EXPECT_EQ(aparelho(0).Alternativa(1), 0) << "o reset voltou a alternativa; a chamada recusada não a mudou";
}

TEST(UsbDk, PararEsperaATransferenciaQueNaoTermina) {
  configurar(R"({"aparelhos": [{"serie": "E1", "transferencia_eterna": 129}]})");
  auto ap = capturar();
  ASSERT_TRUE(ap);
  auto eterna = ap->Enviar(1, simusb::EpEcoIn, true, {}, 16);
  ASSERT_TRUE(eterna);
  std::atomic<bool> colhida = false;
  usbdk::Concluida fim;
  std::jthread esperando([&] {
    fim = (*eterna)->Esperar();
    colhida = true;
  });

  long devolucoes = contador("devolucoes");
  auto inicio = steady_clock::now();
  std::jthread parando([&] { EXPECT_TRUE(ap->Parar()); });
  // Enviar durante o Parar espera ele acabar e então recusa.
  std::this_thread::sleep_for(200ms);
  auto t = ap->Enviar(1, simusb::EpFonte, true, {}, 8);
  auto depois = steady_clock::now() - inicio;
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Texto(), "aparelho sendo devolvido ao Windows");
  parando.join();
  // Cerca de 5 s de espera antes de devolver mesmo com a transferência presa.
  EXPECT_GE(depois, 4500ms);
  EXPECT_EQ(contador("devolucoes"), devolucoes + 1);
  esperando.join();
  EXPECT_TRUE(colhida);
  EXPECT_EQ(fim.status, 0xC0010000u);
  EXPECT_EQ(ap->Pendentes(), 0u);
}

TEST(UsbDk, PararCancelaOQueEstaPendente) {
  configurar(doisAparelhos);
  auto ap = capturar();
  ASSERT_TRUE(ap);
  std::vector<usbdk::TransferenciaPtr> ts;
  for (int i = 0; i < 4; i++) {
    auto t = ap->Enviar(1, simusb::EpEcoIn, true, {}, 64);
    ASSERT_TRUE(t);
    ts.push_back(*t);
  }
  std::vector<std::jthread> esperas;
  std::atomic<int> canceladas = 0;
  for (auto& t : ts)
    esperas.emplace_back([&, t] { canceladas += t->Esperar().status == 0xC0010000u; });
  ASSERT_TRUE(ap->Parar());
  esperas.clear();
  EXPECT_EQ(canceladas, 4);
  EXPECT_EQ(ap->Pendentes(), 0u);
}

TEST(UsbDk, VariasTarefasNoMesmoAparelho) {
  configurar(doisAparelhos);
  auto ap = capturar();
  ASSERT_TRUE(ap);
  std::atomic<int> certas = 0;
  std::vector<std::jthread> ts;
  for (int k = 0; k < 4; k++) {
    ts.emplace_back([&, k] {
      for (int i = 0; i < 300; i++) {
        auto t = ap->Enviar(1, simusb::EpFonte, true, {}, 64 + k);
        if (!t) return;
        auto c = (*t)->Esperar();
        certas += c.n == 64 + k && c.dados[63] == 63;
        (*t)->Cancelar();
      }
    });
  }
  ts.clear();
  EXPECT_EQ(certas, 1200);
  EXPECT_EQ(ap->Pendentes(), 0u);
  ASSERT_TRUE(ap->Parar());
}

TEST(UsbDk, Adaptador) {
  configurar(R"({"aparelhos": [{"serie": "V0", "velocidade": 0}, {"serie": "V1", "velocidade": 1},
    {"serie": "V2", "velocidade": 2}, {"serie": "V3", "velocidade": 3}, {"serie": "V4", "velocidade": 4},
    {"serie": "V9", "velocidade": 9}]})");
  auto l = sim().Listar();
  ASSERT_TRUE(l);
  std::vector<int> velocidades;
  for (auto& i : *l) {
    auto e = usbip::ExportarUsbDk("1-1", i);
    ASSERT_TRUE(e) << e.error().Texto();
    EXPECT_EQ(e->BusID, "1-1");
    EXPECT_EQ(e->Descritor.size(), 18u);
    EXPECT_EQ(e->Configuracao, aparelho(0).Configuracao());
    velocidades.push_back(e->Velocidade);
  }
  EXPECT_EQ(velocidades, (std::vector<int>{3, 1, 2, 3, 5, 3}));

  auto cap = usbdk::Iniciar((*l)[0]);
  ASSERT_TRUE(cap);
  usbip::AparelhoUsbDk ad(*cap);
  EXPECT_EQ(ad.IDWindows(), "USB\\VID_1209&PID_0001\\V0");
  // Interrupção IN e bulk OUT chegam ao aparelho com o tipo certo.
  aparelho(0).Fornecer(simusb::EpInterrupcao, {7});
  auto i = ad.Enviar(3, simusb::EpInterrupcao, true, {}, 8);
  ASSERT_TRUE(i);
  EXPECT_EQ((*i)->Esperar().n, 1);
  std::vector<uint8_t> um{1};
  auto o = ad.Enviar(2, simusb::EpEcoOut, false, um, 1);
  ASSERT_TRUE(o);
  (*o)->Esperar();
  auto vistas = aparelho(0).Vistas();
  ASSERT_EQ(vistas.size(), 2u);
  EXPECT_EQ(vistas[0].tipo, 3);
  EXPECT_EQ(vistas[1].tipo, 2);
  // Isócrono e tipos desconhecidos não chegam ao aparelho.
  for (int tipo : {1, 4}) {
    auto r = ad.Enviar(tipo, 0x85, true, {}, 8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Texto(), fmt::format("tipo de transferencia {} nao suportado", tipo));
  }
  EXPECT_EQ(aparelho(0).Recebidas(), 2u);
  ASSERT_TRUE(ad.Parar());
}
