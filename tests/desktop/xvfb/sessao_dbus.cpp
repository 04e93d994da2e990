/*
 * Runs a private D-Bus session for desktop tests: a dbus-daemon child process plus a thread that
 * plays the tray watcher and the notification server. The constructor starts the daemon, reads its
 * address from a file and hands it to that thread, which opens two connections, exports its
 * objects and then claims the bus names. Incoming calls are handled on the thread and recorded in
 * a shared state; the test's thread polls that state and makes its own calls to the registered
 * tray item over the same connection. The state's mutex and atomics keep the two threads apart.
 * Teardown stops the thread first and the daemon after it.
 */
#include "tests/desktop/xvfb/sessao_dbus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "tests/desktop/xvfb/programa.hpp"

namespace pratovia::desktop::teste {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Serves both as the bus name and as the interface name of the host signals, so it must match the
// first interface in the XML below.
constexpr const char* NOME_VIGIA = "org.kde.StatusNotifierWatcher";
constexpr const char* NOME_NOTIFICACOES = "org.freedesktop.Notifications";

// The order of the interfaces matters: servir takes the watcher as interfaces[0] and the
// notifications as interfaces[1]. GDBus checks incoming arguments against these signatures, which
// lets the handlers unpack them without testing types.
constexpr const char* XML_HOSPEDEIRO = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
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

}  // namespace

// Shared by the test's thread and the server thread. The start flags, the item's service and path,
// and the two recorded lists are accessed under `guarda`; values that the test flips while calls
// are being answered are atomic.
struct SessaoDbus::Estado {
  mutable std::mutex guarda;
  std::condition_variable pronto_cv;
  bool iniciado = false;
  bool ok = false;
  std::string servico_item, caminho_item;
  std::vector<Notificacao> notificacoes;
  OpcoesSessao opcoes;
  std::atomic<bool> hospedeiro{true};

  // Both pointers are set by the server thread before it raises `iniciado` under the mutex, so the
  // test's thread sees them once it has waited for that flag.
  GMainContext* contexto = nullptr;
  GDBusConnection* ligacao = nullptr;
  std::atomic<bool> parar{false};
  std::thread fio;

  // A notification server on a connection of its own: the session's first, or the one that
  // takes the name from it.
  struct Servidor {
    // The way back to the shared state, since the notification handler receives the Servidor as
    // its user data.
    Estado* estado = nullptr;
    GDBusConnection* ligacao = nullptr;
    std::atomic<bool> botoes{true};
    bool calado = false;  // never answers
  };
  // `segundo` is connected and exported from the start but owns no name until
  // substituir_servidor_notificacoes gives it one.
  Servidor primeiro, segundo;
  // Null while neither server holds the notifications name: with no server configured, or between
  // the release and the new request of a swap.
  std::atomic<Servidor*> dono_notificacoes{nullptr};
  std::vector<std::string> chamadas_notificacoes;  // under guarda
  // The silent server's calls, left unanswered until the session ends (server thread only).
  std::vector<GDBusMethodInvocation*> retidas;

