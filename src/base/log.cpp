#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kelvara::base {

namespace {
struct Destino {
  std::mutex mu;
  int fd = 2;
  std::function<void(std::string_view)> funcao;
};
Destino& destino() {
  static Destino* d = new Destino;  // nunca destruído: tarefas podem registrar até o fim do processo
  return *d;
}
}  // namespace

std::string CarimboLocal() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Log(std::string_view msg) {
  std::string linha = CarimboLocal();
  linha += ' ';
  linha += msg;
  if (linha.empty() || linha.back() != '\n') linha += '\n';
  auto& d = destino();
  std::lock_guard l(d.mu);
  if (d.funcao) {
    d.funcao(linha);
    return;
  }
  // Uma única escrita por linha: linhas de tarefas diferentes nunca se misturam.
  size_t feito = 0;
  while (feito < linha.size()) {
    ssize_t n = ::write(d.fd, linha.data() + feito, linha.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feito += static_cast<size_t>(n);
  }
}

Status LogParaArquivo(const std::string& caminho) {
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Falha("abrir " + caminho + ": " + std::strerror(errno));
  auto& d = destino();
  std::lock_guard l(d.mu);
  if (d.fd != 2) ::close(d.fd);
  d.fd = fd;
  return {};
}

void LogParaFuncao(std::function<void(std::string_view)> f) {
  auto& d = destino();
  std::lock_guard l(d.mu);
  d.funcao = std::move(f);
}

}  // namespace kelvara::base
