// O fluxo retomável pela entrega direta (o caminho do túnel): a entrada é o que o outro lado manda,
// remontado pelo fluxo a partir de pedaços de qualquer tamanho.
//
// Bytes 0-4: opções. Byte 0: bits 0-1, bytes escritos no fluxo antes do primeiro aperto
// (0/10/1000/40000); bit 2, o que chega volta pelo fluxo; bit 3, o transporte aceita escrita sem
// esperar; bit 4, o fim de cada transporte (um tamanho do rodízio) chega só depois do aperto do
// seguinte (uma entrega atrasada do transporte velho); bit 5, o Read só no fim de cada transporte.
// Bytes 1-4: os tamanhos dos pedaços, em rodízio (0: tudo o que falta). O resto é o que chega por
// transportes sucessivos, separados por "RETOMA": cada um faz o aperto de mão pelo Read (nos mesmos
// pedaços) e o que vem depois passa pela entrega direta, na tarefa do alvo (sem as tarefas do fluxo).
//
// Conferido: cada byte lido do fluxo, na posição i, é o byte i de algum quadro de dados que o outro
// lado mandou; e, lido tudo, o fluxo não contou como recebido nada que não chegou ao Read.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fluxo_comum.h"
#include "retomavel/fluxo.h"
#include "retomavel/quadro.h"

using namespace std::chrono_literals;

