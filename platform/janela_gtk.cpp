#include "platform/janela_gtk.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

#include "platform/transferencias_webkit.hpp"

namespace pratovia::plataforma {

// ---- the WebKitGTK window ----

struct FabricaJanelasGtk::Contexto {
  OpcoesWeb opcoes;
  WebKitWebContext* web = nullptr;

  ~Contexto() {
    if (web != nullptr) g_object_unref(web);
  }
};

namespace {

void responder_esquema(WebKitURISchemeRequest* pedido, gpointer dados) {
  auto* contexto = static_cast<FabricaJanelasGtk::Contexto*>(dados);
  const char* caminho = webkit_uri_scheme_request_get_path(pedido);
  std::optional<RespostaEsquema> resposta;
  if (contexto->opcoes.servir) resposta = contexto->opcoes.servir(caminho ? caminho : "/");
  if (!resposta) {
    GError* erro =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "não encontrado: %s", caminho ? caminho : "");
    webkit_uri_scheme_request_finish_error(pedido, erro);
    g_error_free(erro);
    return;
  }
  GBytes* bytes = g_bytes_new(resposta->conteudo.data(), resposta->conteudo.size());
  GInputStream* fluxo = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(fluxo, static_cast<gint64>(resposta->conteudo.size()));
  webkit_uri_scheme_response_set_content_type(r, resposta->tipo.c_str());
  webkit_uri_scheme_response_set_status(r, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(pedido, r);
  g_object_unref(r);
  g_object_unref(fluxo);
  g_bytes_unref(bytes);
}

// A property of the data manager exists in this WebKitGTK build (some are retired over time).
bool tem_propriedade(const char* nome) {
  gpointer classe = g_type_class_ref(WEBKIT_TYPE_WEBSITE_DATA_MANAGER);
  const bool tem = g_object_class_find_property(G_OBJECT_CLASS(classe), nome) != nullptr;
  g_type_class_unref(classe);
  return tem;
}

WebKitWebContext* criar_contexto_web(FabricaJanelasGtk::Contexto& contexto) {
  const auto& o = contexto.opcoes;
  WebKitWebsiteDataManager* dados = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", o.pasta_dados.c_str(),
                   "base-cache-directory", o.pasta_cache.c_str(), nullptr));
  if (!o.pasta_service_workers.empty() &&
      tem_propriedade("service-worker-registrations-directory")) {
    // Construct-only: a fresh manager with the extra folder.
    g_object_unref(dados);
    dados = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", o.pasta_dados.c_str(),
        "base-cache-directory", o.pasta_cache.c_str(), "service-worker-registrations-directory",
        o.pasta_service_workers.c_str(), nullptr));
  }
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(dados);
  g_object_unref(dados);
  escutar_transferencias(web);
  if (!o.esquema.empty()) {
    webkit_web_context_register_uri_scheme(web, o.esquema.c_str(), responder_esquema, &contexto,
                                           nullptr);
    WebKitSecurityManager* seguranca = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(seguranca, o.esquema.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(seguranca, o.esquema.c_str());
  }
  return web;
}

// The icons as a list of new pixbufs, for GTK's icon lists; free with libertar_pixbufs.
GList* lista_pixbufs(const std::vector<IconeRgba>& icones) {
  GList* lista = nullptr;
  for (const IconeRgba& icone : icones)
    if (GdkPixbuf* p = criar_pixbuf(icone)) lista = g_list_append(lista, p);
  return lista;
}

void libertar_pixbufs(GList* lista) {
  g_list_free_full(lista, g_object_unref);
}

ResultadoJanela sem_janela() {
  return std::unexpected("a janela já foi fechada");
}

