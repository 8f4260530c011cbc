// Programa de apoio dos testes da camada do Windows: cada modo faz uma coisa que o teste confere de
// fora (saída e janela de um comando, trava de instância, relator de falhas, troca do executável).
#include <windows.h>
#include <shellapi.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/falhas.h"
#include "atualizacao/atualizacao.h"
#include "janela/janela.h"
#include "plataforma/processo.h"
#include "plataforma/relator_falhas.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

// Os argumentos como o Windows os separa (CommandLineToArgvW), em UTF-8, um por linha entre colchetes.
int eco() {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 2; w && i < n; i++) {
    int t = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string x(static_cast<size_t>(t > 0 ? t - 1 : 0), '\0');
    if (t > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, x.data(), t, nullptr, nullptr);
    std::printf("[%s]\n", x.c_str());
    std::fflush(stdout);
  }
  if (w) LocalFree(w);
  std::fprintf(stderr, "saida de erro\n");
  std::fflush(stderr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  std::printf("janela %d %d\n", (si.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0, static_cast<int>(si.wShowWindow));
  std::fflush(stdout);
  return 7;
}

int instancia(const std::string& id, const std::string& escopo) {
  bool outra = false;
  auto r = janela::TomarInstancia(id, escopo, outra);
  if (!r) {
    std::printf("erro %s\n", r.error().Texto().c_str());
    return 1;
  }
  std::printf(outra ? "outra\n" : "primeira\n");
  return 0;
}

// A falha pedida, com o relator já instalado.
int quebrar(const std::string& como) {
  if (como == "acesso") {
    // Endereço lido de uma variável volátil: o compilador não troca o acesso por uma armadilha.
    volatile uintptr_t endereco = 0;
    *reinterpret_cast<volatile int*>(endereco) = 1;
  } else if (como == "terminar") {
    throw std::runtime_error("defeito de teste");
  } else if (como == "abortar") {
    std::abort();
  } else if (como == "parametro") {
    // O que o runtime C faz ao ver um parâmetro inválido: chama o tratador registrado (a msvcrt do
    // Wine não deixa trocar o dela, então o teste chama o do runtime ligado ao programa).
    if (auto f = _get_invalid_parameter_handler()) f(L"destino != NULL", L"memcpy_s", L"", 0, 0);
  } else if (como == "pura") {
    // Onde uma chamada virtual pura do programa cai (o g++ chama isto pela tabela virtual).
    abi::__cxa_pure_virtual();
  }
  return 91;
}

// O relator instalado e a falha pedida; sem a caixa de erro do sistema (nem o depurador do Wine).
int falhar(const std::string& como, const std::string& arquivo) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (auto s = plataforma::InstalarRelatorDeFalhas(arquivo); !s) return 90;
  return quebrar(como);
}

// Como o programa: o registro e o arquivo de falha do modo, uma tarefa a mais rodando e a falha pedida.
int quebrarNoModo(const std::string& como, const std::string& modo) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  (void)app::prepararRegistroDeFalhas(modo);
  std::thread outra([] { Sleep(INFINITE); });
  outra.detach();
  Sleep(100);
  return quebrar(como);
}

// O início seguinte no mesmo modo: o relatório da execução anterior.
int relatorio(const std::string& modo) {
  std::printf("%s", app::prepararRegistroDeFalhas(modo).c_str());
  return 0;
}

// Troca o próprio executável, que está rodando, pelo .novo ao lado e abre o novo, como a atualização.
int trocar() {
  auto exe = plataforma::ExecutavelAtual();
  if (!exe) return 80;
  if (auto s = atualizacao::Trocar(*exe, *exe + ".novo"); !s) {
    std::printf("%s\n", s.error().Texto().c_str());
    return 81;
  }
  auto pid = plataforma::IniciarProcesso(*exe, {"reaberto", "--apos-atualizar", std::to_string(plataforma::IdDoProcesso())});
  if (!pid) return 82;
  std::printf("reaberto %lld\n", static_cast<long long>(*pid));
  // Fica um pouco vivo: o novo tem de esperar este sair antes de apagar o antigo.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  return 0;
}

// O programa novo: espera o anterior, limpa o .antigo e marca que terminou.
int reaberto(const std::vector<std::string>& args) {
  app::esperarVersaoAnterior(args);
  auto exe = plataforma::ExecutavelAtual();
  if (!exe) return 70;
  for (int i = 0; i < 600 && fs::exists(*exe + ".antigo"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ofstream(*exe + ".pronto") << (fs::exists(*exe + ".antigo") ? "antigo ficou" : "limpo");
  return 0;
}

// Copiado com o nome usbip.exe: a linha de comando do usbip-win2. Anota cada chamada no arquivo de
// KELVARA_FILHO_REGISTRO e responde conforme KELVARA_FILHO_USBIP (ok, sem_vhci ou sem_serial).
int usbip(const std::vector<std::string>& a) {
  std::string linha;
  for (const auto& x : a) linha += (linha.empty() ? "" : " ") + x;
  if (const char* r = std::getenv("KELVARA_FILHO_REGISTRO")) std::ofstream(r, std::ios::app) << linha << "\n";
  const char* m = std::getenv("KELVARA_FILHO_USBIP");
  std::string modo = m ? m : "ok";
  bool serial = linha.find("--serial") != std::string::npos;
  if (!a.empty() && a[0] == "detach") {
    std::printf("port %s is succesfully detached\n", a.size() > 2 ? a[2].c_str() : "?");
    return 0;
  }
  if (modo == "sem_vhci") {
    std::printf("usbip: error: VHCI device not found, is the driver installed?\n");
    return 3;
  }
  if (modo == "sem_serial" && serial) {
    std::fprintf(stderr, "usbip: error: unrecognized option '--serial'\n");
    return 1;
  }
  std::printf("succesfully attached to port 3\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (fs::path(argv[0]).filename().string() == "usbip.exe") return usbip(a);
  if (a.empty()) return 2;
  std::string modo = a[0];
  std::vector<std::string> resto(a.begin() + 1, a.end());
  if (modo == "eco") return eco();
  if (modo == "dormir" && resto.size() == 1) {
    Sleep(static_cast<DWORD>(std::stoul(resto[0])));
    return 5;
  }
  if (modo == "instancia" && resto.size() == 2) return instancia(resto[0], resto[1]);
  if (modo == "falhar" && resto.size() == 2) return falhar(resto[0], resto[1]);
  if (modo == "quebrar" && resto.size() == 2) return quebrarNoModo(resto[0], resto[1]);
  if (modo == "relatorio" && resto.size() == 1) return relatorio(resto[0]);
  if (modo == "trocar") return trocar();
  if (modo == "reaberto") return reaberto(resto);
  return 2;
}
