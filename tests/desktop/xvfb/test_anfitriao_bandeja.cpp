// The tray host's answers come back in any order: a watcher that goes away may still answer a
// read it was asked before, after the watcher that took its name has answered. That answer is
// out of date and must change nothing.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/anfitriao_bandeja.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/desktop/xvfb/sessao_dbus.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia::desktop::teste {
namespace {

using namespace std::chrono_literals;

constexpr const char* NOME_VIGIA = "org.kde.StatusNotifierWatcher";

constexpr const char* XML_VIGIA = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 </interface>
</node>)";

// A StatusNotifierItem watcher on a connection of its own, served through `contexto`, which
// the test turns by hand. It answers reads of IsStatusNotifierHostRegistered at once, or holds
// them until told.
struct VigiaSni {
  GDBusConnection* ligacao = nullptr;
  guint registo = 0;
  bool hospedeiro = false;
  bool reter = false;
  std::vector<GDBusMethodInvocation*> retidas;

  VigiaSni(const std::string& endereco, GMainContext* contexto, GDBusNodeInfo* info) {
    g_main_context_push_thread_default(contexto);
    ligacao = g_dbus_connection_new_for_address_sync(
        endereco.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // No property getter: reads come to `chamada` as Properties.Get calls, which can wait.
    static const GDBusInterfaceVTable vtable = {&VigiaSni::chamada, nullptr, nullptr, {}};
    if (ligacao)
      registo = g_dbus_connection_register_object(
          ligacao, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(contexto);
  }
  ~VigiaSni() {
    responder_retidas();
    if (!ligacao) return;
    g_dbus_connection_unregister_object(ligacao, registo);
    g_dbus_connection_close_sync(ligacao, nullptr, nullptr);
    g_object_unref(ligacao);
  }

  static void chamada(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* inv, gpointer dados) {
    auto* v = static_cast<VigiaSni*>(dados);
    if (v->reter) {
      v->retidas.push_back(inv);
      return;
    }
    v->responder(inv);
  }
  void responder(GDBusMethodInvocation* inv) {
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(v)", g_variant_new_boolean(hospedeiro)));
  }
  void responder_retidas() {
    for (auto* inv : retidas) responder(inv);
    retidas.clear();
  }

  // RequestName or ReleaseName of the watcher's name, and a round trip through the bus after
  // it, so that everything this connection sent before has been handed on.
  bool nome(const char* metodo) {
    const bool pedir = std::string(metodo) == "RequestName";
    GVariant* r = g_dbus_connection_call_sync(
        ligacao, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", metodo,
        pedir ? g_variant_new("(su)", NOME_VIGIA, 4u) : g_variant_new("(s)", NOME_VIGIA),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    guint32 resposta = 0;
    g_variant_get(r, "(u)", &resposta);
    g_variant_unref(r);
    return resposta == 1;
  }
  void ida_e_volta() {
    GVariant* r = g_dbus_connection_call_sync(
        ligacao, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
};

// Turns the program's main context and the watchers' until `condicao` holds or `prazo` passes.
bool girar(GMainContext* vigias, std::chrono::milliseconds prazo,
           const std::function<bool()>& condicao) {
  const auto fim = std::chrono::steady_clock::now() + prazo;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    const bool algo =
        g_main_context_iteration(nullptr, FALSE) | g_main_context_iteration(vigias, FALSE);
    if (!algo) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Everything the bus has already handed to the program's connection has been dispatched: a call
// of its own to the bus comes back after what was queued before it.
bool esvaziar(GMainContext* vigias) {
  GDBusConnection* partilhada = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!partilhada) return false;
  bool voltou = false;
  g_dbus_connection_call(
      partilhada, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* fonte, GAsyncResult* resultado, gpointer dados) {
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(fonte), resultado, nullptr);
        if (r) g_variant_unref(r);
        *static_cast<bool*>(dados) = true;
      },
      &voltou);
  const bool ok = girar(vigias, 10s, [&] { return voltou; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(partilhada);
  return ok;
}

enum Saida {
  BEM = 0,
  SEM_BARRAMENTO = 10,
  SEM_VIGIAS = 11,
  SEM_LEITURA = 12,
  SEM_TROCA = 13,
  SEM_NOVA_RESPOSTA = 14,
  SEM_ESVAZIAR = 15,
  MUDOU = 16,
};

// Watcher A takes the name with no host and holds the read the program sends it; A gives the
// name up and B, with a host, takes it and answers; then A's held answer (no host) arrives.
int cenario() {
  testing::Vigia vigia("the tray host's out-of-date answer", 120s);
  PastaTemporaria pasta;
  SessaoDbus sessao(pasta.caminho(), {.vigia = false});
  if (!sessao.pronta()) return SEM_BARRAMENTO;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", sessao.endereco().c_str(), 1);

  GMainContext* contexto = g_main_context_new();
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML_VIGIA, nullptr);
  int saida = BEM;
  {
    VigiaSni antigo(sessao.endereco(), contexto, info);
    VigiaSni novo(sessao.endereco(), contexto, info);
    antigo.reter = true;
    novo.hospedeiro = true;
    if (!antigo.ligacao || !novo.ligacao) return SEM_VIGIAS;

    // No watcher yet: the first look finds none at once.
    plataforma::AnfitriaoBandeja anfitriao;
    std::vector<bool> mudancas;
    anfitriao.ao_mudar([&](bool presente) { mudancas.push_back(presente); });

    if (!antigo.nome("RequestName") ||
        !girar(contexto, 30s, [&] { return !antigo.retidas.empty(); })) {
      saida = SEM_LEITURA;
    } else if (!antigo.nome("ReleaseName") || !novo.nome("RequestName")) {
      saida = SEM_TROCA;
    } else if (!girar(contexto, 30s, [&] { return !mudancas.empty(); })) {
      saida = SEM_NOVA_RESPOSTA;
    } else {
      // The old watcher's answer, after the new one's.
      antigo.responder_retidas();
      antigo.ida_e_volta();
      if (!esvaziar(contexto)) saida = SEM_ESVAZIAR;
      if (saida == BEM && (mudancas != std::vector<bool>{true} || !anfitriao.presente())) {
        std::fprintf(stderr, "changes:");
        for (bool m : mudancas) std::fprintf(stderr, " %d", m ? 1 : 0);
        std::fprintf(stderr, "; present now: %d\n", anfitriao.presente() ? 1 : 0);
        saida = MUDOU;
      }
    }
  }
  g_dbus_node_info_unref(info);
  g_main_context_unref(contexto);
  std::fflush(stderr);
  return saida;
}

TEST(AnfitriaoBandeja, AnAnswerAboutAWatcherThatWentAwayChangesNothing) {
  // In a process of its own: the session bus connection is the process's, made once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(cenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pratovia::desktop::teste