class JanelaGtk final : public Janela {
 public:
  JanelaGtk(const DescricaoJanela& d, TratadorEventoJanela tratador, WebKitWebContext* web,
            const std::function<void(WebKitWebView*, const std::string&)>& preparar)
      : rotulo_(d.rotulo), tratador_(std::move(tratador)) {
    janela_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(janela_);
    gtk_window_set_title(GTK_WINDOW(janela_), d.titulo.c_str());
    gtk_widget_set_name(janela_, d.rotulo.c_str());
    gtk_window_set_role(GTK_WINDOW(janela_), d.rotulo.c_str());
    gtk_window_set_default_size(GTK_WINDOW(janela_), d.largura, d.altura);
    if (d.centrada) gtk_window_set_position(GTK_WINDOW(janela_), GTK_WIN_POS_CENTER);
    if (GList* icones = lista_pixbufs(d.icones)) {
      gtk_window_set_icon_list(GTK_WINDOW(janela_), icones);
      libertar_pixbufs(icones);
    }
    {
#if defined(__SANITIZE_ADDRESS__)
      // WebKit's view constructor fills JavaScriptCore tables that it keeps for the process,
      // through its own frames, which have no symbols to suppress: what it takes here is not
      // checked for leaks. The view belongs to its window, whose leak is still reported.
      __lsan::ScopedDisabler tabelas_do_webkit;
#endif
      vista_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
    }
    if (d.largura_minima > 0 || d.altura_minima > 0)
      gtk_widget_set_size_request(GTK_WIDGET(vista_), d.largura_minima, d.altura_minima);
    gtk_container_add(GTK_CONTAINER(janela_), GTK_WIDGET(vista_));
    g_signal_connect(janela_, "delete-event", G_CALLBACK(ao_pedido_fecho), this);
    g_signal_connect(janela_, "destroy", G_CALLBACK(ao_destruir), this);
    g_signal_connect(vista_, "load-changed", G_CALLBACK(ao_carregar), this);
    g_signal_connect(vista_, "web-process-terminated", G_CALLBACK(ao_fim_processo_web), this);
    if (d.maximizada) gtk_window_maximize(GTK_WINDOW(janela_));
    if (preparar) preparar(vista_, d.rotulo);
    carregar(d.url);
    gtk_widget_show(GTK_WIDGET(vista_));
    // Iconified before it is mapped: it maps straight into the dock or taskbar.
    if (d.minimizada) gtk_window_iconify(GTK_WINDOW(janela_));
    if (d.visivel) gtk_widget_show(janela_);
  }

  ~JanelaGtk() override {
    destruir();
    g_object_unref(janela_);
  }

  const std::string& rotulo() const override {
    return rotulo_;
  }

  ResultadoJanela mostrar() override {
    if (fechada_) return sem_janela();
    gtk_widget_show(janela_);
    return {};
  }
  ResultadoJanela esconder() override {
    if (fechada_) return sem_janela();
    gtk_widget_hide(janela_);
    return {};
  }
  ResultadoJanela desminimizar() override {
    if (fechada_) return sem_janela();
    gtk_window_deiconify(GTK_WINDOW(janela_));
    return {};
  }
  ResultadoJanela minimizar() override {
    if (fechada_) return sem_janela();
    gtk_window_iconify(GTK_WINDOW(janela_));
    return {};
  }
  ResultadoJanela focar() override {
    if (fechada_) return sem_janela();
    gtk_window_present(GTK_WINDOW(janela_));
    return {};
  }
  ResultadoJanela navegar(const std::string& url) override {
    if (fechada_) return sem_janela();
    // WebKit can lose a load asked for while the view's first one is still starting its web
    // process: the view then stays blank for good. Such a navigation waits for the first page
    // to end, and only the last one asked for is made. The same holds for the first load after
    // the page process ended, which starts a new one.
    if (a_arrancar_) {
      retida_ = url;
      return {};
    }
    carregar(url);
    return {};
  }
  bool visivel() const override {
    return !fechada_ && gtk_widget_get_visible(janela_);
  }
  std::string url_atual() const override {
    if (fechada_) return {};
    const char* uri = webkit_web_view_get_uri(vista_);
    return uri ? uri : "";
  }

  void capturar_png(std::filesystem::path destino,
                    std::function<void(ResultadoJanela)> feito) override {
    if (fechada_) {
      feito(sem_janela());
      return;
    }
    auto* pedido = new PedidoCaptura{std::move(destino), std::move(feito)};
    webkit_web_view_get_snapshot(vista_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, ao_capturar, pedido);
  }

