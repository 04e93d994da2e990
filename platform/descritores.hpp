#pragma once

// Open-file descriptors: the process's limit, and descriptors held in reserve so that a
// shortage (another account flooding the local server, a runaway client) never reaches the
// places where it would end the program. GLib ends the process when it cannot make the
// wake-up descriptor of a new main context, and each of its synchronous D-Bus calls makes one
// (a notification, ShowItems).
//
//   elevar_limite_descritores();          // first thing in main: soft limit up to the hard one
//   ReservaDescritores reserva(1);        // one spare, freed to accept and drop a connection
//   if (!com_descritores_para_glib([&] { notify_notification_show(...); })) ...  // short

#include <sys/resource.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace pratovia::plataforma {

struct LimiteDescritores {
  rlim_t atual = 0;   // soft limit
  rlim_t maximo = 0;  // hard limit
};

// The process's open-file limits now.
LimiteDescritores limite_descritores();

// Raises the soft open-file limit to the hard one; the limits afterwards. The program waits
// on descriptors with poll and epoll only (no select, whose sets stop at 1024), and so do the
// libraries it uses, so a limit above 1024 is safe.
LimiteDescritores elevar_limite_descritores();

// Descriptors (of /dev/null) held so that they can be handed back to the system when it
// matters. Not thread-safe: one owner.
class ReservaDescritores {
 public:
  explicit ReservaDescritores(std::size_t quantos);
  ~ReservaDescritores();
  ReservaDescritores(const ReservaDescritores&) = delete;
  ReservaDescritores& operator=(const ReservaDescritores&) = delete;

  // Takes again those it lacks; true when it holds them all.
  bool completar();
  // Closes every descriptor held, so that others can be opened in their place.
  void libertar();
  std::size_t retidos() const { return descritores_.size(); }

 private:
  std::size_t quantos_;
  std::vector<int> descritores_;
};

// Runs `f` (a GLib call that may make descriptors) with the process-wide reserve freed for
// it, one caller at a time, and takes the reserve again afterwards. False, without running
// `f`, when the reserve cannot be held whole: the process is short of descriptors and the call
// could end it.
bool com_descritores_para_glib(const std::function<void()>& f);

// Takes the process-wide reserve now (at start, while descriptors are plenty); otherwise the
// first com_descritores_para_glib takes it.
void preparar_descritores_para_glib();

}  // namespace pratovia::plataforma
