// kelvara-assinar: chaves e manifestos assinados das atualizações.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "atualizacao/publicar.h"

using namespace kelvara;

namespace {

const char* ajuda = R"(kelvara-assinar: publica atualizações assinadas do Kelvara.

Uso:
  kelvara-assinar chave --privada ARQUIVO
      Cria um par de chaves Ed25519. A chave privada vai para ARQUIVO (permissão 0600; um arquivo
      que já existe nunca é sobrescrito) e nunca é mostrada. A chave pública (64 dígitos
      hexadecimais) sai na saída padrão: é o valor de -DKELVARA_CHAVE_ATUALIZACAO no build.

  kelvara-assinar publica --privada ARQUIVO
      Mostra a chave pública de uma chave privada.

  kelvara-assinar publicar --privada ARQUIVO --versao X.Y.Z --pasta PASTA
                           [--programa EXE] [--tecnico EXE] [--cliente EXE]
      Copia os executáveis para PASTA com nomes que o servidor serve, calcula tamanho e SHA-256,
      assina o manifesto da versão e grava PASTA/manifesto por último. --programa vale para os dois
      modos (o mesmo executável serve técnico e cliente); --tecnico e --cliente publicam só para
      aquele modo. O arquivo vai como está: publique o kelvara.exe já assinado (Authenticode); um
      executável do Windows sem assinatura gera um aviso.

Passo a passo de uma versão:
  1. Uma vez: kelvara-assinar chave --privada ~/kelvara-atualizacao.pem
     e compile o programa com -DKELVARA_CHAVE_ATUALIZACAO=<a chave pública mostrada>.
     Guarde a chave privada fora do servidor e do repositório.
  2. Compile a versão nova com -DKELVARA_VERSAO=X.Y.Z (maior que a instalada).
  3. kelvara-assinar publicar --privada ~/kelvara-atualizacao.pem --versao X.Y.Z \
       --programa build/rel/src/app/kelvara --pasta /srv/kelvara/atualizacoes
  4. O servidor serve a pasta: kelvara-servidor --atualizacoes /srv/kelvara/atualizacoes ...
     (GET /atualizacao/manifesto e /atualizacao/<nome>). Não precisa reiniciar a cada versão.
  Cada programa procura ao abrir (e o técnico a cada 6 horas), baixa, confere a assinatura,
  o tamanho e o SHA-256, troca o executável e reabre.
)";

// Prints to stderr and yields 1, so a caller can end main with "return erro(...)". Status 2 is
// kept for a call with no arguments.
int erro(const std::string& t) {
  std::cerr << "kelvara-assinar: " << t << "\n";
  return 1;
}

// Binary mode keeps the bytes as they are, which a PE header needs. When the file can't be opened,
// s stays untouched; an empty file gives an empty string and true.
bool lerArquivo(const std::string& p, std::string& s) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream o;
  o << f.rdbuf();
  s = std::move(o).str();
  return true;
}

