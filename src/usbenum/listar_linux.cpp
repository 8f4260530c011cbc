// Listagem no Linux: lê o sysfs e monta os mesmos registros que o Windows daria.
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "usbenum/hid.h"
#include "usbenum/id_linux.h"
#include "usbenum/usbenum.h"

namespace kelvara::usbenum {

namespace {

namespace fs = std::filesystem;

// Atributos do sysfs cabem numa página.
constexpr size_t LimiteAtributo = 4096;

// Só arquivos regulares: um FIFO ou um link posto na árvore não trava nem desvia a leitura.
// Ausente ou ilegível vale vazio; a quebra de linha final do sysfs sai.
std::string ler(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return "";
  std::ifstream f(p, std::ios::binary);
  std::string s(LimiteAtributo, '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Arquivo binário (descritor de relatório), sem tirar nada; só arquivo regular, até `limite` bytes.
std::vector<uint8_t> lerBinario(const fs::path& p, size_t limite) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return {};
  std::ifstream f(p, std::ios::binary);
  std::vector<uint8_t> d(limite);
  f.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()));
  d.resize(static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return d;
}

// Byte hexadecimal do sysfs ("09"); -1 quando ausente ou inválido.
int lerByte(const fs::path& p) {
  auto s = ler(p);
  int v = -1;
  auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || fim != s.data() + s.size() || v < 0 || v > 0xFF) return -1;
  return v;
}

bool quatroHex(std::string_view s) {
  return s.size() == 4 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

struct Funcao {
  int classe = -1, subclasse = -1, protocolo = -1;
};

struct Interface {
  int config = 0, numero = 0;
  Funcao funcao;
  std::string driver;
  bool entrada = false;  // mouse ou teclado reconhecido pelo descritor HID ou pela entrada
};

// O maior descritor de relatório que o kernel aceita.
constexpr size_t LimiteDescritor = 4096;

// Mouse ou teclado sem o protocolo de boot: os dispositivos HID sob a interface
// ("0003:VVVV:PPPP.NNNN") dizem pelo descritor de relatório ou pelos dispositivos de entrada.
bool entradaHid(const fs::path& interface) {
  std::error_code ec;
  for (fs::directory_iterator it(interface, ec), fim; !ec && it != fim; it.increment(ec)) {
    std::error_code ec2;
    if (!fs::is_directory(it->symlink_status(ec2))) continue;
    auto d = lerBinario(it->path() / "report_descriptor", LimiteDescritor);
    if (DescritorMouseOuTeclado(d)) return true;
    for (fs::directory_iterator e(it->path() / "input", ec2), fimE; !ec2 && e != fimE; e.increment(ec2)) {
      auto cap = e->path() / "capabilities";
      if (CapacidadesMouseOuTeclado(ler(cap / "key"), ler(cap / "rel"))) return true;
    }
  }
  return false;
}

// Mouse ou teclado de boot do HID.
bool mouseOuTeclado(const Funcao& f) {
  return f.classe == 0x03 && f.subclasse == 0x01 && (f.protocolo == 1 || f.protocolo == 2);
}

// Classe de instalação que o Windows dá a uma função USB ("USB" quando ele não tem uma própria);
// vazia quando a função não decide (dados de CDC, que acompanham a interface de comunicação).
std::string_view classeDaFuncao(const Funcao& f) {
  switch (f.classe) {
    case 0x01: return "MEDIA";
    case 0x02: {
      static constexpr int rede[] = {0x06, 0x07, 0x0C, 0x0D, 0x0E};
      return std::ranges::find(rede, f.subclasse) != std::end(rede) ? "Net" : "Ports";
    }
    case 0x03: return "HIDClass";
    case 0x06: return "Image";
    case 0x07: return "Printer";
    case 0x08: return "DiskDrive";
    case 0x0A: return "";
    case 0x0E: return "Camera";
    case 0xE0:
      if (f.subclasse == 0x01 && f.protocolo == 0x01) return "Bluetooth";
      if (f.subclasse == 0x01 && f.protocolo == 0x03) return "Net";  // RNDIS
      return "USB";
    case 0xEF:
      return f.subclasse == 0x04 && f.protocolo == 0x01 ? "Net" : "USB";  // RNDIS
    default: return "USB";
  }
}

// Uma só classe entre as funções dá essa classe; funções de classes diferentes fazem um
// aparelho composto, que o Windows mostra como "USB".
std::string classeDoAparelho(const std::vector<Funcao>& funcoes) {
  std::set<std::string_view> classes;
  for (const auto& f : funcoes)
    if (auto c = classeDaFuncao(f); !c.empty()) classes.insert(c);
  return classes.size() == 1 ? std::string(*classes.begin()) : "USB";
}

// "1.0" depois dos dois pontos: configuração e número da interface.
bool lerNumeroInterface(std::string_view s, Interface& i) {
  auto ponto = s.find('.');
  if (ponto == std::string_view::npos) return false;
  auto a = std::from_chars(s.data(), s.data() + ponto, i.config);
  auto b = std::from_chars(s.data() + ponto + 1, s.data() + s.size(), i.numero);
  return a.ec == std::errc() && a.ptr == s.data() + ponto && b.ec == std::errc() && b.ptr == s.data() + s.size();
}

// Interfaces do aparelho (subpastas "<nome>:C.N"), em ordem de configuração e número.
std::vector<Interface> interfaces(const fs::path& pasta, const std::string& nome) {
  std::vector<Interface> r;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    auto n = it->path().filename().string();
    Interface i;
    if (!n.starts_with(nome + ":") || !lerNumeroInterface(std::string_view(n).substr(nome.size() + 1), i)) continue;
    std::error_code ec2;
    if (!fs::is_directory(it->symlink_status(ec2))) continue;
    i.funcao = {lerByte(it->path() / "bInterfaceClass"), lerByte(it->path() / "bInterfaceSubClass"),
                lerByte(it->path() / "bInterfaceProtocol")};
    auto alvo = fs::read_symlink(it->path() / "driver", ec2);
    if (!ec2) i.driver = alvo.filename().string();
    i.entrada = mouseOuTeclado(i.funcao) || (i.funcao.classe == 0x03 && entradaHid(it->path()));
    r.push_back(std::move(i));
  }
  std::ranges::sort(r, [](const Interface& a, const Interface& b) {
    return std::pair(a.config, a.numero) < std::pair(b.config, b.numero);
  });
  return r;
}

// Abaixo do controlador virtual do USB/IP: o próprio PC anexou o aparelho e não o oferece de novo.
bool abaixoDeVhci(const fs::path& real) { return AbaixoDeVhci(real.string()); }

// Um aparelho da pasta bus/usb/devices, ou nada quando fica de fora.
std::optional<protocolo::Dispositivo> lerAparelho(const fs::directory_entry& e) {
  auto nome = e.path().filename().string();
  // Interfaces ("1-2:1.0") e hubs raiz ("usb1") não são aparelhos cedíveis.
  if (nome.find(':') != std::string::npos || nome.starts_with("usb")) return std::nullopt;
  std::error_code ec;
  auto real = fs::canonical(e.path(), ec);
  if (ec) return std::nullopt;
  auto vid = ler(real / "idVendor"), pid = ler(real / "idProduct");
  if (!quatroHex(vid) || !quatroHex(pid)) return std::nullopt;  // não é um aparelho USB

  Lido l;
  auto serie = ler(real / "serial");
  l.id = IdInstancia(vid, pid, serie, nome);
  if (idExcluido(l.id) || abaixoDeVhci(real) || lerByte(real / "bDeviceClass") == 0x09) return std::nullopt;

  auto ifs = interfaces(real, nome);
  std::vector<Funcao> funcoes;
  for (const auto& i : ifs) funcoes.push_back(i.funcao);
  // Sem interfaces (aparelho não configurado), vale a função declarada pelo aparelho.
  if (funcoes.empty())
    funcoes.push_back(
        {lerByte(real / "bDeviceClass"), lerByte(real / "bDeviceSubClass"), lerByte(real / "bDeviceProtocol")});
  l.classe = classeDoAparelho(funcoes);
  l.entrada = std::ranges::any_of(funcoes, mouseOuTeclado) ||
              std::ranges::any_of(ifs, [](const Interface& i) { return i.entrada; });
  auto comDriver = std::ranges::find_if(ifs, [](const Interface& i) { return !i.driver.empty(); });
  if (comDriver != ifs.end()) l.servico = comDriver->driver;

  // O produto faz o papel da descrição relatada no barramento e o fabricante o do nome
  // amigável; a descrição junta os dois, ou fica genérica como a do Windows.
  auto produto = ler(real / "product"), fabricante = ler(real / "manufacturer");
  l.relatado = produto;
  l.amigavel = fabricante;
  l.descricao = aparar(aparar(fabricante) + " " + aparar(produto));
  if (l.descricao.empty()) l.descricao = descreverClasse(l.classe);
  return montar(l);
}

}  // namespace

