// A camada do Windows rodando de verdade (no Wine): comandos sem janela com a saída colhida, processos
// e a espera pelo fim, a trava de instância entre processos, o relator de falhas, o dono de uma
// conexão TCP local, a linha de comando do navegador e a troca do executável em execução.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
// Depois do wincrypt.h: o OpenSSL desfaz os nomes que ele define.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "agente/clientehttp.h"
#include "agente/vhci.h"
#include "cripto/cripto.h"
#include "base/pasta_temporaria.h"
#include "base/tcp.h"
#include "janela/janela.h"
#include "plataforma/comando.h"
#include "plataforma/processo.h"
#include "plataforma/sistema.h"

using namespace kelvara;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// O programa de apoio, ao lado deste executável.
std::string caminhoFilho() {
  auto exe = plataforma::ExecutavelAtual();
  if (!exe) return "kelvara-teste-filho.exe";
  return (fs::u8path(*exe).parent_path() / "kelvara-teste-filho.exe").string();
}
const std::string kFilho = caminhoFilho();

std::string semCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Espera uma condição (o teste afirma a condição, não o tempo).
template <class F>
bool esperar(F f, std::chrono::seconds limite = 60s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (!f()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool processoVivo(int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD codigo = 0;
  bool vivo = GetExitCodeProcess(h, &codigo) && codigo == STILL_ACTIVE;
  CloseHandle(h);
  return vivo;
}

}  // namespace

// Os argumentos chegam inteiros (espaços, aspas, barras antes de aspas, vazio, acentos), a saída padrão
// e a de erro vêm juntas, o status volta, e o processo nasce com a janela escondida.
TEST(ComandoWindows, ArgumentosSaidaStatusEJanelaEscondida) {
  std::vector<std::string> args{"eco", "simples", "com espaço", "aspas \"dentro\"", "barra\\no fim\\", "", "ação"};
  auto r = plataforma::ExecutarComando(kFilho, args);
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_EQ(r->status, 7);
  EXPECT_EQ(semCR(r->saida),
            "[simples]\n[com espaço]\n[aspas \"dentro\"]\n[barra\\no fim\\]\n[]\n[ação]\nsaida de erro\n"
            "janela 1 0\n");

  auto falta = plataforma::ExecutarComando(kFilho + ".nao-existe.exe", {"eco"});
  ASSERT_FALSE(falta);
  EXPECT_NE(falta.error().Texto().find("nao-existe"), std::string::npos);
}

// Com prazo, um comando que não volta é terminado e vem marcado; um que volta antes, não.
TEST(ComandoWindows, PrazoTerminaOQueNaoVolta) {
  auto r = plataforma::ExecutarComando(kFilho, {"dormir", "30000"}, 500ms);
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_TRUE(r->esgotado);
  EXPECT_EQ(r->status, -1);
  r = plataforma::ExecutarComando(kFilho, {"eco", "x"}, 30000ms);
  ASSERT_TRUE(r) << r.error().Texto();
  EXPECT_FALSE(r->esgotado);
  EXPECT_EQ(r->status, 7);
  EXPECT_NE(semCR(r->saida).find("[x]\n"), std::string::npos);
}

// Iniciar não espera; a espera pelo fim volta quando o processo acabou (e na hora para um id que não existe).
TEST(ProcessoWindows, IniciaSemEsperarEEsperaOFim) {
  auto pid = plataforma::IniciarProcesso(kFilho, {"dormir", "1500"});
  ASSERT_TRUE(pid) << pid.error().Texto();
  EXPECT_NE(*pid, plataforma::IdDoProcesso());
  EXPECT_TRUE(processoVivo(*pid)) << "IniciarProcesso não espera o fim";
  plataforma::EsperarFimDoProcesso(*pid, 60000ms);
  EXPECT_FALSE(processoVivo(*pid));
  plataforma::EsperarFimDoProcesso(0, 60000ms);
  plataforma::EsperarFimDoProcesso(0x7FFFFFF0, 60000ms);

  auto exe = plataforma::ExecutavelAtual();
  ASSERT_TRUE(exe) << exe.error().Texto();
  EXPECT_TRUE(exe->ends_with("testes_windows.exe")) << *exe;
  EXPECT_TRUE(fs::exists(fs::u8path(*exe)));
}

// Uma execução por id e pasta do usuário, entre processos: a segunda abertura avisa a primeira (que traz
// a janela) e sai; outro id ou outra pasta não conflitam; solta a trava, a próxima abre.
TEST(InstanciaWindows, UmaPorIdEPastaEntreProcessos) {
  std::string id = "kelvara-teste-" + std::to_string(plataforma::IdDoProcesso());
  bool outra = true;
  auto minha = janela::TomarInstancia(id, "C:\\pasta-a", outra);
  ASSERT_TRUE(minha) << minha.error().Texto();
  ASSERT_TRUE(*minha);
  EXPECT_FALSE(outra);
  std::atomic<int> trazidas{0};
  (*minha)->AoTrazer([&] { trazidas++; });

  struct Caso {
    std::string id, escopo, esperado;
  };
  for (const Caso& c : std::vector<Caso>{{id, "C:\\pasta-a", "outra"},
                                         {id, "C:\\pasta-b", "primeira"},
                                         {id + "-x", "C:\\pasta-a", "primeira"}}) {
    auto r = plataforma::ExecutarComando(kFilho, {"instancia", c.id, c.escopo});
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_EQ(semCR(r->saida), c.esperado + "\n") << c.id << " " << c.escopo;
  }
  EXPECT_TRUE(esperar([&] { return trazidas.load() == 1; })) << "a primeira não foi avisada";

  minha->reset();
  auto r = plataforma::ExecutarComando(kFilho, {"instancia", id, "C:\\pasta-a"});
  ASSERT_TRUE(r);
  EXPECT_EQ(semCR(r->saida), "primeira\n");
  EXPECT_EQ(trazidas.load(), 1);
}

// O relator grava no arquivo de falha a exceção do sistema ou a exceção C++ não tratada, com a pilha,
// e o processo termina com o código da falha.
TEST(RelatorWindows, FalhaVaiAoArquivoComAPilha) {
  base::PastaTemporaria t;
  struct Caso {
    std::string como;
    int status;
    std::string texto;
  };
  for (const Caso& c : std::vector<Caso>{
           {"acesso", static_cast<int>(0xC0000005), "erro fatal: excecao 0xc0000005 no endereco "},
           {"terminar", 3, "erro fatal: std::terminate: excecao nao tratada: defeito de teste\n"}}) {
    std::string arquivo = (t.p / ("falha-" + c.como + ".txt")).string();
    auto r = plataforma::ExecutarComando(kFilho, {"falhar", c.como, arquivo});
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_EQ(r->status, c.status) << c.como << ": " << r->saida;
    std::string gravado = semCR(ler(arquivo));
    EXPECT_NE(gravado.find(c.texto), std::string::npos) << c.como << ":\n" << gravado;
    EXPECT_NE(gravado.find("pilha da tarefa que falhou:\n  "), std::string::npos) << gravado;
    // Cada endereço com o módulo onde cai: o do próprio programa aparece pelo nome do executável.
    EXPECT_NE(gravado.find("(kelvara-teste-filho.exe+0x"), std::string::npos) << gravado;
    // A saída de erro leva o mesmo texto.
    EXPECT_NE(semCR(r->saida).find(c.texto), std::string::npos) << r->saida;
  }
}

// Cada tipo de falha, no programa com outra tarefa rodando, deixa o arquivo de falha com a mensagem e
// as pilhas (a da que falhou e a das outras), e o início seguinte no mesmo modo a relata.
TEST(RelatorWindows, CadaTipoDeFalhaChegaAoProximoInicio) {
  struct Caso {
    const char* como;
    const char* texto;
  } casos[] = {
      {"acesso", "erro fatal: excecao 0xc0000005"},
      {"terminar", "erro fatal: std::terminate: excecao nao tratada: defeito de teste"},
      {"abortar", "erro fatal: abort"},
      {"parametro", "erro fatal: parametro invalido numa funcao do runtime C"},
      {"pura", "erro fatal: std::terminate"},
  };
  for (const auto& c : casos) {
    std::string modo = std::string("teste-") + c.como;
    auto r = plataforma::ExecutarComando(kFilho, {"quebrar", c.como, modo});
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_NE(r->status, 0) << c.como << ": " << r->saida;
    auto proximo = plataforma::ExecutarComando(kFilho, {"relatorio", modo});
    ASSERT_TRUE(proximo) << proximo.error().Texto();
    std::string rel = semCR(proximo->saida);
    EXPECT_TRUE(rel.starts_with("o programa quebrou; erro:\n\n")) << c.como << ":\n" << rel;
    EXPECT_NE(rel.find(c.texto), std::string::npos) << c.como << ":\n" << rel;
    EXPECT_NE(rel.find("pilha da tarefa que falhou:\n  "), std::string::npos) << c.como << ":\n" << rel;
    EXPECT_NE(rel.find("pilha da tarefa "), rel.rfind("pilha da tarefa ")) << "só uma pilha: " << c.como << ":\n" << rel;
  }
}

namespace {

// Servidor HTTPS mínimo em 127.0.0.1 com o certificado dado: responde "ok" a cada pedido.
class ServidorTLS {
 public:
  explicit ServidorTLS(const cripto::Certificado& c) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* b = BIO_new_mem_buf(c.pem.data(), static_cast<int>(c.pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(c.chavePem.data(), static_cast<int>(c.chavePem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    ouvinte_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ouvinte_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ouvinte_, 4);
    int n = sizeof a;
    getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&a), &n);
    porta = ntohs(a.sin_port);
    tarefa_ = std::thread([this] {
      for (;;) {
        SOCKET c = accept(ouvinte_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        SSL* s = SSL_new(ctx_);
        SSL_set_fd(s, static_cast<int>(c));
        if (SSL_accept(s) == 1) {
          char buf[4096];
          SSL_read(s, buf, sizeof buf);
          const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          SSL_write(s, resp, sizeof resp - 1);
          SSL_shutdown(s);
        }
        SSL_free(s);
        closesocket(c);
      }
    });
  }
  ~ServidorTLS() {
    closesocket(ouvinte_);
    tarefa_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t porta = 0;

 private:
  SSL_CTX* ctx_ = nullptr;
  SOCKET ouvinte_ = INVALID_SOCKET;
  std::thread tarefa_;
};

}  // namespace

// Sem certificado fixado, a verificação comum: vale o servidor cuja autoridade está nas raízes do
// Windows, e não vale o de uma autoridade fora delas.
TEST(ClienteWindows, SemFixacaoConfiaNasRaizesDoSistema) {
  WSADATA w;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &w), 0);
  // Nome novo a cada execução: uma autoridade de mesmo nome que sobrou na loja (de uma execução
  // interrompida) seria escolhida no lugar desta.
  std::string nome = "AC de teste do Kelvara " + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(GetTickCount64());
  auto ac = cripto::GerarCertificado({.nome = nome, .autoridade = true});
  auto estranha = cripto::GerarCertificado({.nome = "AC estranha", .autoridade = true});
  ASSERT_TRUE(ac && estranha);
  auto bom = cripto::GerarCertificado({.nome = "servidor", .nomes = {"127.0.0.1"}, .emissor = &*ac});
  auto ruim = cripto::GerarCertificado({.nome = "servidor", .nomes = {"127.0.0.1"}, .emissor = &*estranha});
  ASSERT_TRUE(bom && ruim);
  // A autoridade entra nas raízes do usuário (gravadas ao fechar a loja) e sai no fim.
  {
    HCERTSTORE raizes = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_TRUE(raizes);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(raizes, X509_ASN_ENCODING, ac->der.data(),
                                                 static_cast<DWORD>(ac->der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
    CertCloseStore(raizes, 0);
  }
  struct Tirar {
    const std::vector<uint8_t>& der;
    ~Tirar() {
      PCCERT_CONTEXT modelo = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
      HCERTSTORE raizes = CertOpenSystemStoreW(0, L"ROOT");
      if (PCCERT_CONTEXT achado = CertFindCertificateInStore(raizes, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, modelo,
                                                             nullptr))
        CertDeleteCertificateFromStore(achado);
      CertFreeCertificateContext(modelo);
      CertCloseStore(raizes, 0);
    }
  } tirar{ac->der};
  {
    ServidorTLS s(*bom);
    auto r = agente::Cliente(15s, "").Get("https://127.0.0.1:" + std::to_string(s.porta) + "/");
    ASSERT_TRUE(r) << r.error().Texto();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->corpo, "ok");
  }
  {
    ServidorTLS s(*ruim);
    EXPECT_FALSE(agente::Cliente(15s, "").Get("https://127.0.0.1:" + std::to_string(s.porta) + "/"));
  }
}

// O nome padrão do PC é o nome de host, como o usuário o conhece (não o NetBIOS, em maiúsculas e cortado).
TEST(SistemaWindows, NomeDoComputadorEONomeDeHost) {
  WSADATA w;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &w), 0);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  EXPECT_EQ(plataforma::NomeDoComputador(), std::string(host));
}

