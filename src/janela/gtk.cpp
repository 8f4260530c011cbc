// Janela GTK 3 com WebKitGTK 4.1: a página vem dos arquivos embutidos pelo esquema kelvara:// e
// conversa com o programa pelos manipuladores de mensagem do WebKit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tarefas.h"
#include "janela/janela.h"
#include "janela/pagina.h"

namespace kelvara::janela {
namespace {

constexpr const char* kEsquema = "kelvara";
constexpr const char* kInicio = "kelvara://app/index.html";

// Bridges program threads and the GTK thread. Emitir, DefinirTitulo, Sair and Trazer may be called
// from other threads: they only queue a function, which drenar later runs inside the GTK loop. In
// the other direction, aoReceber takes a message from the page, hands the call to a background
// task and queues the reply the same way. Rodar owns the whole life of the window and blocks until
// fechar ends the loop.
class JanelaGtk final : public Janela {
 public:
  explicit JanelaGtk(Opcoes o) : o_(std::move(o)) {}

  base::Status Rodar() override;
  void Emitir(const std::string& evento, const std::string& json) override {
    // evento is quoted and escaped here, but json is inserted as it is and must already be valid
    // JSON text.
    std::string js = R"({"evento":)" + nlohmann::json(evento).dump() + R"(,"dados":)" + json + "}";
    postar([this, js = std::move(js)] { entregar(js); });
  }
  void DefinirTitulo(const std::string& t) override {
    postar([this, t] { gtk_window_set_title(GTK_WINDOW(win_), t.c_str()); });
  }
  void Sair() override {
    postar([this] { fechar(); });
  }
  void Trazer() override {
    postar([this] { gtk_window_present(GTK_WINDOW(win_)); });
  }

 private:
  // Leva uma função à tarefa do GTK (o único lugar onde se mexe na janela).
  void postar(std::function<void()> f) {
    std::lock_guard l(mu_);
    // Once Rodar has begun its final cleanup, new work is dropped silently, because win_ and view_
    // are about to go away.
    if (encerrada_) return;
    fila_.push_back(std::move(f));
    // One idle source serves the whole queue: ten calls before the loop gets a turn add ten
    // functions but a single source.
    if (!agendado_) {
      agendado_ = true;
      fonte_ = g_idle_add(&JanelaGtk::drenar, this);
    }
  }
  static gboolean drenar(gpointer p) {
    auto* j = static_cast<JanelaGtk*>(p);
    std::deque<std::function<void()>> fila;
    {
      std::lock_guard l(j->mu_);
      // The queue is swapped out so the functions run without the lock. One of them may call
      // postar, which would deadlock on mu_ if it were still held. Since agendado_ is already
      // false by then, such a call schedules a new source.
      fila.swap(j->fila_);
      j->agendado_ = false;
      // This source removes itself on return, so its id must not be left for Rodar to remove
      // again.
      j->fonte_ = 0;
    }
    for (auto& f : fila) f();
    return G_SOURCE_REMOVE;
  }
  // Mensagem do programa à ponte da página.
  void entregar(const std::string& msg) {
    // msg is JSON placed directly as a JavaScript expression. If the page has not defined its
    // bridge yet, the guard makes the script do nothing and the message is lost.
    std::string js = "window.__kelvara && window.__kelvara.receber(" + msg + ");";
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  // Fechamento ordenado, uma vez só: a janela some, o programa para e o laço do GTK termina.
  void fechar() {
    if (fechando_) return;
    // Set before events are pumped below, because a pending close event can enter this method
    // again.
    fechando_ = true;
    // Hiding and then draining the events lets the window vanish at once, even if aoFechar takes
    // long to stop the program.
    gtk_widget_hide(win_);
    while (gtk_events_pending()) gtk_main_iteration();
    if (o_.aoFechar) o_.aoFechar();
    gtk_main_quit();
  }

  static void aoPedirArquivo(WebKitURISchemeRequest* req, gpointer) {
    const char* caminho = webkit_uri_scheme_request_get_path(req);
    std::string_view nome = caminho ? caminho : "";
    while (nome.starts_with('/')) nome.remove_prefix(1);
    auto a = ArquivoDaPagina(nome);
    if (!a) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "não encontrado");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    // Os dados são estáticos (embutidos): o fluxo não os copia nem libera.
    GInputStream* s = g_memory_input_stream_new_from_data(a->dados.data(), static_cast<gssize>(a->dados.size()), nullptr);
    // Drops parameters, so "text/html; charset=utf-8" becomes "text/html". Without a semicolon,
    // find returns npos and the whole type is kept.
    std::string tipo(a->tipo.substr(0, a->tipo.find(';')));
    webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(a->dados.size()), tipo.c_str());
    g_object_unref(s);
  }

