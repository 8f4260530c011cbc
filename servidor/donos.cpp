#include "servidor/donos.h"

#include <optional>
#include <set>

#include "base/formato.h"
#include "base/log.h"
#include "servidor/banco.h"

namespace kelvara::servidor {

using base::Falha;
using base::Resultado;
using namespace std::chrono_literals;

namespace {

int64_t msAgora() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sem tarefa que renove, a posse vale o tempo de um processo de fuzzing.
constexpr auto prazoSemTarefa = std::chrono::hours(24 * 365);

}  // namespace

Donos::Donos(Banco& banco, std::string no, std::string endereco)
    : banco_(banco), no_(std::move(no)), endereco_(std::move(endereco)) {}

Donos::~Donos() { Parar(); }

void Donos::Iniciar() {
  tarefa_ = std::jthread([this](std::stop_token st) { rodar(st); });
}

void Donos::SemTarefa() { semTarefa_ = true; }

void Donos::Parar() {
  if (!tarefa_.joinable()) return;
  tarefa_.request_stop();
  tarefa_.join();
  if (auto s = banco_.Soltar(no_); !s) base::Logf("soltar as contas deste no: {}", s.error().Texto());
  std::lock_guard l(mu_);
  posses_.clear();
}

void Donos::AoPerder(std::function<void(int64_t, int64_t)> f) {
  std::lock_guard l(mu_);
  aoPerder_ = std::move(f);
}

Resultado<Destino> Donos::Resolver(int64_t conta, bool escolher) {
  Destino d;
  d.conta = conta;
  {
    std::lock_guard l(mu_);
    if (auto p = posses_.find(conta); p != posses_.end() && Relogio::now() < p->second.ate) {
      d.local = true;
      d.epoca = p->second.epoca;
      return d;
    }
  }
  auto inicio = Relogio::now();
  int64_t agora = msAgora();
  auto atual = banco_.DonoDe(conta);
  if (!atual) return Falha(atual.error());
  auto remoto = [&](const Dono& x) {
    d.no = x.no;
    d.endereco = x.endereco;
    d.epoca = x.epoca;
    return d;
  };
  auto prazo = semTarefa_ ? std::chrono::duration_cast<std::chrono::milliseconds>(prazoSemTarefa) : prazoPosse;
  std::optional<Dono> dono;
  if (*atual && (*atual)->ate >= agora) dono = **atual;
  if (!dono && escolher) {
    // Sem dono: vai para o nó vivo com menos contas, para que nenhum nó fique com o trabalho de todos. A
    // conta já é dada a ele no banco (um comando só): quem escolher ao mesmo tempo acha o mesmo dono.
    auto vivos = banco_.NosVivos(agora);
    if (!vivos) return Falha(vivos.error());
    const NoVivo* eu = nullptr;
    const NoVivo* menor = nullptr;
    for (const auto& v : *vivos) {
      if (v.no == no_) eu = &v;
      if (!menor || v.contas < menor->contas) menor = &v;
    }
    if (eu && menor && menor->contas < eu->contas) {
      auto dada = banco_.Tomar(conta, menor->no, menor->endereco, agora, agora + prazo.count());
      if (!dada) return Falha(dada.error());
      dono = *dada;
    }
  }
  if (dono && dono->no != no_) return remoto(*dono);
  if (dono) {
    std::lock_guard l(mu_);
    auto largada = largadas_.find(conta);
    bool minhaAntes = largada != largadas_.end() && largada->second == dono->epoca;
    auto resta = std::chrono::milliseconds(dono->ate - agora);
    if (!minhaAntes && resta > margemPosse) {
      // Dada a este nó por outro (que passa a conexão para cá): a mesma época, até o fim do arrendamento.
      posses_[conta] = Posse{dono->epoca, inicio + resta - margemPosse, Relogio::now()};
      d.local = true;
      d.epoca = dono->epoca;
      base::Logf("este no recebeu a conta {} (epoca {})", conta, dono->epoca);
      return d;
    }
    // Largada por este nó (não renovou a tempo): tomada de novo, com época nova, para que nada da velha valha.
  }
  auto tomada = banco_.Tomar(conta, no_, endereco_, dono ? INT64_MAX : agora, agora + prazo.count());
  if (!tomada) return Falha(tomada.error());
  if (tomada->no != no_) return remoto(*tomada);
  std::lock_guard l(mu_);
  posses_[conta] = Posse{tomada->epoca, inicio + prazo - margemPosse, Relogio::now()};
  ultimaResposta_ = Relogio::now();
  d.local = true;
  d.epoca = tomada->epoca;
  base::Logf("este no tomou a conta {} (epoca {})", conta, tomada->epoca);
  return d;
}

bool Donos::Vale(int64_t conta, int64_t epoca) const {
  std::lock_guard l(mu_);
  auto p = posses_.find(conta);
  return p != posses_.end() && p->second.epoca == epoca && Relogio::now() < p->second.ate;
}

void Donos::Vencida(int64_t conta, int64_t epoca) {
  std::lock_guard l(mu_);
  largadas_[conta] = epoca;
  if (auto p = posses_.find(conta); p != posses_.end() && p->second.epoca == epoca) posses_.erase(p);
}

uint64_t Donos::Passar(const Destino& d, bool tunel, std::function<void()> derrubar) {
  std::lock_guard l(mu_);
  uint64_t id = ++proxima_;
  passadas_[id] = Passada{d, tunel, std::move(derrubar), Relogio::now()};
  return id;
}

void Donos::Largar(uint64_t id) {
  std::lock_guard l(mu_);
  passadas_.erase(id);
}

ContagemDonos Donos::Contagem() const {
  std::lock_guard l(mu_);
  ContagemDonos c;
  auto agora = Relogio::now();
  for (const auto& [conta, p] : posses_)
    if (agora < p.ate) c.contas.emplace_back(conta, p.epoca);
  for (const auto& [id, p] : passadas_) (p.tunel ? c.tuneisPassados : c.pcsPassados)++;
  c.saudavel = semTarefa_ || agora - ultimaResposta_ < 3 * passoPosse;
  return c;
}

bool Donos::Saudavel() const { return Contagem().saudavel; }

void Donos::perder(std::vector<std::pair<int64_t, int64_t>> perdidas) {
  std::function<void(int64_t, int64_t)> f;
  {
    std::lock_guard l(mu_);
    f = aoPerder_;
  }
  for (auto [conta, epoca] : perdidas) {
    base::Logf("este no deixou a conta {} (epoca {})", conta, epoca);
    if (f) f(conta, epoca);
  }
}

// Renova as posses deste nó. O prazo conta de antes do pedido: se ele demora, o nó desiste mais cedo.
void Donos::renovar() {
  auto inicio = Relogio::now();
  int64_t agora = msAgora();
  auto r = banco_.Renovar(no_, agora, agora + prazoPosse.count());
  std::vector<std::pair<int64_t, int64_t>> perdidas;
  {
    std::lock_guard l(mu_);
    if (!r) return;
    ultimaResposta_ = Relogio::now();
    ultimaRenovacao_ = inicio;
    std::map<int64_t, int64_t> renovadas;
    for (const auto& d : *r) renovadas[d.conta] = d.epoca;
    for (auto it = posses_.begin(); it != posses_.end();) {
      if (it->second.desde >= inicio) {  // tomada depois do pedido: a próxima renovação a inclui
        ++it;
        continue;
      }
      auto x = renovadas.find(it->first);
      if (x != renovadas.end() && x->second == it->second.epoca) {
        it->second.ate = inicio + prazoPosse - margemPosse;
        ++it;
      } else {
        perdidas.emplace_back(it->first, it->second.epoca);
        largadas_[it->first] = it->second.epoca;
        it = posses_.erase(it);
      }
    }
  }
  if (!r) return;
  perder(std::move(perdidas));
}

// As conexões passadas a um dono que não é mais o dono (ou que tomou a conta de novo, com outra época)
// caem: o PC volta pelo balanceador e chega ao dono novo.
void Donos::conferirPassadas() {
  {
    std::lock_guard l(mu_);
    if (passadas_.empty()) return;
  }
  auto inicio = Relogio::now();
  auto r = banco_.Donos(msAgora());
  if (!r) return;
  std::map<int64_t, std::pair<std::string, int64_t>> atuais;
  for (const auto& d : *r) atuais[d.conta] = {d.no, d.epoca};
  std::vector<std::function<void()>> derrubar;
  {
    std::lock_guard l(mu_);
    ultimaResposta_ = Relogio::now();
    for (auto it = passadas_.begin(); it != passadas_.end();) {
      auto& d = it->second.destino;
      auto a = atuais.find(d.conta);
      bool mesmo = a != atuais.end() && a->second.first == d.no && a->second.second == d.epoca;
      if (mesmo || it->second.desde >= inicio) {
        ++it;
        continue;
      }
      derrubar.push_back(std::move(it->second.derrubar));
      it = passadas_.erase(it);
    }
  }
  if (!derrubar.empty()) base::Logf("{} conexoes passadas a um dono que mudou derrubadas", derrubar.size());
  for (auto& f : derrubar) f();
}

void Donos::rodar(std::stop_token st) {
  std::mutex espera;
  while (!st.stop_requested()) {
    auto inicio = Relogio::now();
    bool temPosses = false;
    {
      std::lock_guard l(mu_);
      temPosses = !posses_.empty();
    }
    if (inicio - ultimoAnuncio_ >= intervaloPosse - passoPosse / 2) {
      int64_t agora = msAgora();
      if (banco_.Anunciar(no_, endereco_, agora + prazoPosse.count())) ultimoAnuncio_ = inicio;
    }
    if (temPosses && inicio - ultimaRenovacao_ >= intervaloPosse - passoPosse / 2) {
      renovar();
    } else if (auto s = banco_.Pingar(); s) {
      std::lock_guard l(mu_);
      ultimaResposta_ = Relogio::now();
    }
    conferirPassadas();
    // Quem não renovou a tempo desiste sozinho, antes de o arrendamento vencer no banco.
    std::vector<std::pair<int64_t, int64_t>> vencidas;
    {
      std::lock_guard l(mu_);
      auto agora = Relogio::now();
      for (auto it = posses_.begin(); it != posses_.end();) {
        if (agora < it->second.ate) {
          ++it;
          continue;
        }
        vencidas.emplace_back(it->first, it->second.epoca);
        largadas_[it->first] = it->second.epoca;
        it = posses_.erase(it);
      }
    }
    if (!vencidas.empty()) base::Logf("{} contas sem renovacao a tempo: este no desiste delas", vencidas.size());
    perder(std::move(vencidas));
    std::unique_lock l(espera);
    cv_.wait_until(l, st, inicio + passoPosse, [] { return false; });
  }
}

}  // namespace kelvara::servidor
