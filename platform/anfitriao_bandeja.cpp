#include "platform/anfitriao_bandeja.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/descritores.hpp"

// Last: Xlib's macros (None, Bool, Status…) would clash with the headers above.
#include <X11/Xlib.h>

namespace pratovia::plataforma {

namespace {

constexpr const char* NOME_VIGIA = "org.kde.StatusNotifierWatcher";
constexpr const char* CAMINHO_VIGIA = "/StatusNotifierWatcher";
constexpr const char* PROPRIEDADE_HOSPEDEIRO = "IsStatusNotifierHostRegistered";
// A watcher that does not answer within this is taken as none (the start waits for it once).
constexpr int PRAZO_LEITURA_MS = 1000;

// The value of IsStatusNotifierHostRegistered in a Get reply ("(v)"); false for anything else.
bool hospedeiro_na_resposta(GVariant* resposta) {
  if (resposta == nullptr) return false;
  GVariant* valor = nullptr;
  g_variant_get(resposta, "(v)", &valor);
  const bool sim =
      g_variant_is_of_type(valor, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(valor);
  g_variant_unref(valor);
  return sim;
}

GVariant* parametros_leitura() {
  return g_variant_new("(ss)", NOME_VIGIA, PROPRIEDADE_HOSPEDEIRO);
}

}  // namespace

struct AnfitriaoBandeja::Estado : std::enable_shared_from_this<AnfitriaoBandeja::Estado> {
  std::function<void(bool)> tratador;
  bool sni = false;     // a watcher with a host registered
  bool xembed = false;  // the tray selection has an owner
  bool anunciado = false;

  GDBusConnection* ligacao = nullptr;
  GCancellable* cancelar = nullptr;
  guint vigia_nome = 0;
  guint sinais_vigia = 0;
  guint sinais_propriedades = 0;
  // Replies may arrive out of order: only the last read asked for counts.
  std::uint64_t leituras = 0;

  GdkDisplay* ecra = nullptr;
  Atom selecao = None;
  Atom gestor = None;
  Window raiz = None;
  Window dono = None;
  bool com_filtro = false;

  bool presente() const { return sni || xembed; }

  void atualizar() {
    const bool agora = presente();
    if (agora == anunciado) return;
    anunciado = agora;
    // A copy: the handler may replace itself.
    if (auto t = tratador) t(agora);
  }

  // ---- the StatusNotifierItem watcher ----

  struct Leitura {
    std::weak_ptr<Estado> estado;
    std::uint64_t numero;
  };

  void pedir_leitura() {
    auto* leitura = new Leitura{weak_from_this(), ++leituras};
    g_dbus_connection_call(ligacao, NOME_VIGIA, CAMINHO_VIGIA, "org.freedesktop.DBus.Properties",
                           "Get", parametros_leitura(), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, PRAZO_LEITURA_MS, cancelar,
                           &Estado::lido, leitura);
  }

  static void lido(GObject* fonte, GAsyncResult* resultado, gpointer dados) {
    std::unique_ptr<Leitura> leitura(static_cast<Leitura*>(dados));
    GVariant* resposta =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(fonte), resultado, nullptr);
    const bool sim = hospedeiro_na_resposta(resposta);
    if (resposta) g_variant_unref(resposta);
    auto estado = leitura->estado.lock();
    if (!estado || leitura->numero != estado->leituras) return;
    estado->sni = sim;
    estado->atualizar();
  }

  static void apareceu(GDBusConnection*, const gchar*, const gchar*, gpointer dados) {
    static_cast<Estado*>(dados)->pedir_leitura();
  }

  static void desapareceu(GDBusConnection*, const gchar*, gpointer dados) {
    auto* e = static_cast<Estado*>(dados);
    ++e->leituras;  // a reply still on its way is stale
    e->sni = false;
    e->atualizar();
  }

  // StatusNotifierHostRegistered / Unregistered, or the watcher's PropertiesChanged.
  static void sinal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, gpointer dados) {
    static_cast<Estado*>(dados)->pedir_leitura();
  }