  void executar_funcao_js(
      std::string corpo, std::map<std::string, std::string> argumentos,
      std::function<void(std::expected<std::string, std::string>)> feito) override {
    if (fechada_) {
      feito(std::unexpected(sem_janela().error()));
      return;
    }
    GVariantBuilder dicionario;
    g_variant_builder_init(&dicionario, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [nome, valor] : argumentos)
      g_variant_builder_add(&dicionario, "{sv}", nome.c_str(), g_variant_new_string(valor.c_str()));
    auto* pedido = new PedidoScript{std::move(feito)};
    webkit_web_view_call_async_javascript_function(
        vista_, corpo.c_str(), static_cast<gssize>(corpo.size()),
        g_variant_builder_end(&dicionario), nullptr, nullptr, nullptr, ao_executar, pedido);
  }

  void destruir() override {
    if (fechada_) return;
    fechada_ = true;
    definir_tratador_vista(vista_, nullptr);
    g_signal_handlers_disconnect_by_data(janela_, this);
    g_signal_handlers_disconnect_by_data(vista_, this);
    gtk_widget_destroy(janela_);
  }

  void definir_tratador_transferencias(TratadorTransferencia tratador) override {
    if (fechada_) return;
    definir_tratador_vista(vista_, std::move(tratador));
  }

 private:
  struct PedidoCaptura {
    std::filesystem::path destino;
    std::function<void(ResultadoJanela)> feito;
  };
  struct PedidoScript {
    std::function<void(std::expected<std::string, std::string>)> feito;
  };

  static void ao_executar(GObject* origem, GAsyncResult* resultado, gpointer dados) {
    std::unique_ptr<PedidoScript> pedido(static_cast<PedidoScript*>(dados));
    GError* erro = nullptr;
    JSCValue* valor = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(origem),
                                                                            resultado, &erro);
    if (valor == nullptr) {
      std::string texto = erro ? erro->message : "o script não devolveu nada";
      if (erro) g_error_free(erro);
      pedido->feito(std::unexpected(std::move(texto)));
      return;
    }
    gchar* texto = jsc_value_to_string(valor);
    std::string r = texto ? texto : "";
    g_free(texto);
    g_object_unref(valor);
    pedido->feito(std::move(r));
  }

  static gboolean ao_pedido_fecho(GtkWidget*, GdkEvent*, gpointer dados) {
    auto* self = static_cast<JanelaGtk*>(dados);
    EventoJanela evento{TipoEventoJanela::pedido_fecho, {}, false};
    if (self->tratador_) self->tratador_(*self, evento);
    return evento.impedir_fecho ? TRUE : FALSE;
  }

  static void ao_destruir(GtkWidget*, gpointer dados) {
    auto* self = static_cast<JanelaGtk*>(dados);
    self->fechada_ = true;
  }

  static void ao_carregar(WebKitWebView* vista, WebKitLoadEvent tipo, gpointer dados) {
    if (tipo != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<JanelaGtk*>(dados);
    // A first page that is left at once is not reported: the window's first page is the one
    // it was sent to.
    if (self->soltar_retida()) return;
    const char* uri = webkit_web_view_get_uri(vista);
    EventoJanela evento{TipoEventoJanela::pagina_carregada, uri ? uri : "", false};
    if (self->tratador_) self->tratador_(*self, evento);
  }

  // A load; the first one after the page process ended starts a new process, so a navigation
  // asked for meanwhile waits for it.
  void carregar(const std::string& url) {
    if (sem_processo_) {
      sem_processo_ = false;
      a_arrancar_ = true;
    }
    webkit_web_view_load_uri(vista_, url.c_str());
  }

  // Once a load that started the page process has ended (a failed one too), the window goes
  // where it was sent meanwhile. True when it was sent somewhere.
  bool soltar_retida() {
    if (!a_arrancar_) return false;
    a_arrancar_ = false;
    if (!retida_) return false;
    carregar(*std::exchange(retida_, std::nullopt));
    return true;
  }

  // A page process that ends during such a load ends that load without a finish. The handler
  // decides what the view loads next, unless a held navigation has just been made.
  static void ao_fim_processo_web(WebKitWebView* vista, WebKitWebProcessTerminationReason razao,
                                  gpointer dados) {
    auto* self = static_cast<JanelaGtk*>(dados);
    const char* uri = webkit_web_view_get_uri(vista);
    EventoJanela evento{TipoEventoJanela::fim_processo_pagina, uri ? uri : "", false};
    evento.motivo = razao == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? MotivoFimPagina::memoria
                    : razao == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? MotivoFimPagina::pedido
                                                                      : MotivoFimPagina::falhou;
    self->sem_processo_ = true;
    evento.navegacao_solta = self->soltar_retida();
    if (self->tratador_) self->tratador_(*self, evento);
  }

  static void ao_capturar(GObject* origem, GAsyncResult* resultado, gpointer dados) {
    std::unique_ptr<PedidoCaptura> pedido(static_cast<PedidoCaptura*>(dados));
    GError* erro = nullptr;
    cairo_surface_t* superficie =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(origem), resultado, &erro);
    if (superficie == nullptr) {
      std::string texto = erro ? erro->message : "captura sem imagem";
      if (erro) g_error_free(erro);
      pedido->feito(std::unexpected(std::move(texto)));
      return;
    }
    const cairo_status_t estado = cairo_surface_write_to_png(superficie, pedido->destino.c_str());
    cairo_surface_destroy(superficie);
    if (estado != CAIRO_STATUS_SUCCESS) {
      pedido->feito(std::unexpected(std::string(cairo_status_to_string(estado))));
      return;
    }
    pedido->feito({});
  }

  std::string rotulo_;
  TratadorEventoJanela tratador_;
  GtkWidget* janela_ = nullptr;
  WebKitWebView* vista_ = nullptr;
  bool fechada_ = false;
  // A load that starts the view's page process is under way: the first one, or the first
  // after that process ended.
  bool a_arrancar_ = false;
  bool sem_processo_ = true;           // the next load starts a page process
  std::optional<std::string> retida_;  // a navigation asked for meanwhile
};

}  // namespace

