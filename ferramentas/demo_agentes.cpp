// kelvara-demo-agentes: um técnico e um cliente (com dispositivos USB de uma árvore sysfs falsa)
// falando com um kelvara-servidor de verdade; mostra o que cada um vê. Com --sessao, o técnico
// usa o aparelho simulado do cliente pelo caminho inteiro: capturado pela biblioteca simulada do
// UsbDk (KELVARA_USBDK), plugado pelo controlador virtual simulado (KELVARA_USBIP), com um cliente
// USB/IP lendo o descritor e ecoando dados enquanto um túnel cai no meio.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fstream>
#include <random>
#include <regex>

#include "agente/agente.h"
#include "agente/vhci.h"
#include "agente/sessoes.h"
#include "base/log.h"
#include "base/tcp.h"
#include "clienteusbip/cliente.h"
#include "usbenum/sysfs_falso.h"
#include "usbenum/usbenum.h"

using namespace kelvara;
using namespace std::chrono_literals;

namespace {

// One running agent with its configuration and thread. The thread captures this, so a Lado has to
// stay at the same address while it lives.
struct Lado {
  std::shared_ptr<agente::Config> cfg;
  std::unique_ptr<agente::Agente> ag;
  std::stop_source parar;
  std::jthread tarefa;

  Lado(const std::string& pasta, const char* papel, const std::string& nome, const std::string& servidor,
       const std::string& fixado, const std::string& raizSys, bool sessoes) {
    // Each role has its own file in the folder. The fields set below override what was loaded; the
    // technician starts with no server address and gives it to Entrar later. A load failure throws
    // and ends in main's catch.
    auto c = agente::CarregarConfig(pasta + "/" + papel + ".json");
    if (!c) throw std::runtime_error(c.error().Texto());
    cfg = *c;
    cfg->Papel = papel;
    cfg->Modo = "app";
    cfg->Servidor = servidor;
    cfg->Nome = nome;
    agente::OpcoesAgente o;
    o.fixado = fixado;
    // Without a sysfs root this side lists no devices, as the technician does; with one, the list
    // comes from the fake tree.
    if (raizSys.empty()) o.listar = [] { return base::Resultado<std::vector<protocolo::Dispositivo>>({}); };
    else o.listar = [raizSys] { return usbenum::ListarEm(raizSys); };
    std::unique_ptr<agente::SessoesUSB> usb;
    if (sessoes) usb = std::make_unique<agente::Sessoes>();
    else usb = std::make_unique<agente::SemSessoesUSB>();
    ag = std::make_unique<agente::Agente>(cfg, std::move(usb), o);
    // Started last, because the thread uses ag at once.
    tarefa = std::jthread([this] { ag->Executar(parar.get_token()); });
  }
  // Executar watches the token from parar, not the jthread's own, so joining without the
  // request_stop above it would wait for a stop nobody asked for. The join comes before ag is
  // destroyed, since the thread still uses it.
  ~Lado() {
    ag->PararTudo();
    parar.request_stop();
    tarefa.join();
  }
};

// Polls up to 1500 times with 10 ms between tries, about 15 s plus the time spent in f. Running
// out of time gives false, and some callers carry on regardless.
template <class F>
bool esperar(F f) {
  for (int i = 0; i < 1500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

constexpr const char* kSimulado = "USB\\VID_1209&PID_0001\\KLV0001";

// Porta do aparelho que o controlador virtual simulado abriu para clientes USB/IP.
int portaDoAparelho() {
  // 0 means no device is plugged: with no file, linha stays empty and the pattern doesn't match.
  // sessao uses that both to wait for the plug and to wait for the unplug. A line with
  // "aparelho=40123" gives 40123.
  const char* d = std::getenv("KELVARA_VHCI_SIM_DIR");
  std::ifstream f(std::string(d ? d : "") + "/porta-1");
  std::string linha;
  std::getline(f, linha);
  std::smatch m;
  return std::regex_search(linha, m, std::regex("aparelho=(\\d+)")) ? std::stoi(m[1]) : 0;
}

// O técnico usa o aparelho do cliente: descritor, eco com um túnel caindo no meio, latência, fim.
int sessao(Lado& tec, Lado& cli) {
  std::printf("\n== técnico conecta o aparelho simulado do cliente; os túneis caem sozinhos (KELVARA_TESTE_QUEDA)\n");
  tec.ag->Conectar(cli.cfg->ID, kSimulado);
  if (!esperar([] { return portaDoAparelho() > 0; })) {
    std::fprintf(stderr, "o aparelho não foi plugado: %s\n", tec.ag->Estado().Aviso.c_str());
    return 1;
  }
  auto c = base::DiscarTCP("127.0.0.1", static_cast<uint16_t>(portaDoAparelho()));
  if (!c) return 1;
  clienteusbip::Cliente u(*c);
  auto d = u.Importar("1-1");
  if (!d) {
    std::fprintf(stderr, "importar: %s\n", d.error().Texto().c_str());
    return 1;
  }
  // One request at a time, so the next reply read is the one to this request. The 60 s deadline
  // leaves time for a fallen tunnel to come back.
  auto pedir = [&](const clienteusbip::Pedido& p) {
    (void)u.Submeter(p);
    return u.Receber(base::Relogio::now() + 60s);
  };
  // GET_DESCRIPTOR for the device descriptor, which is 18 bytes long. VID and PID sit
  // little-endian at 8 to 11, so the high byte is printed first: 09 12 appears as 1209.
  auto desc = pedir({.ep = 0, .in = true, .tamanho = 18, .setup = clienteusbip::PacoteSetup(0x80, 6, 0x0100, 0, 18)});
  if (!desc || desc->dados.size() != 18) return 1;
  std::printf("descritor lido pelo caminho inteiro: VID %02x%02x PID %02x%02x\n", desc->dados[9], desc->dados[8],
              desc->dados[11], desc->dados[10]);

  std::printf("== eco de 16 MiB com as quedas acontecendo no meio\n");
  // A fixed seed gives the same bytes on every run, and varied contents expose a lost, repeated or
  // swapped block.
  std::mt19937 g(7);
  auto inicio = std::chrono::steady_clock::now();
  size_t certos = 0;
  // 256 blocks of 64 KiB make 16 MiB. Each block is written to endpoint 1 and read back before the
  // next one goes out, and it counts only if both replies arrive and the bytes match.
  for (int i = 0; i < 256; i++) {
    std::vector<uint8_t> bloco(64 * 1024);
    for (auto& b : bloco) b = static_cast<uint8_t>(g());
    if (i == 64) std::this_thread::sleep_for(3s);  // garante ao menos uma queda no meio
    auto o = pedir({.ep = 1, .in = false, .dados = bloco});
    auto r = pedir({.ep = 1, .in = true, .tamanho = 64 * 1024});
    if (o && r && r->dados == bloco) certos++;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  std::printf("%zu de 256 blocos voltaram iguais em %.1f s\n", certos, s);

  // Latencias is indexed by client ID and device ID joined with "|". The wait gives both sides
  // time to measure; a side that still has no value prints -1.
  std::string chave = cli.cfg->ID + "|" + kSimulado;
  esperar([&] { return tec.ag->Estado().Latencias.contains(chave) && cli.ag->Estado().Latencias.contains(chave); });
  auto lt = tec.ag->Estado().Latencias, lc = cli.ag->Estado().Latencias;
  std::printf("latência vista pelo técnico: %lld ms; pelo cliente: %lld ms\n",
              static_cast<long long>(lt.contains(chave) ? lt[chave] : -1),
              static_cast<long long>(lc.contains(chave) ? lc[chave] : -1));

  std::printf("\n== técnico desconecta: o aparelho volta ao cliente e o registro vai ao servidor\n");
  tec.ag->Desconectar(cli.cfg->ID, kSimulado);
  // The port disappearing shows the unplug. The record's arrival at the server can't be observed
  // from here, hence the fixed pause.
  esperar([] { return portaDoAparelho() == 0; });
  std::this_thread::sleep_for(2s);
  return certos == 256 ? 0 : 1;
}


void mostrar(const char* quem, agente::Agente& ag) {
  auto e = ag.Estado();
  std::printf("\n[%s] conectado=%s erro=%s\n", quem, e.Conectado ? "sim" : "não", e.Erro.c_str());
  for (const auto& n : e.Nos) {
    std::printf("  PC %s (%s, %s)\n", n.Nome.c_str(), n.Papel.c_str(), n.Online ? "online" : "offline");
    for (const auto& d : n.Dispositivos)
      std::printf("    - %-32s %-10s %s%s\n", d.Nome.c_str(), d.Classe.c_str(), d.Descricao.c_str(),
                  d.Bloqueado ? "  [bloqueado]" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string servidor, fixado, chave;
  bool comSessao = false;
  for (int i = 1; i < argc; i++) {
    // --sessao is tested first because it takes no value. An option left without its value at the
    // end stops the loop, and a missing server or key then leads to the usage text.
    std::string a = argv[i];
    if (a == "--sessao") comSessao = true;
    else if (i + 1 >= argc) break;
    else if (a == "--servidor") servidor = argv[++i];
    else if (a == "--fixado") fixado = argv[++i];
    else if (a == "--chave-cadastro") chave = argv[++i];
  }
  if (servidor.empty() || chave.empty()) {
    std::fprintf(stderr,
                 "uso: kelvara-demo-agentes --servidor wss://host:porta/ws --fixado HEX --chave-cadastro K [--sessao]\n");
    return 2;
  }
  // O controlador virtual simulado da demo (a ferramenta com a linha de comando do usbip-win2).
  if (const char* t = std::getenv("KELVARA_USBIP"); t && *t) agente::UsarFerramentaUsbip(t);
  // Declared outside the try block so that the tree outlives the client, whose listing function
  // reads from it.
  usbenum::SysfsFalso sysfs;
  if (auto s = usbenum::MontarTecladoCompostoHubArmazenamento(sysfs); !s) {
    std::fprintf(stderr, "sysfs falso: %s\n", s.error().Texto().c_str());
    return 1;
  }
  // These identifiers have to match kSimulado, the name under which sessao asks for the device.
  if (comSessao)
    (void)sysfs.Acrescentar({.caminho = "1-5", .vid = "1209", .pid = "0001", .produto = "Aparelho simulado",
                             .fabricante = "Kelvara", .serie = "KLV0001", .interfaces = {{0xFF, 0, 0, "x"}}});
  std::string pasta = sysfs.Raiz() + "-config";
  std::filesystem::create_directories(pasta);
  try {
    // The technician comes first because the client needs the attendance code from this account.
    // Conta is read only after the state reports a connection.
    Lado tec(pasta, "tecnico", "Notebook do técnico", "", fixado, "", comSessao);
    std::printf("== técnico cria a conta (com a chave de cadastro) e entra\n");
    if (auto s = tec.ag->Entrar(servidor, "tecnico@exemplo.com", "senha-da-demo-123", chave); !s) {
      std::fprintf(stderr, "entrar: %s\n", s.error().Texto().c_str());
      return 1;
    }
    if (!esperar([&] { return tec.ag->Estado().Conectado; })) return 1;
    std::string codigo = tec.ag->Estado().Conta->CodigoCliente;
    std::printf("código de atendimento da conta: %s\n", codigo.c_str());

    Lado cli(pasta, "cliente", "PC da loja", servidor, fixado, sysfs.Raiz(), comSessao);
    std::printf("== cliente digita o código em minúsculas, com espaços\n");
    // Spaces and lower case are put in on purpose, to show that the code is accepted as a person
    // might type it. The unsigned char cast is required because tolower is undefined for negative
    // values.
    std::string digitado = "  " + codigo + " ";
    for (auto& ch : digitado) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    cli.ag->DefinirCodigo(digitado);
    if (!esperar([&] {
          for (const auto& n : tec.ag->Estado().Nos)
            if (n.ID == cli.cfg->ID && n.Online && !n.Dispositivos.empty()) return true;
          return false;
        }))
      return 1;
    mostrar("cliente", *cli.ag);
    mostrar("técnico", *tec.ag);

    std::printf("\n== cliente libera o teclado (bloqueado por padrão): o técnico passa a vê-lo\n");
    // false lifts the block. The result of the wait is ignored, so after a timeout the listing
    // simply shows what the technician sees at that moment.
    cli.ag->Bloquear(std::string(usbenum::exemplo::IdTeclado), false);
    esperar([&] {
      for (const auto& n : tec.ag->Estado().Nos)
        if (n.ID == cli.cfg->ID)
          for (const auto& d : n.Dispositivos)
            if (d.ID == usbenum::exemplo::IdTeclado) return true;
      return false;
    });
    mostrar("técnico", *tec.ag);
    if (comSessao && sessao(tec, cli) != 0) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // Both sides were destroyed when the try block ended, so no agent is still using the folder.
  std::filesystem::remove_all(pasta);
  return 0;
}
