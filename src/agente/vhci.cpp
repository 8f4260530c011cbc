#include "agente/vhci.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"

namespace kelvara::agente {

namespace {

constexpr const char* kNaoInstalado = "o driver usbip-win2 nao esta instalado neste PC";
constexpr const char* kNaoCarregado =
    "o driver do técnico (usbip-win2) não está carregado neste PC: rode o instalador do técnico e reinicie o computador";

std::string aparar(std::string s) {
  const char* b = " \t\r\n\v\f";
  auto i = s.find_first_not_of(b);
  if (i == std::string::npos) return "";
  return s.substr(i, s.find_last_not_of(b) - i + 1);
}

// O primeiro número logo depois de `marca` no texto ("port 3" dá 3). Sem std::regex: ele não é
// seguro para montar em várias tarefas ao mesmo tempo com a libstdc++ (cache do ctype).
std::optional<int> numeroDepois(const std::string& texto, std::string_view marca) {
  for (size_t i = texto.find(marca); i != std::string::npos; i = texto.find(marca, i + 1)) {
    size_t j = i + marca.size();
    int n = 0;
    size_t k = j;
    while (k < texto.size() && k - j < 9 && texto[k] >= '0' && texto[k] <= '9') n = n * 10 + (texto[k++] - '0');
    if (k > j) return n;
  }
  return std::nullopt;
}

Executor executorPadrao(Executor ex) {
  if (ex) return ex;
  return [](const std::string& c, const std::vector<std::string>& a, std::chrono::milliseconds prazo) {
    return plataforma::ExecutarComando(c, a, prazo);
  };
}

// Um attach de cada vez neste PC: a ferramenta do Linux escolhe a porta livre por uma lista lida
// uma vez só, e dois attach juntos disputam a mesma porta (um deles tenta para sempre ou falha).
std::mutex muAttach;

// O texto de uma chamada que não deu certo: o que a ferramenta disse, ou o prazo que passou.
std::string contar(const base::Resultado<plataforma::SaidaComando>& r, std::chrono::milliseconds prazo) {
  if (!r) return r.error().Texto();
  std::string s = aparar(r->saida);
  if (r->esgotado)
    return fmt::format("sem resposta em {} s{}{}", prazo.count() / 1000, s.empty() ? "" : ": ", s);
  if (s.empty()) return fmt::format("saiu com status {} sem dizer nada", r->status);
  return s;
}

bool existe(const std::string& caminho) {
  std::error_code ec;
  return !caminho.empty() && std::filesystem::exists(caminho, ec) && !ec;
}

// O que as duas linhas de comando têm igual: a ferramenta, o desplugar e o dono da conexão.
class ferramentaUsbip : public ControladorVirtual {
 public:
  ferramentaUsbip(std::string caminho, Executor ex) : caminho_(std::move(caminho)), ex_(executorPadrao(std::move(ex))) {}

  std::string Caminho() const override { return existe(caminho_) ? caminho_ : ""; }

  void Desplugar(int p) override {
    auto r = ex_(caminho_, {"detach", "-p", std::to_string(p)}, PrazoUsbipLocal);
    if (!r || r->status != 0) base::Logf("usbip detach: {}", contar(r, PrazoUsbipLocal));
  }

  base::Resultado<int64_t> pidDaConexao(base::Conexao& c) override {
    auto l = portaDoEndereco(c.LocalAddr()), rem = portaDoEndereco(c.RemoteAddr());
    if (!l || !rem) return base::Falha("conexao nao e TCP");
    // A entrada do socket que conectou: a porta local dele é a remota desta.
    return plataforma::DonoDaConexaoTCP(*rem, *l);
  }

 protected:
  std::string caminho_;
  Executor ex_;
};

class usbipWin2 final : public ferramentaUsbip {
 public:
  usbipWin2(std::string caminho, bool sistema, Executor ex)
      : ferramentaUsbip(std::move(caminho), std::move(ex)), sistema_(sistema) {}

  base::Resultado<int> Plugar(uint16_t porta, const std::string& dispositivo) override {
    if (Caminho().empty()) return base::Falha(kNaoInstalado);
    std::vector<std::string> args{"-t", std::to_string(porta), "attach", "-r", "127.0.0.1", "-b", "1-1", "--once"};
    bool comSerie = false;
    if (auto s = serieUsbip(dispositivo); !s.empty()) {
      args.insert(args.end(), {"--serial", s});
      comSerie = true;
    }
    std::lock_guard l(muAttach);
    auto r = ex_(caminho_, args, PrazoAttach);
    bool falhou = !r || r->status != 0;
    std::string saida = r ? r->saida : "";
    if (falhou && comSerie && saida.find("--serial") != std::string::npos) {
      // Versão sem --serial: de novo sem o par, e vale só esta segunda.
      args.resize(args.size() - 2);
      r = ex_(caminho_, args, PrazoAttach);
      falhou = !r || r->status != 0;
      saida = r ? r->saida : "";
    }
    auto virtual_ = numeroDepois(saida, "port ");
    if (falhou || !virtual_) {
      if (saida.find("VHCI device not found") != std::string::npos) return base::Falha(kNaoCarregado);
      return base::Falha(fmt::format("usbip-win2 recusou: {}", contar(r, PrazoAttach)));
    }
    return *virtual_;
  }

  bool DonoAceito(int64_t pid) override { return sistema_ ? pid == 4 : plataforma::ProcessoIniciadoPorNos(pid); }

