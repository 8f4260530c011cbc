/*
 * Runs a tool without a console window, collecting its output through an inherited pipe that is
 * polled so a deadline can take effect, and finds the owner of a TCP connection in the system's
 * table. Arguments arrive in UTF-8 and are widened and quoted into the single command line that
 * Windows expects. No process groups are recorded here, so the group-based ownership test answers
 * false and the /proc table lookup finds nothing.
 */
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>

#include <fmt/format.h>

#include "plataforma/comando.h"

namespace kelvara::plataforma {

namespace {
// The first conversion call measures and the second fills. Empty input returns early because the
// API rejects a length of zero.
std::wstring largo(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Aspas e barras invertidas como o CommandLineToArgvW entende.
std::wstring citar(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring r = L"\"";
  for (size_t i = 0;; i++) {
    size_t barras = 0;
    while (i < a.size() && a[i] == L'\\') {
      i++;
      barras++;
    }
    if (i == a.size()) {
      r.append(barras * 2, L'\\');
      break;
    }
    if (a[i] == L'"') r.append(barras * 2 + 1, L'\\');
    else r.append(barras, L'\\');
    r.push_back(a[i]);
  }
  r.push_back(L'"');
  return r;
}

// The table stores ports in network byte order. Port 8080 is 0x1F90 but reads as 0x901F here, and
// swapping the two low bytes restores it.
uint16_t portaRede(DWORD v) { return static_cast<uint16_t>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)); }
}  // namespace

base::Resultado<SaidaComando> ExecutarComando(const std::string& caminho, const std::vector<std::string>& args,
                                              std::chrono::milliseconds prazo) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ler = nullptr, escrever = nullptr;
  if (!CreatePipe(&ler, &escrever, &sa, 0)) return base::Falha(fmt::format("CreatePipe: {}", GetLastError()));
  // The pipe was created inheritable for the child's sake; the read end is excluded so that only
  // this process holds it.
  SetHandleInformation(ler, HANDLE_FLAG_INHERIT, 0);
  std::wstring linha = citar(largo(caminho));
  for (auto& a : args) linha += L" " + citar(largo(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = escrever;
  si.hStdError = escrever;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring exe = largo(caminho);
  BOOL ok = CreateProcessW(exe.c_str(), linha.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                           &si, &pi);
  // Saved at once, because the CloseHandle below may overwrite the error code.
  DWORD erro = GetLastError();
  // While this copy of the write end stayed open, PeekNamedPipe would not fail once the child's
  // side had closed.
  CloseHandle(escrever);
  if (!ok) {
    CloseHandle(ler);
    return base::Falha(fmt::format("exec {}: erro {}", caminho, erro));
  }
  SaidaComando s;
  char buf[4096];
  auto fim = std::chrono::steady_clock::now() + prazo;
  bool saiu = false;
  // Sem ReadFile bloqueante: a saída é lida só quando há bytes, para o prazo poder valer.
  for (;;) {
    DWORD ha = 0;
    if (!PeekNamedPipe(ler, nullptr, 0, nullptr, &ha, nullptr)) break;  // todos os que escreviam fecharam
    if (ha > 0) {
      DWORD n = 0;
      if (!ReadFile(ler, buf, std::min<DWORD>(ha, sizeof buf), &n, nullptr) || n == 0) break;
      s.saida.append(buf, n);
      continue;
    }
    // Saiu e nada mais chegou: um filho que herdou a saída não prende a chamada.
    if (saiu) break;
    // The 20 ms wait also paces the polling. After the exit is seen, the loop peeks once more, so
    // output written just before it is still collected.
    saiu = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
    if (!saiu && prazo.count() > 0 && std::chrono::steady_clock::now() >= fim) {
      TerminateProcess(pi.hProcess, 1);
      s.esgotado = true;
      break;
    }
  }
  CloseHandle(ler);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD codigo = 0;
  GetExitCodeProcess(pi.hProcess, &codigo);
  s.status = s.esgotado ? -1 : static_cast<int>(codigo);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return s;
}

bool ProcessoIniciadoPorNos(int64_t) { return false; }

std::optional<uint64_t> InodeNaTabelaTCP(std::string_view, uint16_t, uint16_t) { return std::nullopt; }

base::Resultado<int64_t> DonoDaConexaoTCP(uint16_t portaLocal, uint16_t portaRemota) {
  std::vector<unsigned char> buf;
  DWORD tam = 0;
  for (int i = 0; i < 5; i++) {
    // The first call has no buffer and only learns the size. The table can grow between calls, so
    // 1024 spare bytes are added and up to five attempts are made.
    DWORD r = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &tam, FALSE, AF_INET,
                                  TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      tam += 1024;
      buf.assign(tam, 0);
      continue;
    }
    if (r != 0) return base::Falha(fmt::format("GetExtendedTcpTable: erro {}", r));
    auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD k = 0; k < t->dwNumEntries; k++) {
      const auto& e = t->table[k];
      // The ports are seen from the other process's socket, so its local port is matched against
      // portaLocal. Only IPv4 connections are listed.
      if (portaRede(e.dwLocalPort) == portaLocal && portaRede(e.dwRemotePort) == portaRemota)
        return static_cast<int64_t>(e.dwOwningPid);
    }
    return base::Falha("conexao nao encontrada na tabela TCP");
  }
  return base::Falha("tabela TCP mudando sem parar");
}

}  // namespace kelvara::plataforma