// O dono de uma conexão local pela tabela TCP do sistema: a conexão que o próprio teste abre (e usa nos
// dois sentidos) é deste processo, que não é o processo de sistema (pid 4) que o controlador aceita.
TEST(DonoDaConexaoWindows, ConexaoAbertaPeloTesteEDesteProcesso) {
  auto ouvinte = base::OuvinteTCP::Escutar("127.0.0.1", 0);
  ASSERT_TRUE(ouvinte) << ouvinte.error().Texto();
  auto cliente = base::DiscarTCP("127.0.0.1", (*ouvinte)->Porta());
  ASSERT_TRUE(cliente) << cliente.error().Texto();
  auto aceita = (*ouvinte)->Aceitar();
  ASSERT_TRUE(aceita) << aceita.error().Texto();
  // Usada nos dois sentidos, como o controlador virtual faz antes da conferência.
  uint8_t b = 0x5a, lido = 0;
  ASSERT_TRUE((*cliente)->Write(std::span<const uint8_t>(&b, 1)));
  ASSERT_TRUE((*aceita)->Read(std::span<uint8_t>(&lido, 1)));
  ASSERT_TRUE((*aceita)->Write(std::span<const uint8_t>(&b, 1)));
  ASSERT_TRUE((*cliente)->Read(std::span<uint8_t>(&lido, 1)));
  EXPECT_EQ(lido, 0x5a);

  auto ctl = agente::ControladorUsbipWin2("C:\\nao-existe\\usbip.exe", true);
  auto pid = ctl->pidDaConexao(**aceita);
  ASSERT_TRUE(pid) << pid.error().Texto();
  EXPECT_EQ(*pid, plataforma::IdDoProcesso());
  EXPECT_FALSE(ctl->DonoAceito(*pid));
  EXPECT_TRUE(ctl->DonoAceito(4));

  // Portas que nenhuma conexão tem.
  auto nenhuma = plataforma::DonoDaConexaoTCP((*ouvinte)->Porta(), (*ouvinte)->Porta());
  ASSERT_FALSE(nenhuma);
  EXPECT_EQ(nenhuma.error().Texto(), "conexao nao encontrada na tabela TCP");
  (*cliente)->Close();
  (*aceita)->Close();
  (*ouvinte)->Close();
}