  // Expects a string holding a JSON object with id, metodo and optionally args. Anything else is
  // ignored without a reply, as there may be no id to answer to.
  static void aoReceber(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
    auto* j = static_cast<JanelaGtk*>(p);
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    if (!jsc_value_is_string(v)) return;
    char* texto = jsc_value_to_string(v);
    // Exceptions are turned off, so bad JSON yields a discarded value that fails is_object below.
    auto m = nlohmann::json::parse(texto, nullptr, false);
    g_free(texto);
    // On a non-const object, [] inserts null for a missing key, so a message without metodo fails
    // is_string instead of throwing.
    if (!m.is_object() || !m.contains("id") || !m["metodo"].is_string()) return;
    auto id = m["id"];
    std::string metodo = m["metodo"];
    auto args = m.contains("args") ? m["args"] : nlohmann::json::array();
    if (metodo == "__copiar") {
      // A área de transferência é do GTK: a página do esquema próprio não tem a do navegador.
      bool ok = args.is_array() && args.size() == 1 && args[0].is_string();
      if (ok)
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), args[0].get<std::string>().c_str(), -1);
      // Signal handlers already run on the GTK thread, so the reply needs no trip through postar.
      j->entregar(R"({"id":)" + id.dump() + R"(,"resultado":)" + (ok ? "true" : "false") + "}");
      return;
    }
    // Runs outside the GTK thread so that a slow method does not freeze the window. The captures
    // are copies because the locals of this handler are gone by then.
    j->chamadas_.Iniciar([j, id, metodo, a = args.dump()](std::stop_token) {
      auto r = j->o_.chamar ? j->o_.chamar(metodo, a) : base::Resultado<std::string>(base::Falha("sem métodos"));
      // The result must be JSON text already, while an error is quoted here. With id 7 and result
      // [1] the page gets {"id":7,"resultado":[1]}.
      std::string msg = R"({"id":)" + id.dump() +
                        (r ? R"(,"resultado":)" + *r : R"(,"erro":)" + nlohmann::json(r.error().Texto()).dump()) + "}";
      j->postar([j, msg] { j->entregar(msg); });
    });
  }

  // Só a própria página navega dentro da janela.
  static gboolean aoDecidir(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType tipo, gpointer) {
    if (tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || tipo == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* acao = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
      if (tipo == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !g_str_has_prefix(uri, "kelvara://app/")) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
    }
    // FALSE leaves the decision to WebKit's default handling; TRUE above says it was already
    // taken.
    return FALSE;
  }

  static gboolean aoFecharJanela(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<JanelaGtk*>(p)->fechar();
    // TRUE keeps GTK from destroying the window itself, since fechar and the end of Rodar still
    // use win_.
    return TRUE;
  }

  // Apoio de teste (Opcoes::captura): quando a página desenhou uma tela, grava a imagem e o texto.
  void capturarQuandoDesenhar() {
    if (o_.captura.empty()) return;
    captura_ = o_.captura;
    // Polls every 200 ms until a capture is taken or the window closes. An evaluation may still be
    // pending when the next one starts, which is why aoAvaliar tests capturado_ again.
    g_timeout_add(200, [](gpointer d) -> gboolean {
      auto* j = static_cast<JanelaGtk*>(d);
      if (j->capturado_ || j->fechando_) return G_SOURCE_REMOVE;
      const char* js = "JSON.stringify({titulo: document.title, texto: document.getElementById('app') ? "
                       "document.getElementById('app').innerText : ''})";
      webkit_web_view_evaluate_javascript(j->view_, js, -1, nullptr, nullptr, nullptr, &JanelaGtk::aoAvaliar, j);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  static void aoAvaliar(GObject* o, GAsyncResult* res, gpointer d) {
    auto* j = static_cast<JanelaGtk*>(d);
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
    if (!v) return;
    char* s = jsc_value_to_string(v);
    std::string texto = s ? s : "";
    g_free(s);
    g_object_unref(v);
    auto m = nlohmann::json::parse(texto, nullptr, false);
    if (j->capturado_ || !m.is_object() || !m["texto"].is_string() || m["texto"].get<std::string>().empty()) return;
    // Com capturaTexto, só a tela que tem esse texto (a primeira tela pode ser trocada logo).
    const std::string& esperado = j->o_.capturaTexto;
    if (!esperado.empty() && m["texto"].get<std::string>().find(esperado) == std::string::npos) return;
    // Set before the snapshot is requested, so answers from other pending evaluations do not start
    // a second capture.
    j->capturado_ = true;
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is renamed.
    std::ofstream(j->captura_ + ".txt.tmp") << "janela=" << gtk_window_get_title(GTK_WINDOW(j->win_)) << "\n"
                                        << "pagina=" << m["titulo"].get<std::string>() << "\n"
                                        << "texto=" << m["texto"].get<std::string>() << "\n";
    std::rename((j->captura_ + ".txt.tmp").c_str(), (j->captura_ + ".txt").c_str());
    webkit_web_view_get_snapshot(j->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 [](GObject* o2, GAsyncResult* r2, gpointer d2) {
                                   auto* jj = static_cast<JanelaGtk*>(d2);
                                   cairo_surface_t* sup = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o2), r2, nullptr);
                                   if (!sup) return;
                                   // Nome final só com a imagem inteira: quem espera o arquivo não lê metade.
                                   std::string tmp = jj->captura_ + ".png.tmp";
                                   cairo_surface_write_to_png(sup, tmp.c_str());
                                   cairo_surface_destroy(sup);
                                   std::rename(tmp.c_str(), (jj->captura_ + ".png").c_str());
                                   base::Log("janela: captura gravada");
                                 },
                                 j);
  }

  Opcoes o_;
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  base::GrupoTarefas chamadas_;
  // Read and written only on the GTK thread, like capturado_, and so not covered by mu_.
  bool fechando_ = false;
  std::string captura_;
  bool capturado_ = false;

  // Guards the four fields below, which postar may touch from any thread.
  std::mutex mu_;
  std::deque<std::function<void()>> fila_;
  bool agendado_ = false;
  bool encerrada_ = false;
  guint fonte_ = 0;
};

