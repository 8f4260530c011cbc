/*
 * Stamps each message with local time and sends it as one line to a single process-wide
 * destination. That destination is a function when one is set, otherwise a descriptor that starts
 * as standard error. One mutex covers both the choice and the output, so switching destination
 * can't cut a line in half.
 */
#include "base/log.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <filesystem>
#else
#include <unistd.h>
#endif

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
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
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
  // The function takes priority over the descriptor and runs with d.mu held, so it must not call
  // Log or change the destination itself: the mutex isn't recursive.
  if (d.funcao) {
    d.funcao(linha);
    return;
  }
  // Uma única escrita por linha: linhas de tarefas diferentes nunca se misturam.
  size_t feito = 0;
  // A write may accept only part of the line, so the rest is retried from feito; an interrupted
  // call is repeated, and another failure drops what remains.
  while (feito < linha.size()) {
#ifdef _WIN32
    int n = ::_write(d.fd, linha.data() + feito, static_cast<unsigned>(linha.size() - feito));
#else
    ssize_t n = ::write(d.fd, linha.data() + feito, linha.size() - feito);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feito += static_cast<size_t>(n);
  }
}

Status LogParaArquivo(const std::string& caminho) {
#ifdef _WIN32
  // Caminho UTF-8 em nome largo; o descritor não vai para os processos filhos.
  std::filesystem::path largo(std::u8string(caminho.begin(), caminho.end()));
  int fd = ::_wopen(largo.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
#endif
  // Returning before the lock leaves the previous destination in use.
  if (fd < 0) return Falha("abrir " + caminho + ": " + std::strerror(errno));
  auto& d = destino();
  std::lock_guard l(d.mu);
#ifdef _WIN32
  if (d.fd != 2) ::_close(d.fd);
#else
  // Descriptor 2 belongs to the process and stays open; only a file opened by an earlier call is
  // closed.
  if (d.fd != 2) ::close(d.fd);
#endif
  d.fd = fd;
  return {};
}

void LogParaFuncao(std::function<void(std::string_view)> f) {
  auto& d = destino();
  std::lock_guard l(d.mu);
  // An empty f sends lines back to d.fd, which is the last file opened if there was one.
  d.funcao = std::move(f);
}

}  // namespace kelvara::base
