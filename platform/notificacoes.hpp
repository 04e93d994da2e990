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
#include <utility>
#include <vector>

namespace pratovia::plataforma {

class Notificador {
 public:
  virtual ~Notificador() = default;
  // May be called from any thread.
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
  void limpar();
  // Makes showing fail from now on (the notification is still recorded as attempted).
  void falhar(bool falhar);

 private:
  mutable std::mutex guarda_;
  std::vector<NotificacaoMostrada> mostradas_;
  bool falhar_ = false;
};

}  // namespace pratovia::plataforma