  void vigiar_barramento() {
    bool ligado = com_descritores_para_glib(
        [&] { ligacao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); });
    if (!ligado || ligacao == nullptr) return;
    cancelar = g_cancellable_new();
    // The first answer now, so the window starts the right way.
    (void)com_descritores_para_glib([&] {
      GVariant* resposta = g_dbus_connection_call_sync(
          ligacao, NOME_VIGIA, CAMINHO_VIGIA, "org.freedesktop.DBus.Properties", "Get",
          parametros_leitura(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
          PRAZO_LEITURA_MS, nullptr, nullptr);
      sni = hospedeiro_na_resposta(resposta);
      if (resposta) g_variant_unref(resposta);
    });
    sinais_vigia = g_dbus_connection_signal_subscribe(
        ligacao, nullptr, NOME_VIGIA, nullptr, CAMINHO_VIGIA, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Estado::sinal, this, nullptr);
    sinais_propriedades = g_dbus_connection_signal_subscribe(
        ligacao, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", CAMINHO_VIGIA,
        NOME_VIGIA, G_DBUS_SIGNAL_FLAGS_NONE, &Estado::sinal, this, nullptr);
    vigia_nome =
        g_bus_watch_name_on_connection(ligacao, NOME_VIGIA, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Estado::apareceu, &Estado::desapareceu, this, nullptr);
  }

  void largar_barramento() {
    if (ligacao == nullptr) return;
    g_cancellable_cancel(cancelar);
    if (vigia_nome) g_bus_unwatch_name(vigia_nome);
    if (sinais_vigia) g_dbus_connection_signal_unsubscribe(ligacao, sinais_vigia);
    if (sinais_propriedades) g_dbus_connection_signal_unsubscribe(ligacao, sinais_propriedades);
    g_object_unref(cancelar);
    g_object_unref(ligacao);
    ligacao = nullptr;
  }

  // ---- the XEmbed tray ----

  // Reads the selection's owner and asks to hear of its end, under a server grab so the owner
  // cannot go in between (as a tray icon does).
  void ler_dono() {
    Display* x = GDK_DISPLAY_XDISPLAY(ecra);
    gdk_x11_display_grab(ecra);
    dono = XGetSelectionOwner(x, selecao);
    if (dono != None) {
      gdk_x11_display_error_trap_push(ecra);
      XSelectInput(x, dono, StructureNotifyMask);
      gdk_x11_display_error_trap_pop_ignored(ecra);
    }
    gdk_x11_display_ungrab(ecra);
    XFlush(x);
    xembed = dono != None;
  }

  static GdkFilterReturn filtrar(GdkXEvent* bruto, GdkEvent*, gpointer dados) {
    auto* e = static_cast<Estado*>(dados);
    const auto* ev = static_cast<const XEvent*>(bruto);
    // A new tray announces itself to the root window; an old one's window is destroyed.
    const bool novo_dono = ev->type == ClientMessage && ev->xclient.window == e->raiz &&
                           ev->xclient.message_type == e->gestor &&
                           static_cast<Atom>(ev->xclient.data.l[1]) == e->selecao;
    const bool dono_foi =
        ev->type == DestroyNotify && e->dono != None && ev->xdestroywindow.window == e->dono;
    if (novo_dono || dono_foi) {
      e->ler_dono();
      e->atualizar();
    }
    return GDK_FILTER_CONTINUE;
  }

  void vigiar_x11() {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return;
    ecra = d;
    Display* x = GDK_DISPLAY_XDISPLAY(d);
    GdkScreen* s = gdk_display_get_default_screen(d);
    const std::string nome =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(s));
    selecao = XInternAtom(x, nome.c_str(), False);
    gestor = XInternAtom(x, "MANAGER", False);
    GdkWindow* r = gdk_screen_get_root_window(s);
    raiz = gdk_x11_window_get_xid(r);
    // The MANAGER announcement is sent to the root window's structure listeners.
    gdk_window_set_events(r,
                          static_cast<GdkEventMask>(gdk_window_get_events(r) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(nullptr, &Estado::filtrar, this);
    com_filtro = true;
    ler_dono();
  }

  void largar_x11() {
    if (com_filtro) gdk_window_remove_filter(nullptr, &Estado::filtrar, this);
    com_filtro = false;
  }
};

AnfitriaoBandeja::AnfitriaoBandeja() : estado_(std::make_shared<Estado>()) {
  estado_->vigiar_barramento();
  estado_->vigiar_x11();
  estado_->anunciado = estado_->presente();
}

AnfitriaoBandeja::~AnfitriaoBandeja() {
  estado_->tratador = nullptr;
  estado_->largar_barramento();
  estado_->largar_x11();
}

bool AnfitriaoBandeja::presente() const {
  return estado_->presente();
}

void AnfitriaoBandeja::ao_mudar(std::function<void(bool presente)> tratador) {
  estado_->tratador = std::move(tratador);
}

}  // namespace pratovia::plataforma