// O navegador recebe um só argumento --app com o endereço do arquivo, mesmo com espaço e acento no
// nome do usuário, e o tamanho da janela.
TEST(NavegadorWindows, LinhaDeComandoDoEdge) {
  struct Caso {
    std::string caminho, endereco;
  };
  for (const Caso& c : std::vector<Caso>{
           {"C:\\Users\\ana\\AppData\\Roaming\\Kelvara\\abrir-cliente.html",
            "file:///C:/Users/ana/AppData/Roaming/Kelvara/abrir-cliente.html"},
           {"C:\\Users\\João Silva\\AppData\\Roaming\\Kelvara\\abrir-tecnico.html",
            "file:///C:/Users/Jo%C3%A3o%20Silva/AppData/Roaming/Kelvara/abrir-tecnico.html"},
           {"C:\\Users\\a\"b#c%d\\abrir-cliente.html", "file:///C:/Users/a%22b%23c%25d/abrir-cliente.html"}}) {
    EXPECT_EQ(janela::EnderecoDeArquivo(c.caminho), c.endereco);
    std::string params = janela::ParametrosDoNavegador(janela::EnderecoDeArquivo(c.caminho), 480, 620);
    // Como o Edge separa a linha: o nome do programa e depois os parâmetros.
    std::wstring linha = L"msedge.exe " + fs::u8path(params).wstring();
    int n = 0;
    wchar_t** w = CommandLineToArgvW(linha.c_str(), &n);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(n, 3) << params;
    EXPECT_EQ(std::wstring(w[1]), fs::u8path("--app=" + c.endereco).wstring());
    EXPECT_EQ(std::wstring(w[2]), L"--window-size=480,620");
    LocalFree(w);
  }
}

