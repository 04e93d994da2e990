#pragma once

// Desktop notifications (freedesktop, through libnotify): a title and a body, shown with the
// server's defaults. Showing may fail (no notification server on the session bus); the caller
// decides what a failure means.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pratovia::plataforma {

// The error of a notification not shown because the process is short of descriptors.
inline constexpr std::string_view ERRO_SEM_DESCRITORES =
    "notificação não mostrada: faltam descritores de ficheiros ao programa";

class Notificador {
 public:
  virtual ~Notificador() = default;
  // Call it on the main thread (the desktop shell posts it there): libnotify's calls go
  // through GLib, whose synchronous calls need the main loop's thread to be the only caller.
  virtual std::expected<void, std::string> mostrar(const std::string& titulo,
                                                   const std::string& corpo) = 0;
};

// Initialises libnotify under the application name `nome`.
std::shared_ptr<Notificador> criar_notificador_libnotify(std::string_view nome);

}  // namespace pratovia::plataforma
