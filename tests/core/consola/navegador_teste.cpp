/*
 * Turns WebKit's asynchronous calls into blocking ones by iterating the default GLib main context
 * on the test's thread. A test first passes the display gate, which runs it again in a child
 * process under xvfb-run, and then builds the browser object, loads a page and evaluates scripts
 * or takes pictures. Signal handlers and completion callbacks write into a struct on the waiting
 * method's stack, so that frame has to stay alive until the callback has run or been disconnected.
 * Events for the view are dispatched while one of these loops is running.
 */
#include "tests/core/consola/navegador_teste.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <random>
#include <vector>

extern char** environ;

namespace pratovia::testing {
namespace {

using Relogio = std::chrono::steady_clock;

// Runs the main context until `feito` or the deadline; a periodic source keeps it waking up.
template <class F>
bool rodar_ate(F feito, std::chrono::milliseconds limite) {
  const auto fim = Relogio::now() + limite;
  // The iteration below blocks, so the deadline is looked at when some source fires: in an idle
  // context a limit of 50 ms ends at about 60 ms, on the third tick.
  guint fonte = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The predicate is tested before the clock, so a zero limit still tests it once and a success
  // during the last iteration counts.
  bool ok = false;
  while (!(ok = feito()) && Relogio::now() < fim) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(fonte);
  return ok;
}

}  // namespace

bool correr_sob_xvfb(const std::string& filtro) {
  // The child gets this variable below, which stops it from starting a child of its own; setting
  // it by hand runs the test on the current display.
  if (std::getenv("PRATOVIA_TESTE_COM_ECRA")) return true;
  std::random_device rd;
  const auto casa = std::filesystem::temp_directory_path() /
                    ("pratovia-ecra-" + std::to_string(rd()) + std::to_string(rd()));
  for (const char* sub : {"runtime", "cache", "data", "config"})
    std::filesystem::create_directories(casa / sub);
  // The XDG specification asks for a runtime folder that its owner alone can enter.
  std::filesystem::permissions(casa / "runtime", std::filesystem::perms::owner_all);

  std::vector<std::string> ambiente;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Left out so that the values added below are not duplicates of inherited ones; DISPLAY comes
    // from xvfb-run.
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DISPLAY=")) continue;
    ambiente.emplace_back(v);
  }
  ambiente.push_back("PRATOVIA_TESTE_COM_ECRA=1");
  ambiente.push_back("HOME=" + casa.string());
  ambiente.push_back("XDG_RUNTIME_DIR=" + (casa / "runtime").string());
  ambiente.push_back("XDG_CACHE_HOME=" + (casa / "cache").string());
  ambiente.push_back("XDG_DATA_HOME=" + (casa / "data").string());
  ambiente.push_back("XDG_CONFIG_HOME=" + (casa / "config").string());
  ambiente.push_back("NO_AT_BRIDGE=1");
  ambiente.push_back("GTK_A11Y=none");
  // GTK and WebKit keep allocations until exit by design (the functions are in tests/lsan.supp).
  ambiente.push_back("LSAN_OPTIONS=suppressions=" + std::string(PRATOVIA_SUPRESSOES_LSAN));

  const std::string programa = std::filesystem::read_symlink("/proc/self/exe").string();
  // `-a` picks a free display number, so parallel runs do not collide, and `-noreset` keeps the X
  // server from resetting when its last client leaves.
  std::vector<std::string> argv = {"xvfb-run", "-a",
                                   "-s",       "-noreset -screen 0 1400x1000x24",
                                   programa,   "--gtest_filter=" + filtro};
  // These pointers refer to the strings in `argv` and `ambiente`, so neither vector may change
  // before the spawn.
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& a : ambiente) env.push_back(a.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, args.data(), env.data());
  EXPECT_EQ(rc, 0) << "xvfb-run could not start";
  if (rc == 0) {
    int estado = 0;
    waitpid(pid, &estado, 0);
    // The exit status has a meaning only if the child exited by itself, so death by a signal is a
    // failure too.
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0)
        << "the run under xvfb-run failed (its output is above)";
  }
  std::error_code ec;
  std::filesystem::remove_all(casa, ec);
  // The caller must return at once on false, since its body has already had its run in the child.
  return false;
}