// A troca do executável que está rodando: ele passa a .antigo, o .novo toma o lugar e é aberto; o novo
// espera o anterior sair e apaga o .antigo.
TEST(AtualizacaoWindows, TrocaOExecutavelEmExecucao) {
  base::PastaTemporaria t;
  fs::path exe = t.p / "kelvara.exe";
  fs::copy_file(kFilho, exe);
  fs::copy_file(kFilho, t.p / "kelvara.exe.novo");
  // O novo se distingue pelos bytes do fim (o Windows ignora o que vem depois da imagem).
  std::ofstream(t.p / "kelvara.exe.novo", std::ios::binary | std::ios::app) << "versao-nova";

  auto r = plataforma::ExecutarComando(exe.string(), {"trocar"});
  ASSERT_TRUE(r) << r.error().Texto();
  ASSERT_EQ(r->status, 0) << r->saida;
  EXPECT_TRUE(esperar([&] { return fs::exists(t.p / "kelvara.exe.pronto"); })) << "o novo não terminou";
  EXPECT_EQ(ler(t.p / "kelvara.exe.pronto"), "limpo");
  EXPECT_FALSE(fs::exists(t.p / "kelvara.exe.antigo"));
  EXPECT_FALSE(fs::exists(t.p / "kelvara.exe.novo"));
  EXPECT_TRUE(ler(exe).ends_with("versao-nova"));
}

