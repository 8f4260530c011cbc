/*
 * Speaks the client side of USB/IP over a connection: builds requests byte by byte, sends them and
 * turns the replies back into structs. A session starts with Importar, which must finish before
 * any transfer because its reply comes first on the same stream. After that Submeter and Desfazer
 * may write while one reader calls Receber. The two sides meet in direcoes_, guarded by mu_:
 * Submeter records whether each transfer is IN, and Receber needs that to know if data follows the
 * header. Listar works without a Cliente, on a connection of its own, and ConexaoDoDriver obtains
 * a connection that is already imported.
 */
#include "clienteusbip/cliente.h"

#include <cstring>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "base/tcp.h"
#endif

#include <fmt/format.h>

namespace kelvara::clienteusbip {

using usbip::le16;
using usbip::le32;
using usbip::poe16;
using usbip::poe32;

// USB setup fields are little-endian, unlike the big-endian USB/IP header around them. (0x80, 6,
// 0x0100, 0, 18) gives 80 06 00 01 00 00 12 00.
std::array<uint8_t, 8> PacoteSetup(uint8_t tipo, uint8_t pedido, uint16_t valor, uint16_t indice, uint16_t tamanho) {
  return {tipo,
          pedido,
          static_cast<uint8_t>(valor),
          static_cast<uint8_t>(valor >> 8),
          static_cast<uint8_t>(indice),
          static_cast<uint8_t>(indice >> 8),
          static_cast<uint8_t>(tamanho),
          static_cast<uint8_t>(tamanho >> 8)};
}

// The header is followed by the OUT data and then 16 zero bytes per isochronous packet. An IN
// request carries no data even if p.dados is filled. With 5 OUT bytes and pacotes = 2, the result
// is TamComando + 5 + 32 bytes. Header fields that aren't written stay zero.
std::vector<uint8_t> comandoSubmit(uint32_t seq, const Pedido& p) {
  int32_t tamanho = p.tamanho >= 0 ? p.tamanho : static_cast<int32_t>(p.dados.size());
  size_t iso = p.pacotes > 0 ? 16 * static_cast<size_t>(p.pacotes) : 0;
  size_t carga = p.in ? 0 : p.dados.size();
  std::vector<uint8_t> b(usbip::TamComando + carga + iso, 0);
  poe32(&b[0], usbip::CmdSubmit);
  poe32(&b[4], seq);
  poe32(&b[8], 0x00010001);  // devid: barramento 1, dispositivo 1
  poe32(&b[12], p.in ? 1 : 0);
  poe32(&b[16], p.ep);
  poe32(&b[24], static_cast<uint32_t>(tamanho));
  // The default -1 goes out as 0xFFFFFFFF, the protocol's mark for a transfer that isn't
  // isochronous.
  poe32(&b[32], static_cast<uint32_t>(p.pacotes));
  std::memcpy(&b[40], p.setup.data(), 8);
  if (carga > 0) std::memcpy(&b[usbip::TamComando], p.dados.data(), carga);
  return b;
}

std::vector<uint8_t> comandoUnlink(uint32_t seq, uint32_t alvo) {
  std::vector<uint8_t> b(usbip::TamComando, 0);
  poe32(&b[0], usbip::CmdUnlink);
  poe32(&b[4], seq);
  poe32(&b[8], 0x00010001);
  poe32(&b[20], alvo);
  return b;
}

// The import reply has no interface entries, so its caller passes false; asking for them there
// would wait for, or swallow, bytes that belong to the next reply.
base::Resultado<usbip::descricaoDispositivo> lerDescricao(usbip::Leitor& r, bool comInterfaces) {
  uint8_t b[usbip::TamDescricao];
  if (auto s = r.Ler(b); !s) return base::Falha(s.error());
  usbip::descricaoDispositivo d;
  auto texto = [](const uint8_t* p, size_t max) {
    auto v = std::span<const uint8_t>(p, max);
    return std::string(p, p + usbip::indiceZero(v));
  };
  d.caminho = texto(b, 256);
  d.busid = texto(b + 256, usbip::TamBusID);
  // The two texts take 256 + 32 = 288 bytes; then come three 32-bit fields, three 16-bit fields
  // from 300 and six single bytes from 306, ending at 312.
  d.busnum = le32(b + 288);
  d.devnum = le32(b + 292);
  d.velocidade = le32(b + 296);
  d.idVendor = le16(b + 300);
  d.idProduct = le16(b + 302);
  d.bcdDevice = le16(b + 304);
  d.classe = b[306];
  d.subclasse = b[307];
  d.protocolo = b[308];
  d.valorConfiguracao = b[309];
  d.numConfiguracoes = b[310];
  d.numInterfaces = b[311];
  // Como o cliente do Linux: tantas entradas quantas bNumInterfaces diz.
  for (int i = 0; comInterfaces && i < d.numInterfaces; i++) {
    // Each entry has four bytes on the wire. The fourth is padding, but it must be consumed to
    // stay aligned with the next entry.
    uint8_t e[4];
    if (auto s = r.Ler(e); !s) return base::Falha(s.error());
    d.interfaces.push_back({e[0], e[1], e[2]});
  }
  return d;
}

namespace {
// Checks version and reply code, but only hands the status back so that each caller words its own
// refusal. On an error return, status is left unchanged.
base::Status lerOp(usbip::Leitor& r, uint16_t esperado, uint32_t& status) {
  uint8_t h[usbip::TamCabecalhoOp];
  if (auto s = r.Ler(h); !s) return s;
  if (le16(h) != 0x0111) return base::Falha(fmt::format("versao USB/IP inesperada 0x{:04x}", le16(h)));
  if (le16(h + 2) != esperado)
    return base::Falha(fmt::format("resposta 0x{:04x}, esperada 0x{:04x}", le16(h + 2), esperado));
  status = le32(h + 4);
  return {};
}
}  // namespace

base::Resultado<std::vector<usbip::descricaoDispositivo>> Listar(base::Conexao& c) {
  uint8_t op[usbip::TamCabecalhoOp];
  poe16(op, 0x0111);
  poe16(op + 2, usbip::OpReqDevlist);
  poe32(op + 4, 0);
  if (auto w = c.Write(op); !w) return base::Falha(w.error());
  usbip::Leitor r(c);
  uint32_t status = 0;
  if (auto s = lerOp(r, usbip::OpRepDevlist, status); !s) return base::Falha(s.error());
  if (status != 0) return base::Falha(fmt::format("lista recusada (status {})", status));
  uint8_t n[4];
  if (auto s = r.Ler(n); !s) return base::Falha(s.error());
  std::vector<usbip::descricaoDispositivo> lista;
  for (uint32_t i = 0; i < le32(n); i++) {
    auto d = lerDescricao(r, true);
    if (!d) return base::Falha(d.error());
    lista.push_back(std::move(*d));
  }
  return lista;
}

// leitor_ is built from *c_, so c_ has to stay declared before it in the class.
Cliente::Cliente(base::ConexaoPtr c) : c_(std::move(c)), leitor_(*c_) {}

base::Status Cliente::escrever(std::span<const uint8_t> b) {
  auto w = c_->Write(b);
  if (!w) return base::Falha(w.error());
  return {};
}

base::Resultado<usbip::descricaoDispositivo> Cliente::Importar(const std::string& busid) {
  std::vector<uint8_t> b(usbip::TamCabecalhoOp + usbip::TamBusID, 0);
  poe16(&b[0], 0x0111);
  poe16(&b[2], usbip::OpReqImport);
  // A busid longer than the field is cut; a shorter one is padded by the zeros already in b.
  std::memcpy(&b[8], busid.data(), std::min(busid.size(), usbip::TamBusID));
  {
    std::lock_guard l(mu_);
    if (auto s = escrever(b); !s) return base::Falha(s.error());
  }
  uint32_t status = 0;
  if (auto s = lerOp(leitor_, usbip::OpRepImport, status); !s) return base::Falha(s.error());
  if (status != 0) return base::Falha(fmt::format("importacao recusada (status {})", status));
  return lerDescricao(leitor_, false);
}

// One lock covers the number, the direction and the write, so automatic seqnums reach the wire in
// order. The direction goes in before the write: otherwise a fast reply could find no entry, pass
// for OUT, and leave its data to be read as the next header. A seqnum given in p.seq doesn't
// advance proximo_.
base::Resultado<uint32_t> Cliente::Submeter(const Pedido& p) {
  std::lock_guard l(mu_);
  uint32_t seq = p.seq ? *p.seq : proximo_++;
  direcoes_[seq].push_back(p.in);
  if (auto s = escrever(comandoSubmit(seq, p)); !s) return base::Falha(s.error());
  return seq;
}

// The unlink gets a number from the same sequence but no direction entry, because RET_UNLINK
// carries no data. The target's entry stays, since its RET_SUBMIT may already be on the way.
base::Resultado<uint32_t> Cliente::Desfazer(uint32_t alvo) {
  std::lock_guard l(mu_);
  uint32_t seq = proximo_++;
  if (auto s = escrever(comandoUnlink(seq, alvo)); !s) return base::Falha(s.error());
  return seq;
}

base::Resultado<Resposta> Cliente::Receber(base::Instante prazo) {
  c_->SetReadDeadline(prazo);
  uint8_t h[usbip::TamComando];
  if (auto s = leitor_.Ler(h); !s) return base::Falha(s.error());
  Resposta r;
  r.tipo = le32(h);
  r.seq = le32(h + 4);
  r.status = static_cast<int32_t>(le32(h + 20));
  if (r.tipo == usbip::RetUnlink) return r;
  if (r.tipo != usbip::RetSubmit) return base::Falha(fmt::format("resposta USB/IP desconhecida {}", r.tipo));
  r.tamanhoReal = le32(h + 24);
  r.pacotes = le32(h + 32);
  bool in = false;
  {
    std::lock_guard l(mu_);
    // A seqnum can be reused through Pedido::seq, so each holds a queue and the oldest direction
    // answers first. An unknown seqnum counts as OUT.
    if (auto it = direcoes_.find(r.seq); it != direcoes_.end()) {
      in = it->second.front();
      it->second.pop_front();
      if (it->second.empty()) direcoes_.erase(it);
    }
  }
  // An OUT reply also reports a length, but no data follows it. The limit is checked before
  // resize, so the server's number can't force a huge allocation.
  if (in && r.tamanhoReal > 0) {
    if (r.tamanhoReal > usbip::MaxTamanho) return base::Falha("RET_SUBMIT com dados demais");
    r.dados.resize(r.tamanhoReal);
    if (auto s = leitor_.Ler(r.dados); !s) return base::Falha(s.error());
  }
  return r;
}

#ifndef _WIN32
base::Resultado<base::ConexaoPtr> ConexaoDoDriver(const std::string& caminho) {
  sockaddr_un a{};
  // ">=" leaves room for the terminating zero that a{} already provides.
  if (caminho.size() >= sizeof a.sun_path) return base::Falha("caminho do socket longo demais: " + caminho);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, caminho.c_str(), caminho.size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Falha(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may change errno, so the value is saved first.
    int e = errno;
    ::close(s);
    return base::Falha(fmt::format("conectar a {}: {}", caminho, std::strerror(e)));
  }
  // The descriptor travels as ancillary data attached to one ordinary byte. ctl has room for
  // exactly one descriptor and needs the alignment of cmsghdr.
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))]{};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n;
  do {
    n = ::recvmsg(s, &m, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(s);
  // Closing s doesn't affect a descriptor already received. No byte, or a control message of
  // another type or size, counts as no delivery.
  cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&m) : nullptr;
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
    return base::Falha(n < 0 ? fmt::format("receber a conexao: {}", std::strerror(e))
                             : std::string("o controlador nao entregou a conexao"));
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return base::ConexaoDeSocket(fd);
}
#endif

}  // namespace kelvara::clienteusbip