NavegadorTeste::NavegadorTeste(int largura, int altura) {
  // gtk_init ends the process when there is no display, hence the gate before this constructor.
  gtk_init(nullptr, nullptr);
  janela_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(janela_), largura, altura);
  // An ephemeral context writes no cookies or cache to disk, so one test's pages leave nothing for
  // the next.
  WebKitWebContext* contexto = webkit_web_context_new_ephemeral();
  {
#if defined(__SANITIZE_ADDRESS__)
    // WebKit's view constructor fills JavaScriptCore tables that it keeps for the process,
    // through its own frames, which have no symbols to suppress: what it takes here is not
    // checked for leaks. The view belongs to its window, whose leak is still reported.
    __lsan::ScopedDisabler tabelas_do_webkit;
#endif
    vista_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(contexto));
  }
  g_object_unref(contexto);
  // The container takes the view's floating reference; destroying the window is therefore enough
  // to release both.
  gtk_container_add(GTK_CONTAINER(janela_), GTK_WIDGET(vista_));
  gtk_widget_show_all(janela_);
}

NavegadorTeste::~NavegadorTeste() {
  gtk_widget_destroy(janela_);
  rodar_ate([] { return false; }, std::chrono::milliseconds(50));
}

bool NavegadorTeste::carregar(const std::string& url, std::chrono::milliseconds limite) {
  struct Estado {
    bool terminado = false;
  } estado;
  gulong id = g_signal_connect(vista_, "load-changed",
                               G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                 // WebKit emits this event after a failed load as well: a true
                                 // result says that loading ended, not that the page arrived.
                                 if (e == WEBKIT_LOAD_FINISHED)
                                   static_cast<Estado*>(d)->terminado = true;
                               }),
                               &estado);
  webkit_web_view_load_uri(vista_, url.c_str());
  bool ok = rodar_ate([&] { return estado.terminado; }, limite);
  // Also needed after a timeout, because a later event would write into `estado` when this frame
  // is gone.
  g_signal_handler_disconnect(vista_, id);
  return ok;
}

std::optional<std::string> NavegadorTeste::avaliar(const std::string& script) {
  struct Estado {
    bool terminado = false;
    std::optional<std::string> valor;
  } estado;
  webkit_web_view_evaluate_javascript(
      vista_, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* fonte, GAsyncResult* resultado, gpointer d) {
        auto* e = static_cast<Estado*>(d);
        GError* erro = nullptr;
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(fonte), resultado, &erro);
        if (v) {
          char* t = jsc_value_to_string(v);
          // The text is JavaScript's own conversion, so the number 0 arrives as "0" and a missing
          // value as "undefined".
          e->valor = t;
          g_free(t);
          g_object_unref(v);
        } else {
          g_clear_error(&erro);
        }
        e->terminado = true;
      },
      &estado);
  // The callback writes into `estado`: wait for it whatever happens.
  while (!estado.terminado) g_main_context_iteration(nullptr, TRUE);
  return estado.valor;
}

bool NavegadorTeste::esperar(const std::string& condicao, std::chrono::milliseconds limite) {
  const auto fim = Relogio::now() + limite;
  while (Relogio::now() < fim) {
    // A script that throws gives an empty optional, which differs from "true", so an element that
    // does not exist yet just means another try.
    if (avaliar(condicao) == "true") return true;
    pausar(std::chrono::milliseconds(50));
  }
  return false;
}

void NavegadorTeste::pausar(std::chrono::milliseconds tempo) {
  // Sleeping instead would leave the view's events undispatched for the whole time.
  rodar_ate([] { return false; }, tempo);
}

bool NavegadorTeste::fotografar(const std::filesystem::path& png) {
  struct Estado {
    bool terminado = false;
    cairo_surface_t* superficie = nullptr;
  } estado;
  webkit_web_view_get_snapshot(
      vista_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* fonte, GAsyncResult* resultado, gpointer d) {
        auto* e = static_cast<Estado*>(d);
        GError* erro = nullptr;
        e->superficie =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(fonte), resultado, &erro);
        g_clear_error(&erro);
        e->terminado = true;
      },
      &estado);
  while (!estado.terminado) g_main_context_iteration(nullptr, TRUE);
  // A failed snapshot leaves the surface null; otherwise it belongs to this method, which destroys
  // it after writing.
  if (!estado.superficie) return false;
  std::filesystem::create_directories(png.parent_path());
  const bool ok =
      cairo_surface_write_to_png(estado.superficie, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(estado.superficie);
  return ok;
}

}  // namespace pratovia::testing