namespace {

using namespace kelvara;

constexpr std::string_view kSeparador = "RETOMA";
constexpr size_t kMaxTransportes = 5;
constexpr size_t kOpcoes = 5;

// Tamanhos dos pedaços, em rodízio pelos bytes das opções.
struct Pedacos {
  std::span<const uint8_t, 4> tam;
  size_t i = 0;
  size_t proximo(size_t resta) {
    uint8_t b = tam[i++ % tam.size()];
    return b == 0 ? resta : std::min<size_t>(b, resta);
  }
};

// Transporte com os bytes de um trecho da entrada: Read nos pedaços (o aperto de mão), e o resto,
// depois do Entregar, passado pelo alvo com Passar. Write descarta.
class Transporte final : public base::Conexao {
 public:
  Transporte(std::span<const uint8_t> d, Pedacos& p, bool ocupada) : d_(d), p_(p), ocupada_(ocupada) {}
  base::Resultado<size_t> Read(std::span<uint8_t> buf) override {
    if (fechado_) return base::Falha(base::ErrFechada());
    if (pos_ >= d_.size()) return base::Falha(base::ErrFim());
    size_t n = std::min(buf.size(), p_.proximo(d_.size() - pos_));
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Resultado<size_t> Write(std::span<const uint8_t> buf) override {
    if (fechado_) return base::Falha(base::ErrFechada());
    return buf.size();
  }
  base::Resultado<size_t> WriteVSemEsperar(std::span<const std::span<const uint8_t>> partes) override {
    if (ocupada_) return base::Falha(base::ErrOcupada());
    return WriteV(partes);
  }
  bool Entregar(Entrega e) override {
    e_ = std::move(e);
    return true;
  }
  base::Status Close() override {
    fechado_ = true;
    return {};
  }
  std::string LocalAddr() const override { return "fuzz:local"; }
  std::string RemoteAddr() const override { return "fuzz:remoto"; }
  base::Status SetDeadline(base::Instante) override { return {}; }
  base::Status SetReadDeadline(base::Instante) override { return {}; }
  base::Status SetWriteDeadline(base::Instante) override { return {}; }

  // Passa o próximo pedaço (até `ate`, a posição onde parar) como a tarefa de E/S de um transporte
  // real; false quando a entrega acabou (o fluxo parou, o transporte fechou ou os bytes acabaram).
  bool Passar(size_t ate) {
    if (!e_.dados) return false;
    if (fechado_ || pos_ >= d_.size()) {
      acabar(fechado_ ? base::ErrFechada() : base::ErrFim());
      return false;
    }
    if (pos_ >= ate) return false;
    size_t n = p_.proximo(ate - pos_);
    auto b = d_.subspan(pos_, n);
    pos_ += n;
    if (!e_.dados(b)) {
      e_ = {};  // quem recebe parou: sem o fim, como no túnel
      return false;
    }
    return true;
  }
  // O que faltava já tinha sido lido do transporte e chega num pedaço só, mesmo com ele fechado
  // no meio (a entrega em curso de um transporte velho); depois, o fim.
  void PassarAtrasado() {
    if (!e_.dados) return;
    if (pos_ < d_.size()) {
      auto b = d_.subspan(pos_);
      pos_ = d_.size();
      if (!e_.dados(b)) {
        e_ = {};
        return;
      }
    }
    acabar(fechado_ ? base::ErrFechada() : base::ErrFim());
  }
  bool Entregando() const { return static_cast<bool>(e_.dados); }

 private:
  void acabar(const base::Erro& e) {
    auto fim = std::move(e_.fim);
    e_ = {};
    if (fim) fim(e);
  }

  std::span<const uint8_t> d_;
  Pedacos& p_;
  size_t pos_ = 0;
  bool fechado_ = false;
  bool ocupada_;
  Entrega e_;
};

// Um quadro de dados como o outro lado o mandou: a posição e os bytes (só os que couberam no trecho,
// se ele terminou no meio do quadro).
struct Dados {
  uint64_t pos;
  std::span<const uint8_t> b;
};

// Os quadros de dados de um trecho, lidos aqui sem o código do fluxo (a referência da conferência).
void quadrosDeDados(std::span<const uint8_t> d, std::vector<Dados>& saida) {
  while (d.size() >= retomavel::kCabecalho) {
    uint8_t tipo = d[0];
    size_t n = (size_t{d[1]} << 24) | (size_t{d[2]} << 16) | (size_t{d[3]} << 8) | d[4];
    d = d.subspan(retomavel::kCabecalho);
    size_t k = std::min(n, d.size());
    if (tipo == retomavel::quadroDados && k >= 8)
      saida.push_back({retomavel::lerU64(d.first(8)), d.subspan(8, k - 8)});
    d = d.subspan(k);
  }
}

void falhar(const char* o_que, size_t i) {
  std::fprintf(stderr, "fluxo: %s (byte %zu)\n", o_que, i);
  std::abort();
}

// Tudo o que o fluxo já tem para Read, sem bloquear; devolvido pelo Write com `eco`.
void colher(retomavel::Fluxo& f, bool eco, std::vector<uint8_t>& lidos) {
  // Um buffer só: com pedaços de um byte, alocar a cada chamada era quase todo o tempo sob o ASan.
  static std::array<uint8_t, 4096> buf;
  while (f.Contadores().entrada > 0) {
    auto n = f.Read(buf);
    if (!n) return;
    lidos.insert(lidos.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (eco && !f.Write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Os sentinelas e o relógio aproximado nascem aqui, não na primeira entrada de cada filho.
  (void)retomavel::errFluxoEncerrado();
  (void)retomavel::errTempoEsgotado();
  (void)base::ErrFim();
  (void)base::ErrFechada();
  (void)base::ErrOcupada();
  (void)base::AgoraAproximado();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  if (tamanho < kOpcoes) return 0;
  uint8_t op = dados[0];
  bool eco = op & 4, livre = op & 8, atrasado = op & 16, lerNoFim = op & 32;
  Pedacos pedacos{std::span<const uint8_t, 4>(dados + 1, 4)};

  auto f = fuzz::FluxoComEscritosAntes(op);

  std::vector<uint8_t> lidos;
  lidos.reserve(tamanho);  // cada byte lido veio da entrada
  std::vector<Dados> enviados;
  std::shared_ptr<Transporte> velho;  // com o fim ainda por entregar (bit 4)
  auto resto = std::span<const uint8_t>(dados + kOpcoes, tamanho - kOpcoes);
  for (size_t k = 0; k < kMaxTransportes && !f->Encerrado(); k++) {
    std::string_view texto(reinterpret_cast<const char*>(resto.data()), resto.size());
    size_t fim = k + 1 < kMaxTransportes ? texto.find(kSeparador) : std::string_view::npos;
    auto trecho = resto.first(std::min(fim, resto.size()));
    quadrosDeDados(trecho, enviados);
    auto t = std::make_shared<Transporte>(trecho, pedacos, !livre);
    auto a = f->ConectarSemTarefas(t);
    // A entrega atrasada do transporte velho chega depois do aperto do novo.
    if (velho) {
      velho->PassarAtrasado();
      velho.reset();
    }
    if (a) {
      if (!f->EntregarSemTarefas(*a)) falhar("transporte com entrega recusado", 0);
      // Com o atraso, o fim do trecho (um tamanho do rodízio) fica para depois do próximo aperto.
      size_t ate = trecho.size() - (atrasado ? pedacos.proximo(trecho.size()) : 0);
      while (t->Passar(ate)) {
        if (!lerNoFim) colher(*f, eco, lidos);
      }
      colher(*f, eco, lidos);
      if (atrasado && t->Entregando()) velho = t;
    }
    if (fim == std::string_view::npos || fim >= resto.size()) break;
    resto = resto.subspan(fim + kSeparador.size());
  }
  if (velho) velho->PassarAtrasado();
  colher(*f, eco, lidos);
  f->Close();
  colher(*f, false, lidos);

  // Cada byte lido veio, na mesma posição, de um quadro de dados do outro lado.
  std::vector<bool> visto(lidos.size());
  for (const auto& q : enviados) {
    for (uint64_t i = q.pos; i < lidos.size() && i - q.pos < q.b.size(); i++)
      if (q.b[i - q.pos] == lidos[i]) visto[i] = true;
  }
  for (size_t i = 0; i < lidos.size(); i++)
    if (!visto[i]) falhar("byte lido que nenhum quadro mandou naquela posição", i);
  auto c = f->Contadores();
  if (c.entrada != 0 || c.totalRec != lidos.size()) falhar("recebido que não chegou ao Read", lidos.size());
  return 0;
}