FabricaJanelasGtk::FabricaJanelasGtk(OpcoesWeb opcoes) : contexto_(std::make_shared<Contexto>()) {
  contexto_->opcoes = std::move(opcoes);
}

FabricaJanelasGtk::~FabricaJanelasGtk() = default;

std::expected<std::shared_ptr<Janela>, std::string> FabricaJanelasGtk::criar(
    const DescricaoJanela& descricao, TratadorEventoJanela tratador) {
  if (contexto_->web == nullptr) contexto_->web = criar_contexto_web(*contexto_);
  return std::make_shared<JanelaGtk>(descricao, std::move(tratador), contexto_->web,
                                     contexto_->opcoes.preparar_vista);
}

std::vector<NoRenderizacao> nos_renderizacao(const std::filesystem::path& pasta_dri,
                                             const std::filesystem::path& pasta_drm) {
  std::vector<NoRenderizacao> nos;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(pasta_dri, ec)) {
    const std::string nome = e.path().filename().string();
    if (!nome.starts_with("renderD")) continue;
    // /sys/class/drm/renderD128/device/driver links to the driver's folder, named after it.
    std::error_code ec_driver;
    const auto driver =
        std::filesystem::read_symlink(pasta_drm / nome / "device" / "driver", ec_driver);
    nos.push_back({e.path(), ec_driver ? std::string() : driver.filename().string()});
  }
  std::ranges::sort(nos, {}, &NoRenderizacao::caminho);
  return nos;
}

void FabricaJanelasGtk::definir_icones_padrao(std::vector<IconeRgba> icones) {
  GList* lista = lista_pixbufs(icones);
  gtk_window_set_default_icon_list(lista);
  libertar_pixbufs(lista);
}

}  // namespace pratovia::plataforma
