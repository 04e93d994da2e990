/*
 * Builds each tray from a DescricaoBandeja as a GTK menu plus an AppIndicator, and keeps both
 * until the factory goes. criar writes the picture first, then makes the widgets, and sets up the
 * indicator last because it needs the icon's path and the finished menu. A click travels from
 * GTK's "activate" signal to ItemGtk::ativado and from there to the handler stored in the Bandeja.
 * Questions about the tray host go to one AnfitriaoBandeja instead, apart from any tray.
 */
#include "platform/bandeja_appindicator.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace pratovia::plataforma {

std::expected<void, std::string> escrever_png(const IconeRgba& icone, const PastaExecucao& pasta,
                                              std::string_view nome) {
  GdkPixbuf* pixbuf = criar_pixbuf(icone);
  if (!pixbuf) return std::unexpected(std::string("imagem do ícone inválida"));
  // Encoded in memory: gdk_pixbuf_save would open the file by its path and follow a link.
  gchar* bytes = nullptr;
  gsize tamanho = 0;
  GError* erro = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &tamanho, "png", &erro, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string msg = fmt::format("{}: {}", nome, erro ? erro->message : "?");
    if (erro) g_error_free(erro);
    return std::unexpected(msg);
  }
  // The view borrows GLib's buffer, so g_free must wait until gravar_ficheiro has returned. The
  // PNG may hold zero bytes, hence the explicit size.
  auto gravado = gravar_ficheiro(pasta, nome, std::string_view(bytes, tamanho));
  g_free(bytes);
  return gravado;
}

namespace {

// Ties one menu widget to an entry id. It holds its own reference to the widget, so definir_texto
// and definir_marca still have a live object while a caller keeps the item.
class ItemGtk final : public ItemBandeja {
 public:
  ItemGtk(GtkWidget* widget, std::string id, const AoMenuBandeja* ao_menu)
      : widget_(GTK_WIDGET(g_object_ref(widget))), id_(std::move(id)), ao_menu_(ao_menu) {
    g_signal_connect(widget_, "activate", G_CALLBACK(&ItemGtk::ativado), this);
  }
  ~ItemGtk() override {
    // The menu may keep the widget alive after this item is gone; a click would then reach a
    // destroyed object if the handler stayed connected.
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_unref(widget_);
  }
  void definir_texto(const std::string& texto) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), texto.c_str());
  }
  void definir_marca(bool marcado) override {
    if (!GTK_IS_CHECK_MENU_ITEM(widget_)) return;
    // Setting the mark activates the item in GTK; that is not a click of the user's.
    a_ajustar_ = true;
    // GTK emits "activate" inside this call, and only when the mark really changes, so the flag
    // has to cover just this line.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), marcado);
    a_ajustar_ = false;
  }

 private:
  static void ativado(GtkMenuItem*, gpointer dados) {
    auto* self = static_cast<ItemGtk*>(dados);
    // An empty std::function would throw when called, so a tray created without a menu handler
    // ignores clicks here.
    if (self->a_ajustar_ || !*self->ao_menu_) return;
    (*self->ao_menu_)(self->id_);
  }

  GtkWidget* widget_;
  std::string id_;
  // Borrowed from the Bandeja that owns the handler, not a copy.
  const AoMenuBandeja* ao_menu_;
  bool a_ajustar_ = false;
};

}  // namespace

// The state of one tray. The two GObject pointers are released by the factory's destructor, not by
// this struct.
struct FabricaBandejaAppIndicator::Bandeja {
  AppIndicator* indicador = nullptr;
  GtkWidget* menu = nullptr;
  AoMenuBandeja ao_menu;
  // The "connection-changed" handler gets this string's address, so it must not move or go away
  // while the indicator can still emit.
  std::string dica;
  AoIconeBandeja ao_icone;  // AppIndicator reports no icon clicks; kept for the shell's sake
  std::vector<std::shared_ptr<ItemGtk>> itens;
};

FabricaBandejaAppIndicator::FabricaBandejaAppIndicator(PastaExecucao pasta_icone)
    : pasta_icone_(std::move(pasta_icone)) {}

FabricaBandejaAppIndicator::~FabricaBandejaAppIndicator() {
  // Runs before bandejas_ frees the structs, because signal handlers point at their ao_menu and
  // dica. Clearing itens drops only the tray's share; an item a caller still holds keeps its
  // widget.
  for (auto& b : bandejas_) {
    b->itens.clear();
    if (b->indicador) g_object_unref(b->indicador);
    if (b->menu) g_object_unref(b->menu);
  }
}

