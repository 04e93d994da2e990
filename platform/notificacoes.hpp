#pragma once

// Desktop notifications (freedesktop, through libnotify): a title and a body, shown with the
// server's defaults. Showing may fail (no notification server on the session bus); the caller
// decides what a failure means.
//
// NotificadorGravador keeps what it was asked to show, for tests.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

struct NotificacaoMostrada {
  std::string titulo;
  std::string corpo;
  bool operator==(const NotificacaoMostrada&) const = default;
};

class NotificadorGravador final : public Notificador {
 public:
  std::expected<void, std::string> mostrar(const std::string& titulo,
                                           const std::string& corpo) override;
  std::vector<NotificacaoMostrada> mostradas() const;
  // The thread each one was shown on, in the same order.
  std::vector<std::thread::id> fios() const;
  void limpar();
  // Makes showing fail from now on (the notification is still recorded as attempted).
  void falhar(bool falhar);

 private:
  mutable std::mutex guarda_;
  std::vector<NotificacaoMostrada> mostradas_;
  std::vector<std::thread::id> fios_;
  bool falhar_ = false;
};

}  // namespace pratovia::plataforma
