/*
 * Turns USB/IP messages into structures and back over a base::Conexao. Incoming bytes pass through
 * Leitor, which lerComando uses to take one whole command at a time; outgoing messages are built
 * complete in memory and sent in one write. An end of stream stays ErrFim only between messages,
 * and inside one it becomes ErrFimInesperado. Separately, descrever walks raw USB descriptors to
 * fill both the exported description and the endpoint table.
 */
#include "usbip/formato.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace kelvara::usbip {

const base::Erro& ErrFimInesperado() {
  // Built once, on the first call, and then shared by all callers.
  static const base::Erro e = base::Erro::Sentinela("fim inesperado do fluxo");
  return e;
}

// Only a reference to the connection is kept, so it must outlive the reader.
Leitor::Leitor(base::Conexao& c, size_t tamanho) : c_(c), buf_(tamanho) {}

base::Status Leitor::Ler(std::span<uint8_t> buf) {
  size_t feito = 0;
  while (feito < buf.size()) {
    if (ini_ == fim_) {
      size_t falta = buf.size() - feito;
      // Leituras grandes vão direto ao destino, sem passar pelo buffer.
      std::span<uint8_t> destino = falta >= buf_.size() ? buf.subspan(feito) : std::span<uint8_t>(buf_);
      auto n = c_.Read(destino);
      if (!n) {
        if (feito > 0 && n.error().Eh(base::ErrFim())) return base::Falha(ErrFimInesperado());
        return base::Falha(n.error());
      }
      if (destino.data() != buf_.data()) {
        feito += *n;
        continue;
      }
      ini_ = 0;
      fim_ = *n;
    }
    // Bytes beyond this request stay between ini_ and fim_ for the next call.
    size_t k = std::min(fim_ - ini_, buf.size() - feito);
    std::memcpy(buf.data() + feito, buf_.data() + ini_, k);
    ini_ += k;
    feito += k;
  }
  return {};
}

base::Status Leitor::Descartar(uint64_t n) {
  uint8_t lixo[4096];
  bool algum = false;
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof lixo));
    auto r = Ler({lixo, k});
    if (!r) {
      // Ler sees each block as a new request and reports a plain end between blocks. Discarding
      // 5000 bytes takes 4096 and then 904, so an end after the first block is still a cut
      // message.
      if (algum && r.error().Eh(base::ErrFim())) return base::Falha(ErrFimInesperado());
      return r;
    }
    algum = true;
    n -= k;
  }
  return {};
}

base::Status escreverOp(base::Conexao& w, uint16_t codigo, uint32_t status) {
  uint8_t b[TamCabecalhoOp];
  poe16(b, 0x0111);
  poe16(b + 2, codigo);
  poe32(b + 4, status);
  auto r = w.Write(b);
  if (!r) return base::Falha(r.error());
  return {};
}

std::vector<uint8_t> descricaoDispositivo::bytes(bool comInterfaces) const {
  // The zero fill pads short strings and supplies the fourth byte of each interface entry. Two
  // interfaces give 312 + 8 = 320 bytes.
  std::vector<uint8_t> b(TamDescricao + (comInterfaces ? 4 * interfaces.size() : 0), 0);
  std::memcpy(b.data(), caminho.data(), std::min<size_t>(caminho.size(), 256));
  std::memcpy(b.data() + 256, busid.data(), std::min<size_t>(busid.size(), TamBusID));
  poe32(&b[288], busnum);
  poe32(&b[292], devnum);
  poe32(&b[296], velocidade);
  poe16(&b[300], idVendor);
  poe16(&b[302], idProduct);
  poe16(&b[304], bcdDevice);
  b[306] = classe;
  b[307] = subclasse;
  b[308] = protocolo;
  b[309] = valorConfiguracao;
  b[310] = numConfiguracoes;
  b[311] = numInterfaces;
  if (comInterfaces) {
    for (size_t i = 0; i < interfaces.size(); i++) {
      uint8_t* p = &b[TamDescricao + 4 * i];
      p[0] = interfaces[i].classe;
      p[1] = interfaces[i].subclasse;
      p[2] = interfaces[i].protocolo;
    }
  }
  return b;
}

base::Status descricaoDispositivo::escrever(base::Conexao& w, bool comInterfaces) const {
  auto r = w.Write(bytes(comInterfaces));
  if (!r) return base::Falha(r.error());
  return {};
}

