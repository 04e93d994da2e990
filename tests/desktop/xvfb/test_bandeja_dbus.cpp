// The real program's tray seen from the session bus, as a tray host sees it: a private bus
// (dbus-run-session) on which the test itself is the StatusNotifierWatcher and the
// notification server, the item's menu read over com.canonical.dbusmenu and its entries
// clicked there.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/xvfb/programa.hpp"

namespace pratovia::desktop::teste {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto PRAZO = 60s;

constexpr const char* XML_HOSPEDEIRO = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
 </interface>
</node>)";

// A session bus of the test's own: dbus-run-session around a shell that writes the bus
// address and waits; the whole group is ended at the end.
class Barramento {
 public:
  explicit Barramento(const fs::path& pasta) {
    const std::string ficheiro = (pasta / "barramento.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + ficheiro +
                                 ".tmp' && mv '" + ficheiro + ".tmp' '" + ficheiro +
                                 "' && exec sleep 300";
      ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    esperar_ate(10s, [&] { return fs::exists(ficheiro); });
    endereco_ = ler_ficheiro(ficheiro);
    while (!endereco_.empty() && endereco_.back() == '\n') endereco_.pop_back();
  }
  ~Barramento() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int estado = 0;
      ::waitpid(pid_, &estado, 0);
    }
  }
  const std::string& endereco() const { return endereco_; }

 private:
  pid_t pid_ = -1;
  std::string endereco_;
};

struct Notificacao {
  std::string titulo, corpo;
};

// The watcher and the notification server, answering on the test thread's context.
struct Hospedeiro {
  GDBusConnection* ligacao = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::vector<guint> registos;
  std::string servico_item, caminho_item;
  std::vector<Notificacao> notificacoes;

