/*
 * Runs the GTK main loop and lets other threads hand work to it. A posted task becomes a one-shot
 * source on GLib's default context, and executar_e_esperar builds on that to block a worker thread
 * until its task has run. The signal handler and the exit code live in the same Estado as the
 * loop. GTK has to be initialised before windows are made, and posting is accepted from
 * construction until correr returns.
 */
#include "platform/laco_gtk.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace pratovia::plataforma {

bool executar_e_esperar(LacoPrincipal& laco, std::function<void()> tarefa) {
  // Waiting here on the main thread would block the very loop that has to run the task, so it runs
  // directly.
  if (laco.no_principal()) {
    tarefa();
    return true;
  }
  struct Espera {
    std::mutex guarda;
    std::condition_variable feito;
    bool pronto = false;
  };
  // Shared with the queued task: this call can give up and return while the task still holds the
  // mutex and the condition.
  auto espera = std::make_shared<Espera>();
  const bool entregue = laco.publicar([espera, tarefa = std::move(tarefa)] {
    tarefa();
    std::lock_guard lock(espera->guarda);
    espera->pronto = true;
    espera->feito.notify_all();
  });
  if (!entregue) return false;
  std::unique_lock lock(espera->guarda);
  // A loop that ends with the task still queued never runs it: look again now and then.
  while (!espera->pronto) {
    if (espera->feito.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return espera->pronto; }))
      break;
    if (!laco.ativo()) return false;
  }
  return true;
}

std::expected<void, std::string> iniciar_gtk() {
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected("não foi possível abrir o ecrã (DISPLAY ou WAYLAND_DISPLAY)");
  return {};
}

struct LacoGtk::Estado {
  GMainLoop* laco = nullptr;
  std::thread::id principal;
  std::atomic<bool> ativo{true};
  std::atomic<int> codigo{0};
  std::function<void(int)> ao_sinal;
  guint fontes_sinal[2] = {0, 0};
};

LacoGtk::LacoGtk() : estado_(new Estado) {
  estado_->laco = g_main_loop_new(nullptr, FALSE);
  // The thread that constructs the object counts as the main one from here on.
  estado_->principal = std::this_thread::get_id();
}

LacoGtk::~LacoGtk() {
  // The signal sources point into estado_, so they go before it is deleted.
  for (guint fonte : estado_->fontes_sinal)
    if (fonte != 0) g_source_remove(fonte);
  g_main_loop_unref(estado_->laco);
  delete estado_;
}

namespace {

gboolean correr_tarefa(gpointer dados) {
  (*static_cast<std::function<void()>*>(dados))();
  return G_SOURCE_REMOVE;
}

void libertar_tarefa(gpointer dados) {
  delete static_cast<std::function<void()>*>(dados);
}

}  // namespace

bool LacoGtk::publicar(std::function<void()> tarefa) {
  if (!estado_->ativo.load()) return false;
  // An idle source of the default context: it runs on the main thread whatever thread posts,
  // and tasks run in the order they were posted.
  GSource* fonte = g_idle_source_new();
  // Idle sources default to a lower priority, which would leave tasks waiting behind GTK's
  // resizing and redrawing.
  g_source_set_priority(fonte, G_PRIORITY_DEFAULT);
  g_source_set_callback(fonte, correr_tarefa, new std::function<void()>(std::move(tarefa)),
                        libertar_tarefa);
  g_source_attach(fonte, nullptr);
  g_source_unref(fonte);
  return true;
}

bool LacoGtk::no_principal() const {
  return std::this_thread::get_id() == estado_->principal;
}

bool LacoGtk::ativo() const {
  return estado_->ativo.load();
}

void LacoGtk::sair(int codigo) {
  // Stored before the loop is told to quit, so correr reads this code once the run returns.
  estado_->codigo.store(codigo);
  g_main_loop_quit(estado_->laco);
}

namespace {

gboolean ao_sinal_unix(gpointer dados) {
  auto* estado = static_cast<std::pair<std::function<void(int)>*, int>*>(dados);
  if (*estado->first) (*estado->first)(estado->second);
  return G_SOURCE_CONTINUE;
}

void libertar_sinal(gpointer dados) {
  delete static_cast<std::pair<std::function<void(int)>*, int>*>(dados);
}

}  // namespace

void LacoGtk::ao_sinal_terminar(std::function<void(int)> tratador) {
  estado_->ao_sinal = std::move(tratador);
  const int sinais[2] = {SIGTERM, SIGINT};
  for (int i = 0; i < 2; ++i) {
    // A second call only replaces the handler: the installed sources point at the ao_sinal field,
    // not at a copy of it.
    if (estado_->fontes_sinal[i] != 0) continue;
    estado_->fontes_sinal[i] = g_unix_signal_add_full(
        G_PRIORITY_HIGH, sinais[i], ao_sinal_unix,
        new std::pair<std::function<void(int)>*, int>(&estado_->ao_sinal, sinais[i]),
        libertar_sinal);
  }
}

int LacoGtk::correr(std::function<void()> ao_pronto) {
  // Queued before the loop starts, so it runs from inside the loop, after tasks posted earlier.
  if (ao_pronto) publicar(std::move(ao_pronto));
  g_main_loop_run(estado_->laco);
  estado_->ativo.store(false);
  return estado_->codigo.load();
}

}  // namespace pratovia::plataforma