base::Resultado<std::vector<protocolo::Dispositivo>> ListarEm(const std::string& raizSys) {
  auto pasta = fs::path(raizSys) / "bus" / "usb" / "devices";
  std::error_code ec;
  fs::directory_iterator it(pasta, ec);
  if (ec) {
    // Um sysfs sem barramento USB é um PC sem aparelhos USB, não um erro.
    std::error_code ec2;
    if (ec == std::errc::no_such_file_or_directory && fs::is_directory(raizSys, ec2))
      return std::vector<protocolo::Dispositivo>{};
    return base::Falha(fmt::format("{}: {}", pasta.string(), ec.message()));
  }
  std::vector<protocolo::Dispositivo> lista;
  for (fs::directory_iterator fim; !ec && it != fim; it.increment(ec))
    if (auto d = lerAparelho(*it)) lista.push_back(std::move(*d));
  ordenar(lista);
  return lista;
}

base::Resultado<std::vector<protocolo::Dispositivo>> Listar() { return ListarEm("/sys"); }

Verificacao VerificarVirtualEm(const std::string& raizSys, const std::string& vid, const std::string& pid) {
  Verificacao v;
  auto prefixo = fmt::format("USB\\VID_{}&PID_{}", maiusculas(vid), maiusculas(pid));
  std::error_code ec;
  std::vector<fs::path> pastas;
  for (fs::directory_iterator it(fs::path(raizSys) / "bus" / "usb" / "devices", ec), fim; !ec && it != fim;
       it.increment(ec))
    pastas.push_back(it->path());
  std::ranges::sort(pastas);
  for (const auto& p : pastas) {
    auto nome = p.filename().string();
    if (nome.find(':') != std::string::npos || nome.starts_with("usb")) continue;
    std::error_code ec2;
    auto real = fs::canonical(p, ec2);
    if (ec2 || !abaixoDeVhci(real)) continue;
    auto id = fmt::format("USB\\VID_{}&PID_{}", maiusculas(ler(real / "idVendor")), maiusculas(ler(real / "idProduct")));
    if (id != prefixo) continue;
    auto ifs = interfaces(real, nome);
    bool algumDriver = std::ranges::any_of(ifs, [](const Interface& i) { return !i.driver.empty(); });
    std::vector<Funcao> funcoes;
    for (const auto& i : ifs) funcoes.push_back(i.funcao);
    NoVirtual no{id + "\\" + nome, ler(real / "product"), std::string(classeDoAparelho(funcoes)), "",
                 algumDriver ? 0u : 28u};
    if (algumDriver) no.Driver = std::ranges::find_if(ifs, [](const Interface& i) { return !i.driver.empty(); })->driver;
    v.nos.push_back(no);
    // Num aparelho composto cada interface é um nó com o seu driver.
    if (ifs.size() > 1) {
      for (const auto& i : ifs) {
        v.nos.push_back({fmt::format("{}&MI_{:02X}\\{}:{}.{}", id, i.numero, nome, i.config, i.numero), "",
                         std::string(classeDaFuncao(i.funcao)), i.driver, i.driver.empty() ? 28u : 0u});
      }
    }
  }
  v.achou = !v.nos.empty();
  for (const auto& n : v.nos)
    if (n.Problema != 0) {
      v.problema = n.Problema;
      break;
    }
  return v;
}

Verificacao VerificarVirtual(const std::string& vid, const std::string& pid) {
  const char* raiz = std::getenv("KELVARA_SYSFS");
  return VerificarVirtualEm(raiz && *raiz ? raiz : "/sys", vid, pid);
}

}  // namespace kelvara::usbenum