base::Status JanelaGtk::Rodar() {
  if (!gtk_init_check(nullptr, nullptr))
    return base::Falha("não foi possível abrir a janela (sem tela gráfica?); use --janela=navegador");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, kEsquema, &JanelaGtk::aoPedirArquivo, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), kEsquema);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The detail after :: must match the name registered on the next line. Connecting first leaves
  // no moment when a message could arrive without a handler.
  g_signal_connect(ucm, "script-message-received::kelvara", G_CALLBACK(&JanelaGtk::aoReceber), this);
  webkit_user_content_manager_register_script_message_handler(ucm, "kelvara");
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  // The view holds its own reference, so the one from creation is released.
  g_object_unref(ucm);
  // Turns 0 to 255 channels into the 0.0 to 1.0 range GDK uses: 51 becomes 0.2.
  GdkRGBA fundo{o_.fundo[0] / 255.0, o_.fundo[1] / 255.0, o_.fundo[2] / 255.0, o_.fundo[3] / 255.0};
  webkit_web_view_set_background_color(view_, &fundo);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&JanelaGtk::aoDecidir), this);
  // O processo da página caiu: recarrega, em vez de deixar a janela em branco.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     base::Log("janela: o processo da página terminou; recarregando");
                     webkit_web_view_load_uri(v, kInicio);
                   }),
                   nullptr);

  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win_), o_.titulo.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win_), o_.largura, o_.altura);
  GdkGeometry g{};
  g.min_width = o_.larguraMinima;
  g.min_height = o_.alturaMinima;
  gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  g_signal_connect(win_, "delete-event", G_CALLBACK(&JanelaGtk::aoFecharJanela), this);

  webkit_web_view_load_uri(view_, kInicio);
  gtk_widget_show_all(win_);
  capturarQuandoDesenhar();
  // The window exists by now but the loop has not started, so whatever this callback posts waits
  // until gtk_main runs.
  if (o_.aoIniciar) o_.aoIniciar();
  gtk_main();

  // Comes before encerrada_ is set: replies queued up to then are discarded by the clear below,
  // and later ones by the test in postar.
  chamadas_.Parar();
  {
    std::lock_guard l(mu_);
    encerrada_ = true;
    fila_.clear();
    // A source still pending would call drenar with a pointer to this object after Rodar returns,
    // when the object may be gone.
    if (fonte_) g_source_remove(fonte_);
    fonte_ = 0;
  }
  gtk_widget_destroy(win_);
  while (gtk_events_pending()) gtk_main_iteration();
  return {};
}

}  // namespace

std::unique_ptr<Janela> NovaJanelaGtk(Opcoes o) { return std::make_unique<JanelaGtk>(std::move(o)); }

}  // namespace kelvara::janela