std::expected<ItensBandeja, std::string> FabricaBandejaAppIndicator::criar(
    const DescricaoBandeja& descricao, AoMenuBandeja ao_menu, AoIconeBandeja ao_icone) {
  // On the heap from the start: the addresses of its members are handed out below, and they stay
  // the same when the pointer moves into bandejas_.
  auto bandeja = std::make_unique<Bandeja>();
  bandeja->ao_menu = std::move(ao_menu);
  bandeja->ao_icone = std::move(ao_icone);

  std::string icone;
  if (descricao.icone) {
    // An id of "rede" gives "rede-bandeja.png", so two trays with the same id share one file.
    const std::string nome = descricao.id + "-bandeja.png";
    if (auto r = escrever_png(*descricao.icone, pasta_icone_, nome); !r)
      return std::unexpected(r.error());
    // The host reads the file by its path.
    icone = (pasta_icone_.caminho / nome).string();
  }

  bandeja->menu = gtk_menu_new();
  // A new menu comes with a floating reference; sinking it makes the tray an owner, paired with
  // the unref in the destructor.
  g_object_ref_sink(bandeja->menu);
  ItensBandeja itens;
  for (const auto& entrada : descricao.menu) {
    GtkWidget* widget = nullptr;
    switch (entrada.tipo) {
      case EntradaMenuBandeja::Tipo::separador:
        widget = gtk_separator_menu_item_new();
        break;
      case EntradaMenuBandeja::Tipo::item:
        widget = gtk_menu_item_new_with_label(entrada.texto.c_str());
        break;
      case EntradaMenuBandeja::Tipo::marcavel:
        widget = gtk_check_menu_item_new_with_label(entrada.texto.c_str());
        // Done before ItemGtk connects to "activate", so the starting mark is not reported as a
        // click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entrada.marcado);
        break;
    }
    if (!widget) return std::unexpected(fmt::format("não foi possível criar {:?}", entrada.id));
    gtk_widget_set_sensitive(widget, entrada.ativo);
    gtk_menu_shell_append(GTK_MENU_SHELL(bandeja->menu), widget);
    // Separators get no item. An entry with an empty id still reports its clicks, but the caller
    // cannot reach it through the map. If two entries share an id, both stay clickable and the map
    // keeps the later one.
    if (entrada.tipo != EntradaMenuBandeja::Tipo::separador) {
      auto item = std::make_shared<ItemGtk>(widget, entrada.id, &bandeja->ao_menu);
      bandeja->itens.push_back(item);
      if (!entrada.id.empty()) itens[entrada.id] = item;
    }
  }
  gtk_widget_show_all(bandeja->menu);

  bandeja->indicador = app_indicator_new(descricao.id.c_str(), icone.c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!bandeja->indicador) return std::unexpected(std::string("não foi possível criar o ícone"));
  // The title (the host's tooltip) is set once a host is connected: the fallback status icon
  // of a desktop without one would carry it as an X window name like the main window's.
  bandeja->dica = descricao.dica;
  // The unary plus turns the lambda into the plain function pointer that G_CALLBACK casts. The
  // title is set again at each new connection to a host.
  g_signal_connect(bandeja->indicador, "connection-changed",
                   G_CALLBACK(+[](AppIndicator* indicador, gboolean ligado, gpointer dados) {
                     if (ligado)
                       app_indicator_set_title(indicador,
                                               static_cast<std::string*>(dados)->c_str());
                   }),
                   &bandeja->dica);
  app_indicator_set_menu(bandeja->indicador, GTK_MENU(bandeja->menu));
  app_indicator_set_status(bandeja->indicador, APP_INDICATOR_STATUS_ACTIVE);
  bandejas_.push_back(std::move(bandeja));
  return itens;
}

AnfitriaoBandeja& FabricaBandejaAppIndicator::anfitriao() {
  if (!anfitriao_) anfitriao_ = std::make_unique<AnfitriaoBandeja>();
  return *anfitriao_;
}

bool FabricaBandejaAppIndicator::anfitriao_presente() {
  return anfitriao().presente();
}

// Creates the AnfitriaoBandeja if there is none yet, so the handler can be set before anyone has
// asked whether a host is present.
void FabricaBandejaAppIndicator::ao_mudar_anfitriao(AoMudarAnfitriao tratador) {
  anfitriao().ao_mudar(std::move(tratador));
}

}  // namespace pratovia::plataforma