// O controlador do usbip-win2 rodando a ferramenta de verdade (o programa de apoio com o nome usbip.exe):
// a linha de comando do attach, a nova tentativa sem --serial, o driver não carregado e o detach.
TEST(UsbipWin2Windows, LinhasDeComandoComAFerramenta) {
  base::PastaTemporaria t;
  fs::path usbip = t.p / "usbip.exe";
  fs::copy_file(kFilho, usbip);
  std::string registro = (t.p / "chamadas.txt").string();
  SetEnvironmentVariableA("KELVARA_FILHO_REGISTRO", registro.c_str());
  struct Caso {
    std::string modo, dispositivo;
    int porta;  // 0: falha
    std::string erro, chamadas;
  };
  for (const Caso& c : std::vector<Caso>{
           {"ok", "USB\\VID_0781&PID_5567\\ABC123", 3, "",
            "-t 40001 attach -r 127.0.0.1 -b 1-1 --once --serial ABC123\n"},
           {"ok", "USB\\VID_0781&PID_5567\\5&2C3D4E5F&0&3", 3, "", "-t 40001 attach -r 127.0.0.1 -b 1-1 --once\n"},
           {"sem_serial", "USB\\VID_0781&PID_5567\\ABC123", 3, "",
            "-t 40001 attach -r 127.0.0.1 -b 1-1 --once --serial ABC123\n-t 40001 attach -r 127.0.0.1 -b 1-1 --once\n"},
           {"sem_vhci", "USB\\VID_0781&PID_5567\\ABC123", 0,
            "o driver do técnico (usbip-win2) não está carregado neste PC: rode o instalador do técnico e reinicie o "
            "computador",
            "-t 40001 attach -r 127.0.0.1 -b 1-1 --once --serial ABC123\n"}}) {
    fs::remove(registro);
    SetEnvironmentVariableA("KELVARA_FILHO_USBIP", c.modo.c_str());
    auto ctl = agente::ControladorUsbipWin2(usbip.string(), true);
    EXPECT_EQ(ctl->Caminho(), usbip.string());
    auto r = ctl->Plugar(40001, c.dispositivo);
    if (c.porta) {
      ASSERT_TRUE(r) << c.modo << ": " << r.error().Texto();
      EXPECT_EQ(*r, c.porta);
    } else {
      ASSERT_FALSE(r) << c.modo;
      EXPECT_EQ(r.error().Texto(), c.erro);
    }
    EXPECT_EQ(semCR(ler(registro)), c.chamadas) << c.modo << " " << c.dispositivo;
  }
  fs::remove(registro);
  agente::ControladorUsbipWin2(usbip.string(), true)->Desplugar(3);
  EXPECT_EQ(semCR(ler(registro)), "detach -p 3\n");
  EXPECT_EQ(agente::ControladorUsbipWin2((t.p / "nao-existe.exe").string(), true)->Caminho(), "");
  SetEnvironmentVariableA("KELVARA_FILHO_USBIP", nullptr);
  SetEnvironmentVariableA("KELVARA_FILHO_REGISTRO", nullptr);
}