  // Handles each method of the watcher interface. A later registration overwrites the earlier one,
  // so the calls towards the item go to the latest; other methods just get an empty reply.
  static void chamada(GDBusConnection*, const gchar* remetente, const gchar*, const gchar*,
                      const gchar* metodo, GVariant* parametros, GDBusMethodInvocation* inv,
                      gpointer dados) {
    auto* e = static_cast<Estado*>(dados);
    const std::string m = metodo;
    if (m == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(parametros, "(&s)", &arg);
      std::lock_guard lock(e->guarda);
      // Ayatana hands its object path; the service is then the caller.
      e->servico_item = (arg[0] == '/') ? remetente : arg;
      // From sender ":1.7", the argument "/a/b" gives service ":1.7" and path "/a/b"; the argument
      // "org.x.Item" gives that name as the service and the default path.
      e->caminho_item = (arg[0] == '/') ? arg : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Serves both notification servers, told apart by the user data; their calls and notifications
  // land in the same lists.
  static void chamada_notificacoes(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* metodo, GVariant* parametros,
                                   GDBusMethodInvocation* inv, gpointer dados) {
    auto* s = static_cast<Servidor*>(dados);
    Estado* e = s->estado;
    const std::string m = metodo;
    {
      // Logged before any answer is chosen, so calls to a silent server show up as well.
      std::lock_guard lock(e->guarda);
      e->chamadas_notificacoes.push_back(m);
    }
    if (m == "Notify") {
      const gchar *titulo = nullptr, *corpo = nullptr;
      guint32 substitui = 0;
      GVariant* acoes = nullptr;
      // The null places skip the application name, icon, hints and timeout. Title and body are
      // borrowed from `parametros`, while `acoes` is a reference of its own that has to be
      // released.
      g_variant_get(parametros, "(&su&s&s&s@as@a{sv}i)", nullptr, &substitui, nullptr, &titulo,
                    &corpo, &acoes, nullptr, nullptr);
      Notificacao n;
      n.titulo = titulo;
      n.corpo = corpo;
      n.quando = std::chrono::steady_clock::now();
      n.substitui = substitui;
      gsize quantas = 0;
      // Only the array belongs to us; its strings still live inside `acoes`, so they are copied
      // before the unref. The list alternates key and label, so one button adds two entries.
      const gchar** textos = g_variant_get_strv(acoes, &quantas);
      for (gsize i = 0; i < quantas; ++i) n.acoes.emplace_back(textos[i]);
      g_free(textos);
      g_variant_unref(acoes);
      {
        // Replacements are appended too, so the ids of new notifications can skip numbers: a new
        // one gets 1, its replacement keeps 1, and the next new one gets 3 because two are already
        // recorded.
        std::lock_guard lock(e->guarda);
        // A replacement keeps the id it replaces, as servers do.
        n.id = substitui != 0 ? substitui : static_cast<guint32>(e->notificacoes.size() + 1);
        e->notificacoes.push_back(n);
      }
      // A handler owns its invocation until it replies, so keeping the pointer is enough to hold
      // the caller waiting.
      if (s->calado)
        e->retidas.push_back(inv);
      else
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
    } else if (s->calado) {
      e->retidas.push_back(inv);
    } else if (m == "GetCapabilities") {
      // Leaving out "actions" tells clients that this server shows no buttons. The arrays end in
      // null because the "^as" format counts up to it.
      const gchar* com_botoes[] = {"body", "actions", nullptr};
      const gchar* sem_botoes[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(^as)", s->botoes.load() ? com_botoes : sem_botoes));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "teste", "t", "1", "1.2"));
    } else {
      // CloseNotification ends here: it is acknowledged and logged, but the recorded notification
      // stays in the list.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  // Answers property reads on the watcher. The list of registered items is reported empty even
  // after an item has registered; the test finds the item through `servico_item` instead.
  static GVariant* propriedade(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* nome, GError**, gpointer dados) {
    auto* e = static_cast<Estado*>(dados);
    const std::string n = nome;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(e->hospedeiro.load());
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  // The server thread: its own main context, so the calls are answered whatever the test's
  // thread is doing.
  void servir(std::string endereco) {
    // Must be the thread's default before the objects are registered, because GDBus delivers an
    // object's calls to the context that was the default at registration.
    contexto = g_main_context_new();
    g_main_context_push_thread_default(contexto);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML_HOSPEDEIRO, nullptr);
    std::vector<std::pair<GDBusConnection*, guint>> registos;
    bool sucesso = false;
    // Opens a separate connection on each call. Two are needed because the bus assigns names per
    // connection, so passing the name from one to the other looks to clients like a change of
    // server.
    auto ligar = [&] {
      return g_dbus_connection_new_for_address_sync(
          endereco.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    };
    ligacao = ligar();
    segundo.ligacao = ligar();
    primeiro.ligacao = ligacao;
    // Set before the objects are exported, as a call may be handled with these fields as soon as
    // the loop runs.
    primeiro.estado = segundo.estado = this;
    primeiro.botoes = opcoes.botoes;
    primeiro.calado = opcoes.notificacoes == ModoNotificacoes::calado;
    // When a connection failed, `sucesso` stays false, yet the code below still announces the
    // start so that the constructor does not wait out its limit.
    if (ligacao && segundo.ligacao && info) {
      static const GDBusInterfaceVTable vigia = {
          &Estado::chamada, &Estado::propriedade, nullptr, {}};
      static const GDBusInterfaceVTable notificacoes = {
          &Estado::chamada_notificacoes, nullptr, nullptr, {}};
      registos.emplace_back(ligacao, g_dbus_connection_register_object(
                                         ligacao, "/StatusNotifierWatcher", info->interfaces[0],
                                         &vigia, this, nullptr, nullptr));
      // The same path can be exported twice because object paths are separate for each connection.
      // The user data is the server itself, not the Estado.
      for (Servidor* s : {&primeiro, &segundo})
        registos.emplace_back(s->ligacao,
                              g_dbus_connection_register_object(
                                  s->ligacao, "/org/freedesktop/Notifications", info->interfaces[1],
                                  &notificacoes, s, nullptr, nullptr));
      const bool com_servidor = opcoes.notificacoes != ModoNotificacoes::ausente;
      // Names are claimed after the objects exist, so a client that reacts to the name appearing
      // finds something to call. With no server and no watcher asked for, nothing is requested and
      // the start counts as a success.
      sucesso = (!com_servidor || pedir_nome(ligacao, "RequestName", NOME_NOTIFICACOES)) &&
                (!opcoes.vigia || pedir_nome(ligacao, "RequestName", NOME_VIGIA));
      if (com_servidor) dono_notificacoes = &primeiro;
    }
    {
      std::lock_guard lock(guarda);
      iniciado = true;
      ok = sucesso;
    }
    // The loop that follows blocks in each iteration, so raising `parar` is not enough to end it;
    // the context must also be woken.
    pronto_cv.notify_all();
    while (!parar.load()) g_main_context_iteration(contexto, TRUE);
    // Replying consumes each held invocation, and it has to happen while the connections are still
    // open.
    for (GDBusMethodInvocation* inv : retidas)
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "fim");
    for (auto [c, r] : registos) g_dbus_connection_unregister_object(c, r);
    for (GDBusConnection* c : {ligacao, segundo.ligacao}) {
      if (!c) continue;
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    if (info) g_dbus_node_info_unref(info);
    // Undoes the push at the top, on the same thread, before the context is released.
    g_main_context_pop_thread_default(contexto);
    g_main_context_unref(contexto);
  }

  // RequestName (without queueing) or ReleaseName; true when the bus did it.
  static bool pedir_nome(GDBusConnection* ligacao, const char* metodo, const char* nome) {
    // The two bus methods take different arguments: RequestName wants flags after the name, where
    // 4 means do not queue, and ReleaseName wants the name alone.
    const bool pedir = std::string_view(metodo) == "RequestName";
    GVariant* r = g_dbus_connection_call_sync(
        ligacao, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", metodo,
        pedir ? g_variant_new("(su)", nome, 4u) : g_variant_new("(s)", nome), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // No reply covers a bus error as well as the 5 second limit.
    if (!r) return false;
    guint32 resposta = 0;
    g_variant_get(r, "(u)", &resposta);
    g_variant_unref(r);
    // Code 1 is success for both methods. Requesting a name this connection already owns answers
    // 4, which counts as false here.
    return resposta == 1;  // primary owner / released
  }

  // Calls a method on the registered tray item and returns a reply the caller must unref, or null
  // when no item has registered, the call fails or 5 seconds pass.
  GVariant* chamar(const std::string& caminho, const char* interface, const char* metodo,
                   GVariant* parametros) {
    std::string servico;
    {
      // The lock is dropped before the blocking call; holding it would stall the server thread's
      // handlers, which the item may be waiting on.
      std::lock_guard lock(guarda);
      servico = servico_item;
    }
    if (servico.empty() || !ligacao) {
      // The call would have consumed the floating arguments, so on this early return they are sunk
      // and released by hand.
      if (parametros) g_variant_unref(g_variant_ref_sink(parametros));
      return nullptr;
    }
    return g_dbus_connection_call_sync(ligacao, servico.c_str(), caminho.c_str(), interface, metodo,
                                       parametros, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       nullptr);
  }

  // Asks the item for its Menu property, the object path where its menu is exported. The text is
  // copied out before the variants that hold it are released.
  std::optional<std::string> caminho_menu() {
    std::string caminho;
    {
      std::lock_guard lock(guarda);
      caminho = caminho_item;
    }
    GVariant* r = chamar(caminho, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string menu = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return menu;
  }
};

SessaoDbus::SessaoDbus(const fs::path& pasta, OpcoesSessao opcoes)
    : estado_(std::make_shared<Estado>()) {
  estado_->opcoes = opcoes;
  estado_->hospedeiro = opcoes.hospedeiro;
  const fs::path ficheiro = pasta / "barramento.txt";
  // Built before the fork, so the child only has to pass an existing pointer to open.
  const std::string caminho = ficheiro.string();
  pid_bus_ = ::fork();
  if (pid_bus_ == 0) {
    // Its own process group, which the services it starts share; the daemon goes with the
    // test however the test ends.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The file becomes the daemon's standard output, which is where --print-address=1 writes the
    // address.
    const int saida = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(saida, 1);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Reaching end of file while reading the line means its newline is not there yet, so a
  // half-written address is not accepted and polling goes on.
  esperar_ate(10s, [&] {
    std::ifstream f(ficheiro);
    std::string linha;
    return std::getline(f, linha) && !linha.empty() && !f.eof();
  });
  std::ifstream f(ficheiro);
  std::getline(f, endereco_);
  // Without an address no thread is started: pronta() stays false and the calls to the item return
  // nothing.
  if (endereco_.empty()) return;
  // The thread holds its own shared reference to the state and its own copy of the address, so it
  // does not depend on this object's members.
  estado_->fio = std::thread([e = estado_, endereco = endereco_] { e->servir(endereco); });
  std::unique_lock lock(estado_->guarda);
  // Waits for the start to be over, not for it to have worked; callers learn the result from
  // pronta().
  estado_->pronto_cv.wait_for(lock, 10s, [&] { return estado_->iniciado; });
}

SessaoDbus::~SessaoDbus() {
  if (estado_->fio.joinable()) {
    // Raised before the wakeup, otherwise the thread could wake, see the old value and block
    // again.
    estado_->parar.store(true);
    // Wakes the context once it exists; the thread checks the flag after every iteration.
    esperar_ate(5s, [&] {
      std::lock_guard lock(estado_->guarda);
      return estado_->iniciado;
    });
    // A wakeup sent while the thread is not blocked still makes its next iteration return, so it
    // is not lost. The join then lets the connections close while the daemon is still running.
    if (estado_->contexto) g_main_context_wakeup(estado_->contexto);
    estado_->fio.join();
  }
  // The negative pid signals the whole process group, reaching the services the bus started. The
  // test for a positive value keeps a failed fork's -1 out of that sum.
  if (pid_bus_ > 0) {
    ::kill(-pid_bus_, SIGTERM);
    ::waitpid(pid_bus_, nullptr, 0);
  }
}

const std::string& SessaoDbus::endereco() const {
  return endereco_;
}

// Tells whether the start succeeded, with both connections open and each requested name obtained.
// Later name changes do not alter it.
bool SessaoDbus::pronta() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->ok;
}

// Nothing clears the recorded service, so once an item has registered this returns true at once,
// even if that item has since gone.
bool SessaoDbus::esperar_item(std::chrono::milliseconds prazo) {
  return esperar_ate(prazo, [&] {
    std::lock_guard lock(estado_->guarda);
    return !estado_->servico_item.empty();
  });
}

// Fetches the menu afresh on each call: first its path, then the layout from root 0 at full depth
// (-1), with an empty name list that asks for all properties. Nothing is returned when either call
// fails.
std::optional<std::vector<EntradaMenu>> SessaoDbus::menu() {
  const auto caminho = estado_->caminho_menu();
  if (!caminho) return std::nullopt;
  GVariant* d = estado_->chamar(*caminho, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!d) return std::nullopt;
  std::vector<EntradaMenu> entradas;
  // The reply is a revision followed by the root node, and a node is id, properties, children;
  // hence child 1 and then child 2.
  GVariant* raiz = g_variant_get_child_value(d, 1);
  GVariant* filhos = g_variant_get_child_value(raiz, 2);
  for (gsize i = 0; i < g_variant_n_children(filhos); ++i) {
    GVariant* v = g_variant_get_child_value(filhos, i);
    GVariant* filho = g_variant_get_variant(v);
    EntradaMenu e;
    GVariant* props = nullptr;
    // Each child's own children are skipped, so submenus are not listed.
    g_variant_get(filho, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "type", "&s", &s)) e.tipo = s;
    // "standard" is the protocol's default type, so stating it and omitting it both end up as an
    // empty `tipo`.
    if (e.tipo == "standard") e.tipo.clear();
    if (g_variant_lookup(props, "label", "&s", &s)) e.rotulo = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.marca = s;
    // A lookup that finds nothing leaves the entry's field at its default; the local value is used
    // only when the property is present.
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
  g_variant_unref(d);
  return entradas;
}

// Reads the menu again on each poll. If several entries share the label, the last one's id is
// returned. A single poll can block for two calls of up to 5 seconds each.
std::optional<int> SessaoDbus::esperar_entrada(const std::string& rotulo,
                                               std::chrono::milliseconds prazo) {
  std::optional<int> id;
  esperar_ate(prazo, [&] {
    if (auto m = menu())
      for (const auto& e : *m)
        if (e.rotulo == rotulo) id = e.id;
    return id.has_value();
  });
  return id;
}

// Takes the third top-level entry by position, separators included, so a change in the menu's
// order changes what this reads.
std::optional<std::string> SessaoDbus::linha_estado() {
  auto m = menu();
  if (!m || m->size() < 3) return std::nullopt;
  return (*m)[2].rotulo;
}

bool SessaoDbus::esperar_linha_estado(const std::string& texto, std::chrono::milliseconds prazo) {
  // An absent line compares unequal to any text, even an empty one, so a failed read just means
  // another poll.
  return esperar_ate(prazo, [&] { return linha_estado() == texto; });
}

// True means the item answered the event, not that the action has finished; its effects have to be
// awaited separately.
bool SessaoDbus::clicar(int id) {
  const auto caminho = estado_->caminho_menu();
  if (!caminho) return false;
  GVariant* r = estado_->chamar(*caminho, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  return r != nullptr;
}

std::optional<std::string> SessaoDbus::propriedade_item(const char* nome) {
  std::string caminho;
  {
    std::lock_guard lock(estado_->guarda);
    caminho = estado_->caminho_item;
  }
  GVariant* r = estado_->chamar(caminho, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", nome));
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> valor;
  // Only values of string type are returned. An object path, a boolean or an icon array gives
  // nothing, the same as a failed call.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) valor = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return valor;
}

// Gives false when this connection already holds the name, as well as when another one does.
bool SessaoDbus::tomar_vigia() {
  return estado_->ligacao && Estado::pedir_nome(estado_->ligacao, "RequestName", NOME_VIGIA);
}

// Only the name is given up; the exported object and the recorded item remain, so calls to the
// item still work.
bool SessaoDbus::largar_vigia() {
  return estado_->ligacao && Estado::pedir_nome(estado_->ligacao, "ReleaseName", NOME_VIGIA);
}

void SessaoDbus::definir_hospedeiro(bool registado) {
  // Changed before the signal goes out, so a client that reads the property in response gets the
  // new value.
  estado_->hospedeiro = registado;
  if (!estado_->ligacao) return;
  g_dbus_connection_emit_signal(
      estado_->ligacao, nullptr, "/StatusNotifierWatcher", NOME_VIGIA,
      registado ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
      nullptr);
  // Emitting only queues the message; the flush waits until it has been written out.
  g_dbus_connection_flush_sync(estado_->ligacao, nullptr, nullptr);
}

bool SessaoDbus::acionar(std::uint32_t id, const std::string& acao) {
  // From the server that owns the name now, as clients only trust that one.
  Estado::Servidor* dono = estado_->dono_notificacoes.load();
  if (!dono || !dono->ligacao) return false;
  const bool ok = g_dbus_connection_emit_signal(
      dono->ligacao, nullptr, "/org/freedesktop/Notifications", NOME_NOTIFICACOES, "ActionInvoked",
      g_variant_new("(us)", id, acao.c_str()), nullptr);
  g_dbus_connection_flush_sync(dono->ligacao, nullptr, nullptr);
  return ok;
}

// Moves the notifications name to the second server, which works once: a further call finds
// `segundo` as owner and returns false.
bool SessaoDbus::substituir_servidor_notificacoes(bool botoes) {
  Estado::Servidor& novo = estado_->segundo;
  if (!estado_->ligacao || !novo.ligacao || estado_->dono_notificacoes.load() == &novo)
    return false;
  // Set before the name moves, so a client that asks the new owner for its capabilities gets the
  // right answer.
  novo.botoes = botoes;
  // The first server must let go first, since the request does not queue and would be refused
  // while the name is held. Without a current owner this step is skipped.
  if (estado_->dono_notificacoes.load() != nullptr &&
      !Estado::pedir_nome(estado_->ligacao, "ReleaseName", NOME_NOTIFICACOES))
    return false;
  estado_->dono_notificacoes = nullptr;
  // If this request fails, the session is left with no notification server and acionar returns
  // false.
  if (!Estado::pedir_nome(novo.ligacao, "RequestName", NOME_NOTIFICACOES)) return false;
  estado_->dono_notificacoes = &novo;
  return true;
}

std::vector<std::string> SessaoDbus::chamadas_notificacoes() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->chamadas_notificacoes;
}

// Returns a copy in order of arrival, with replaced notifications still present alongside their
// replacements.
std::vector<Notificacao> SessaoDbus::notificacoes() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->notificacoes;
}

std::optional<Notificacao> SessaoDbus::esperar_notificacao(const std::string& titulo,
                                                           std::chrono::milliseconds prazo) {
  std::optional<Notificacao> achada;
  esperar_ate(prazo, [&] {
    // Searches from the oldest, so a notification recorded before this call counts, and with
    // repeated titles the first one is returned.
    for (const auto& n : notificacoes())
      if (n.titulo == titulo) {
        achada = n;
        return true;
      }
    return false;
  });
  return achada;
}

}  // namespace pratovia::desktop::teste