  static void chamada(GDBusConnection*, const gchar* remetente, const gchar*, const gchar*,
                      const gchar* metodo, GVariant* parametros, GDBusMethodInvocation* inv,
                      gpointer dados) {
    auto* h = static_cast<Hospedeiro*>(dados);
    const std::string m = metodo;
    if (m == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(parametros, "(&s)", &arg);
      // Ayatana hands its object path; the service is then the caller.
      h->servico_item = (arg[0] == '/') ? remetente : arg;
      h->caminho_item = (arg[0] == '/') ? arg : "/StatusNotifierItem";
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const gchar *titulo = nullptr, *corpo = nullptr;
      g_variant_get(parametros, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &titulo, &corpo,
                    nullptr, nullptr, nullptr);
      h->notificacoes.push_back({titulo, corpo});
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u)", static_cast<guint32>(h->notificacoes.size())));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "teste", "t", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
  static GVariant* propriedade(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* nome, GError**, gpointer) {
    const std::string n = nome;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  bool iniciar(const std::string& endereco) {
    GError* erro = nullptr;
    ligacao = g_dbus_connection_new_for_address_sync(
        endereco.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &erro);
    if (!ligacao) {
      ADD_FAILURE() << (erro ? erro->message : "?");
      return false;
    }
    info = g_dbus_node_info_new_for_xml(XML_HOSPEDEIRO, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &Hospedeiro::chamada, &Hospedeiro::propriedade, nullptr, {}};
    registos.push_back(g_dbus_connection_register_object(
        ligacao, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr));
    registos.push_back(g_dbus_connection_register_object(ligacao, "/org/freedesktop/Notifications",
                                                         info->interfaces[1], &vtable, this,
                                                         nullptr, nullptr));
    for (const char* nome : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
      GVariant* r = g_dbus_connection_call_sync(
          ligacao, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", nome, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (!r) return false;
      g_variant_unref(r);
    }
    return true;
  }
  ~Hospedeiro() {
    if (ligacao) {
      for (guint r : registos) g_dbus_connection_unregister_object(ligacao, r);
      g_dbus_connection_close_sync(ligacao, nullptr, nullptr);
      g_object_unref(ligacao);
    }
    if (info) g_dbus_node_info_unref(info);
  }

  // Runs this thread's context until `condicao` holds or the time is up.
  bool girar_ate(std::chrono::milliseconds prazo, const std::function<bool()>& condicao) {
    return esperar_ate(prazo, [&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return condicao();
    });
  }

  GVariant* chamar(const std::string& caminho, const char* interface, const char* metodo,
                   GVariant* parametros) {
    return g_dbus_connection_call_sync(ligacao, servico_item.c_str(), caminho.c_str(), interface,
                                       metodo, parametros, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }
};

struct EntradaMenu {
  int id = 0;
  std::string tipo, rotulo, marca;
  bool ativo = true;
  int estado_marca = -1;
};

std::vector<EntradaMenu> ler_menu(GVariant* disposicao) {
  std::vector<EntradaMenu> entradas;
  GVariant* raiz = g_variant_get_child_value(disposicao, 1);
  GVariant* filhos = g_variant_get_child_value(raiz, 2);
  for (gsize i = 0; i < g_variant_n_children(filhos); ++i) {
    GVariant* v = g_variant_get_child_value(filhos, i);
    GVariant* filho = g_variant_get_variant(v);
    EntradaMenu e;
    GVariant* props = nullptr;
    g_variant_get(filho, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "type", "&s", &s)) e.tipo = s;
    if (g_variant_lookup(props, "label", "&s", &s)) e.rotulo = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.marca = s;
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.ativo = b;
    gint32 t = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &t)) e.estado_marca = t;
    entradas.push_back(e);
    g_variant_unref(props);
    g_variant_unref(filho);
    g_variant_unref(v);
  }
  g_variant_unref(filhos);
  g_variant_unref(raiz);
  return entradas;
}

TEST(BandejaDbus, TheItemRegistersItsMenuReadsInOrderAndSyncAndQuitWorkOverDbus) {
  adotar_orfaos();
  PastaTemporaria casa;
  Barramento barramento(casa.caminho());
  ASSERT_FALSE(barramento.endereco().empty());
  // The program inherits the bus address; the other tests of this binary run without a bus.
  struct RepoeBarramento {
    const char* valor = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string antes = valor ? valor : "";
    ~RepoeBarramento() { ::setenv("DBUS_SESSION_BUS_ADDRESS", antes.c_str(), 1); }
  } repoe;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", barramento.endereco().c_str(), 1);

  Hospedeiro h;
  ASSERT_TRUE(h.iniciar(barramento.endereco()));
  auto ambiente = ambiente_programa(casa.caminho(), porta_livre());
  Processo p = lancar(ambiente, {}, casa.caminho(), "programa");

  ASSERT_TRUE(h.girar_ate(PRAZO, [&] { return !h.servico_item.empty(); })) << ler_ficheiro(p.erros);
  GVariant* menu_prop = h.chamar(h.caminho_item, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu_prop, nullptr);
  GVariant* caminho_v = nullptr;
  g_variant_get(menu_prop, "(v)", &caminho_v);
  const std::string caminho_menu = g_variant_get_string(caminho_v, nullptr);
  g_variant_unref(caminho_v);
  g_variant_unref(menu_prop);

  // The tooltip, once the item knows a host is there.
  EXPECT_TRUE(h.girar_ate(10s, [&] {
    GVariant* r = h.chamar(h.caminho_item, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    if (!r) return false;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const bool ok = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) &&
                    std::string(g_variant_get_string(v, nullptr)) == "Pratovia";
    g_variant_unref(v);
    g_variant_unref(r);
    return ok;
  }));

  std::vector<EntradaMenu> menu;
  ASSERT_TRUE(h.girar_ate(PRAZO, [&] {
    GVariant* d = h.chamar(caminho_menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!d) return false;
    menu = ler_menu(d);
    g_variant_unref(d);
    return menu.size() == 9;
  })) << menu.size();

  struct Esperada {
    std::string tipo, rotulo;
    bool ativo;
  };
  const std::vector<Esperada> esperadas = {
      {"", "Abrir Pratovia", true},
      {"separator", "", true},
      {"", "A verificar a ligação…", false},
      {"", "Sincronizar agora", true},
      {"", "Histórico deste computador", true},
      {"separator", "", true},
      {"", "Iniciar com o Windows", true},
      {"separator", "", true},
      {"", "Sair do Pratovia", true},
  };
  for (std::size_t i = 0; i < esperadas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].tipo == "standard" ? "" : menu[i].tipo, esperadas[i].tipo);
    if (esperadas[i].tipo.empty()) {
      EXPECT_EQ(menu[i].rotulo, esperadas[i].rotulo);
    }
    EXPECT_EQ(menu[i].ativo, esperadas[i].ativo);
  }
  EXPECT_EQ(menu[6].marca, "checkmark");
  EXPECT_EQ(menu[6].estado_marca, 0);

  auto clicar = [&](int id) {
    GVariant* r = h.chamar(caminho_menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  };

  // The cloud of the program's environment refuses connections: the pass is offline.
  ASSERT_TRUE(clicar(menu[3].id));
  ASSERT_TRUE(h.girar_ate(PRAZO, [&] { return !h.notificacoes.empty(); })) << ler_ficheiro(p.erros);
  EXPECT_EQ(h.notificacoes[0].titulo, "Sem internet");
  EXPECT_EQ(h.notificacoes[0].corpo, "Ligue a internet para enviar o que está guardado.");

  ASSERT_TRUE(clicar(menu[8].id));
  // Polled without blocking, so the bus keeps being served while the program ends.
  int estado = 0;
  const bool terminou =
      h.girar_ate(PRAZO, [&] { return ::waitpid(p.pid, &estado, WNOHANG) == p.pid; });
  std::optional<int> codigo;
  if (terminou && WIFEXITED(estado)) codigo = WEXITSTATUS(estado);
  if (!terminou) codigo = esperar_saida(p.pid, 0ms);  // kills it
  EXPECT_EQ(codigo, 0) << ler_ficheiro(p.erros);
  EXPECT_EQ(h.notificacoes.size(), 1u);
  restantes_apos(2s);
}

}  // namespace
}  // namespace pratovia::desktop::teste