base::Resultado<comando> lerComando(Leitor& r) {
  uint8_t h[TamComando];
  // The error passes unchanged, so a stream that ends before the first header byte is still
  // ErrFim, a normal end.
  if (auto s = r.Ler(h); !s) return base::Falha(s.error());
  comando c;
  c.Tipo = le32(h);
  c.Seq = le32(h + 4);
  c.DevID = le32(h + 8);
  c.Direcao = le32(h + 12);
  c.Endpoint = le32(h + 16);
  // Depois do cabeçalho, um fim de fluxo é sempre um comando cortado.
  auto inesperado = [](base::Status s) -> base::Status {
    if (!s && s.error().Eh(base::ErrFim())) return base::Falha(ErrFimInesperado());
    return s;
  };
  if (c.Tipo == CmdSubmit) {
    c.Flags = le32(h + 20);
    c.Tamanho = static_cast<int32_t>(le32(h + 24));
    c.FrameIni = static_cast<int32_t>(le32(h + 28));
    c.Pacotes = static_cast<int32_t>(le32(h + 32));
    c.Intervalo = static_cast<int32_t>(le32(h + 36));
    std::memcpy(c.Setup.data(), h + 40, 8);
    // Comprimento negativo também cai aqui, lido como sem sinal.
    if (static_cast<uint32_t>(c.Tamanho) > MaxTamanho) return base::Falha(ErrFimInesperado());
    // Only direction 0 brings data after the header; otherwise Tamanho is kept with no payload
    // read.
    if (c.Direcao == 0 && c.Tamanho > 0) {
      c.Dados.resize(static_cast<size_t>(c.Tamanho));
      if (auto s = inesperado(r.Ler(c.Dados)); !s) return base::Falha(s.error());
    }
    if (c.Pacotes > 0) {
      // Skips 16 bytes per packet so that the next command starts at its own header. The product
      // is 64-bit and cannot overflow, and a count of 0xFFFFFFFF reads as -1 and skips nothing.
      if (auto s = inesperado(r.Descartar(16ULL * static_cast<uint64_t>(c.Pacotes))); !s)
        return base::Falha(s.error());
    }
  } else if (c.Tipo == CmdUnlink) {
    c.SeqAlvo = le32(h + 20);
  }
  return c;
}

std::vector<uint8_t> respostaSubmit(uint32_t seq, int32_t status, uint32_t tamanhoReal, uint32_t pacotes,
                                    std::span<const uint8_t> dados) {
  std::vector<uint8_t> b(TamComando + dados.size(), 0);
  poe32(&b[0], RetSubmit);
  poe32(&b[4], seq);
  poe32(&b[20], static_cast<uint32_t>(status));
  poe32(&b[24], tamanhoReal);
  poe32(&b[32], pacotes);
  // With no data, b ends at TamComando and indexing there would be out of range.
  if (!dados.empty()) std::memcpy(&b[TamComando], dados.data(), dados.size());
  return b;
}

std::vector<uint8_t> respostaUnlink(uint32_t seq, int32_t status) {
  std::vector<uint8_t> b(TamComando, 0);
  poe32(&b[0], RetUnlink);
  poe32(&b[4], seq);
  poe32(&b[20], static_cast<uint32_t>(status));
  return b;
}

size_t indiceZero(std::span<const uint8_t> b) {
  auto it = std::find(b.begin(), b.end(), uint8_t{0});
  return static_cast<size_t>(it - b.begin());
}

base::Resultado<descrito> descrever(const std::string& busid, int velocidade, std::span<const uint8_t> dispositivo,
                                    std::span<const uint8_t> configuracao) {
  // The fields below read up to index 17.
  if (dispositivo.size() < 18) return base::Falha("descritor de dispositivo invalido");
  descrito r;
  auto& d = r.desc;
  d.caminho = ("/kelvara/" + busid).substr(0, 256);
  d.busid = busid.substr(0, TamBusID);
  d.velocidade = static_cast<uint32_t>(velocidade);
  d.idVendor = le16USB(&dispositivo[8]);
  d.idProduct = le16USB(&dispositivo[10]);
  d.bcdDevice = le16USB(&dispositivo[12]);
  d.classe = dispositivo[4];
  d.subclasse = dispositivo[5];
  d.protocolo = dispositivo[6];
  d.numConfiguracoes = dispositivo[17];
  if (configuracao.size() >= 9) {
    d.valorConfiguracao = configuracao[5];
    d.numInterfaces = configuracao[4];
  }
  // Só a primeira alternativa de cada interface entra na lista; os endpoints de todas
  // entram na tabela. Uma cadeia cortada ou malformada só encerra a caminhada.
  std::set<uint8_t> vistas;
  size_t off = 0;
  while (configuracao.size() - off >= 2) {
    size_t tam = configuracao[off];
    uint8_t tipo = configuracao[off + 1];
    // A length under 2 could stall the walk, and one past the end would read outside the span.
    // This also keeps off within the size, so the subtraction in the loop condition never wraps.
    if (tam < 2 || tam > configuracao.size() - off) break;
    const uint8_t* p = &configuracao[off];
    if (tipo == 4 && tam >= 9) {
      // insert reports true only the first time an interface number appears, so later alternates
      // are skipped.
      if (vistas.insert(p[2]).second) d.interfaces.push_back({p[5], p[6], p[7]});
    } else if (tipo == 5 && tam >= 7) {
      // The low two bits give the transfer type. The key is the whole address, so 0x81 and 0x01
      // are separate entries, and a repeated address keeps the last type seen.
      r.eps[p[2]] = p[3] & 3;
    }
    off += tam;
  }
  return r;
}

}  // namespace kelvara::usbip