// Um executável do Windows (PE) sem assinatura Authenticode: a entrada de segurança do diretório de
// dados está vazia. Falso para o que não é PE (o programa do Linux).
bool peSemAssinatura(const std::string& caminho) {
  std::string b;
  // The 4-byte offset of the PE header sits at 0x3c, so a file under 0x40 bytes can't hold it.
  if (!lerArquivo(caminho, b) || b.size() < 0x40 || b.compare(0, 2, "MZ") != 0) return false;
  // Little-endian reads that give 0 past the end instead of failing. A PE cut off before its
  // security entry therefore reads a size of 0 and counts as unsigned.
  auto u16 = [&](size_t o) { return o + 2 <= b.size() ? static_cast<uint32_t>(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8) : 0u; };
  auto u32 = [&](size_t o) { return o + 4 <= b.size() ? u16(o) | u16(o + 2) << 16 : 0u; };
  size_t pe = u32(0x3c);
  // 24 is the 4-byte signature plus the 20-byte COFF header. The explicit length 4 keeps the two
  // zero bytes in the comparison; a plain literal would stop after "PE".
  if (pe + 24 > b.size() || b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
  size_t opcional = pe + 24;
  uint32_t magico = u16(opcional);
  if (magico != 0x10b && magico != 0x20b) return false;
  // The data directories start at 96 in PE32 (0x10b) and at 112 in PE32+ (0x20b); 4 * 8 skips the
  // first four entries. With pe = 128 in PE32+, opcional is 152, the security entry is at 296 and
  // its size field at 300.
  size_t seguranca = opcional + (magico == 0x20b ? 112 : 96) + 4 * 8;
  return u32(seguranca + 4) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty() || a[0] == "--help" || a[0] == "-h" || a[0] == "ajuda") {
    std::cout << ajuda;
    return a.empty() ? 2 : 0;
  }
  std::string cmd = a[0];
  std::map<std::string, std::string> op;
  // Options come in pairs: "--versao 1.2.0" becomes op["versao"] = "1.2.0", and a repeated option
  // keeps its last value. Help is recognised only where an option name is expected, not in the
  // place of a value.
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--help" || a[i] == "-h") {
      std::cout << ajuda;
      return 0;
    }
    if (!a[i].starts_with("--") || i + 1 >= a.size()) return erro("opção sem valor: " + a[i] + " (veja --help)");
    op[a[i].substr(2)] = a[i + 1];
    i++;
  }
  // A missing option and an empty value look the same to the callers: both give null. The pointer
  // refers into op, which no longer changes after the loop above.
  auto exigir = [&](const char* nome) -> const std::string* {
    auto p = op.find(nome);
    return p == op.end() || p->second.empty() ? nullptr : &p->second;
  };
  const std::string* privada = exigir("privada");
  if (!privada) return erro("falta --privada ARQUIVO (veja --help)");

  if (cmd == "chave") {
    // Both keys are worked out before the file is created, so a failure here leaves nothing on
    // disk.
    auto pem = atualizacao::NovaChavePrivada();
    if (!pem) return erro(pem.error().Texto());
    auto pub = atualizacao::ChavePublica(*pem);
    if (!pub) return erro(pub.error().Texto());
    // O_EXCL: uma chave em uso nunca é perdida por engano.
    int fd = ::open(privada->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return erro("criar " + *privada + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    // write may take fewer bytes than asked, so the loop continues from feito. On failure the
    // partial file is removed; if it stayed, O_EXCL would refuse the next attempt with the same
    // path.
    size_t feito = 0;
    while (feito < pem->size()) {
      ssize_t n = ::write(fd, pem->data() + feito, pem->size() - feito);
      if (n <= 0) {
        ::close(fd);
        ::unlink(privada->c_str());
        return erro("gravar " + *privada + ": " + std::strerror(errno));
      }
      feito += static_cast<size_t>(n);
    }
    // The public key is printed only after fsync and close succeed, so whoever captures the output
    // doesn't build a program around a private key that never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) return erro("gravar " + *privada + ": " + std::strerror(errno));
    std::cout << *pub << "\n";
    return 0;
  }

  std::string pem;
  // The remaining commands start from an existing key; "chave" had to be handled earlier because
  // its file must not exist yet.
  if (!lerArquivo(*privada, pem)) return erro("ler " + *privada + ": " + std::strerror(errno));
  if (cmd == "publica") {
    auto pub = atualizacao::ChavePublica(pem);
    if (!pub) return erro(pub.error().Texto());
    std::cout << *pub << "\n";
    return 0;
  }
  if (cmd == "publicar") {
    const std::string* versao = exigir("versao");
    const std::string* pasta = exigir("pasta");
    if (!versao || !pasta) return erro("faltam --versao e --pasta (veja --help)");
    std::map<std::string, std::string> programas;
    // --programa fills both modes first and the specific options then replace their own, whatever
    // their order on the command line. "--programa a.exe --tecnico b.exe" gives tecnico = b.exe
    // and cliente = a.exe.
    if (auto p = exigir("programa")) programas["tecnico"] = programas["cliente"] = *p;
    if (auto p = exigir("tecnico")) programas["tecnico"] = *p;
    if (auto p = exigir("cliente")) programas["cliente"] = *p;
    if (programas.empty()) return erro("falta --programa, --tecnico ou --cliente (veja --help)");
    // O que vai ao ar é o arquivo dado, byte a byte: assinar depois mudaria o SHA-256 do manifesto.
    std::set<std::string> arquivos;
    // The set merges equal paths, so an executable given with --programa is checked and warned
    // about once, not once per mode. The warning doesn't stop the publication.
    for (const auto& [modo, arq] : programas) arquivos.insert(arq);
    for (const auto& arq : arquivos)
      if (peSemAssinatura(arq))
        std::cerr << "kelvara-assinar: aviso: " << arq
                  << " não tem assinatura Authenticode (um build com KELVARA_ASSINATURA_CERT assina o kelvara.exe)\n";
    auto m = atualizacao::Publicar(pem, *versao, *pasta, programas);
    if (!m) return erro(m.error().Texto());
    for (const auto& [modo, arq] : m->Programas)
      std::cout << modo << ": " << arq.Nome << " (" << arq.Tamanho << " bytes, sha256 " << arq.SHA256 << ")\n";
    std::cout << "manifesto da versao " << m->Versao << " assinado em " << *pasta << "/manifesto\n";
    return 0;
  }
  return erro("comando desconhecido: " + cmd + " (veja --help)");
}