 private:
  bool sistema_;
};

class usbipLinux final : public ferramentaUsbip {
 public:
  usbipLinux(std::string caminho, Executor ex, std::chrono::milliseconds esperaPorta, std::string pastaVhci)
      : ferramentaUsbip(std::move(caminho), std::move(ex)), esperaPorta_(esperaPorta), pastaVhci_(std::move(pastaVhci)) {}

  base::Resultado<int> Plugar(uint16_t porta, const std::string&) override {
    if (Caminho().empty()) return base::Falha("o usbip do Linux nao esta instalado neste PC");
    // Até a porta aparecer na lista: o próximo attach só escolhe porta depois de esta estar em uso.
    std::lock_guard l(muAttach);
    auto r = ex_(caminho_, {"--tcp-port", std::to_string(porta), "attach", "-r", "127.0.0.1", "-b", "1-1"}, PrazoAttach);
    if (!r || r->status != 0) {
      // Qualquer texto do usbip cita o vhci; só a pasta do controlador diz se o módulo está carregado.
      if (!existe(pastaVhci_)) return base::Falha("o modulo vhci_hcd nao esta carregado neste PC (modprobe vhci-hcd)");
      return base::Falha(fmt::format("usbip recusou: {}", contar(r, PrazoAttach)));
    }
    // O attach do Linux não diz a porta: ela vem da lista de portas. Enquanto o kernel ainda
    // enumera o aparelho importado, "usbip port" falha ao ler o aparelho da porta: tenta de novo.
    auto prazo = std::chrono::steady_clock::now() + esperaPorta_;
    for (;;) {
      auto lista = ex_(caminho_, {"port"}, PrazoUsbipLocal);
      if (lista && lista->status == 0)
        if (auto p = portaNaListaLinux(lista->saida, porta)) return *p;
      if (std::chrono::steady_clock::now() >= prazo) {
        if (!lista || lista->status != 0)
          return base::Falha(fmt::format("usbip port falhou depois do attach: {}", contar(lista, PrazoUsbipLocal)));
        return base::Falha(fmt::format("usbip recusou: porta virtual nao encontrada: {}", aparar(lista->saida)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  bool DonoAceito(int64_t pid) override { return plataforma::ProcessoIniciadoPorNos(pid); }

 private:
  std::chrono::milliseconds esperaPorta_;
  std::string pastaVhci_;
};

}  // namespace

std::string caminhoUsbip() {
  const char* pf = std::getenv("ProgramFiles");
  std::string base = pf && *pf ? pf : "C:\\Program Files";
#ifdef _WIN32
  const char* sep = "\\";
#else
  const char* sep = "/";
#endif
  return base + sep + "USBip" + sep + "usbip.exe";
}

std::string serieUsbip(const std::string& id) {
  auto b = id.rfind('\\');
  if (b == std::string::npos) return "";
  std::string s = id.substr(b + 1);
  if (s.empty() || s.size() > 15) return "";
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "";
  return s;
}

std::optional<int> portaNaListaLinux(const std::string& saida, uint16_t porta) {
  // "Port 00: <Port in Use> ..." seguido, no mesmo bloco, de "... -> usbip://127.0.0.1:P/1-1".
  std::string alvo = fmt::format("usbip://127.0.0.1:{}/1-1", porta);
  std::optional<int> atual;
  size_t i = 0;
  while (i < saida.size()) {
    auto f = saida.find('\n', i);
    std::string linha = saida.substr(i, f == std::string::npos ? std::string::npos : f - i);
    i = f == std::string::npos ? saida.size() : f + 1;
    if (linha.starts_with("Port ") && linha.find(':') != std::string::npos) atual = numeroDepois(linha, "Port ");
    else if (atual && linha.find(alvo) != std::string::npos) return atual;
  }
  return std::nullopt;
}

std::optional<uint16_t> portaDoEndereco(const std::string& e) {
  auto d = e.rfind(':');
  if (d == std::string::npos || d + 1 >= e.size()) return std::nullopt;
  char* fim = nullptr;
  long p = std::strtol(e.c_str() + d + 1, &fim, 10);
  if (*fim != '\0' || p <= 0 || p > 65535) return std::nullopt;
  return static_cast<uint16_t>(p);
}

std::unique_ptr<ControladorVirtual> ControladorUsbipWin2(std::string caminho, bool sistema, Executor ex) {
  return std::make_unique<usbipWin2>(std::move(caminho), sistema, std::move(ex));
}

std::unique_ptr<ControladorVirtual> ControladorUsbipLinux(std::string caminho, Executor ex,
                                                          std::chrono::milliseconds esperaPorta, std::string pastaVhci) {
  return std::make_unique<usbipLinux>(std::move(caminho), std::move(ex), esperaPorta, std::move(pastaVhci));
}

namespace {
std::mutex muFerramenta;
std::string ferramentaUsbip;
}  // namespace

void UsarFerramentaUsbip(std::string caminho) {
  std::lock_guard l(muFerramenta);
  ferramentaUsbip = std::move(caminho);
}

std::unique_ptr<ControladorVirtual> ControladorPadrao() {
  std::string t;
  {
    std::lock_guard l(muFerramenta);
    t = ferramentaUsbip;
  }
  if (!t.empty()) {
#ifdef _WIN32
    return ControladorUsbipWin2(t, true);
#else
    return ControladorUsbipWin2(t, false);
#endif
  }
#ifdef _WIN32
  return ControladorUsbipWin2(caminhoUsbip(), true);
#else
  return ControladorUsbipLinux("/usr/sbin/usbip");
#endif
}

}  // namespace kelvara::agente
