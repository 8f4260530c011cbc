// As conexões vivas, as filas entre elas e os pares de túnel por (sessão, canal).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "servidor/central.h"

namespace kelvara::servidor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t capacidadeTunel = 16;  // mensagens retidas por sentido de um túnel

// O que passa pelas filas entre conexões.
struct Pacote {
  std::string dados;
  bool binaria = false;
  bool fechar = false;  // controle: fecha depois do que veio antes
  uint16_t status = 1000;
  std::string motivo;
};
using Canal = asio::experimental::concurrent_channel<void(boost::system::error_code, Pacote)>;

// Uma conexão aceita. Abortar (de qualquer tarefa) derruba o socket na strand da conexão, onde vivem
// o stream e a ação `fechar` de quem o tem no momento; as operações pendentes falham.
struct Vivo : std::enable_shared_from_this<Vivo> {
  asio::any_io_executor ex;
  std::function<void()> fechar;  // só tocada na strand
  std::string endereco;
  void Abortar() {
    asio::post(ex, [s = shared_from_this()] {
      if (s->fechar) s->fechar();
    });
  }
};

// Enquanto existir, Abortar derruba este stream (declarado depois dele, morre antes).
class Alvo {
 public:
  template <class S>
  Alvo(std::shared_ptr<Vivo> v, S& s) : v_(std::move(v)) {
    v_->fechar = [&s] {
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(s).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.cancel(ec);
    };
  }
  ~Alvo() { v_->fechar = nullptr; }
  Alvo(const Alvo&) = delete;
  Alvo& operator=(const Alvo&) = delete;

 private:
  std::shared_ptr<Vivo> v_;
};


struct PontaTunel {
  PontaTunel(std::shared_ptr<Vivo> v, std::shared_ptr<Canal> e, std::shared_ptr<Canal> s)
      : vivo(std::move(v)), entrada(std::move(e)), saida(std::move(s)) {}
  std::shared_ptr<Vivo> vivo;
  std::shared_ptr<Canal> entrada;  // o que vai para esta ponta
  std::shared_ptr<Canal> saida;    // o que esta ponta manda para a outra
  // A outra ponta saiu: esta recebe o que ainda está em `entrada` e é fechada normalmente.
  std::atomic<bool> parceiroSaiu{false};
};

// Quanto uma ponta cujo parceiro saiu tem para receber o resto e fechar antes de ser derrubada.
constexpr auto prazoEntrega = 10s;

// Os pares de túnel por (sessão, canal). Cada ponta nova começa um pareamento novo para os dois lados:
// a outra ponta antiga é derrubada e redisca, e o primeiro que cada uma recebe é o olá da outra.
class Tuneis {
 public:
  Tuneis(asio::any_io_executor ex, Central& central) : ex_(std::move(ex)), central_(central) {}

  std::shared_ptr<PontaTunel> Entrar(const std::string& sessao, int64_t canal, int lado, std::shared_ptr<Vivo> vivo) {
    std::lock_guard l(mu_);
    if (parando_ || !central_.SessaoExiste(sessao)) return nullptr;
    auto& p = pares_[{sessao, canal}];
    int outro = 1 - lado;
    if (p.ponta[lado]) {
      derrubar(p.ponta[lado]);
      if (p.ponta[outro]) derrubar(p.ponta[outro]);
      novaEpoca(p);
    } else if (!p.ponta[outro]) {
      novaEpoca(p);
    }
    // Senão a outra ponta espera nesta época: o que ela já mandou está retido em para[lado].
    p.ponta[lado] = std::make_shared<PontaTunel>(std::move(vivo), p.para[lado], p.para[outro]);
    return p.ponta[lado];
  }

  void Sair(const std::string& sessao, int64_t canal, int lado, const std::shared_ptr<PontaTunel>& ponta) {
    std::lock_guard l(mu_);
    auto it = pares_.find({sessao, canal});
    if (it == pares_.end() || it->second.ponta[lado] != ponta) return;  // já substituída
    auto& p = it->second;
    p.ponta[lado].reset();
    // O parceiro perde o par, mas antes recebe o que esta ponta já tinha mandado (o último quadro de
    // um fluxo que terminou) e é fechado normalmente; depois ele redisca e os dois começam de novo.
    if (auto& outra = p.ponta[1 - lado]) {
      outra->parceiroSaiu = true;
      Pacote fim;
      fim.fechar = true;
      // Canal cheio: o escritor da outra ponta vê a marca depois da mensagem que tirar e esvazia o canal.
      (void)p.para[1 - lado]->try_send(boost::system::error_code{}, std::move(fim));
      auto prazo = std::make_shared<asio::steady_timer>(ex_, prazoEntrega);
      prazo->async_wait([prazo, v = outra->vivo](boost::system::error_code ec) {
        if (!ec) v->Abortar();
      });
      outra.reset();
    } else if (p.para[1 - lado]) {
      p.para[1 - lado]->close();
    }
    if (p.para[lado]) p.para[lado]->close();
    pares_.erase(it);
  }

  void EncerrarSessao(const std::string& sessao) {
    std::lock_guard l(mu_);
    auto it = pares_.lower_bound({sessao, INT64_MIN});
    while (it != pares_.end() && it->first.first == sessao) {
      encerrar(it->second);
      it = pares_.erase(it);
    }
  }

  void EncerrarTodos() {
    std::lock_guard l(mu_);
    parando_ = true;
    for (auto& [k, p] : pares_) encerrar(p);
    pares_.clear();
  }

  // Pontas de túnel conectadas agora.
  size_t Pontas() {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& [k, p] : pares_) n += (p.ponta[0] != nullptr) + (p.ponta[1] != nullptr);
    return n;
  }

 private:
  struct Par {
    std::shared_ptr<PontaTunel> ponta[2];
    std::shared_ptr<Canal> para[2];
  };

  static void derrubar(std::shared_ptr<PontaTunel>& p) {
    p->vivo->Abortar();
    p.reset();
  }
  void novaEpoca(Par& p) {
    for (auto& c : p.para) {
      if (c) c->close();
      c = std::make_shared<Canal>(ex_, capacidadeTunel);
    }
  }
  static void encerrar(Par& p) {
    for (auto& t : p.ponta)
      if (t) derrubar(t);
    for (auto& c : p.para)
      if (c) c->close();
  }

  asio::any_io_executor ex_;
  Central& central_;
  std::mutex mu_;
  bool parando_ = false;
  std::map<std::pair<std::string, int64_t>, Par> pares_;
};

}  // namespace kelvara::servidor
