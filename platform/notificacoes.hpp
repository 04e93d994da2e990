#pragma once

// Desktop notifications (freedesktop, through libnotify): a title and a body, shown with the
// server's defaults, or a notice with buttons that a later one of the same key replaces on
// screen. Showing may fail (no notification server on the session bus); the caller decides
// what a failure means.
//
// NotificadorGravador keeps what it was asked to show, for tests.

#include <expected>
#include <functional>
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

struct AcaoNotificacao {
  std::string id;
  std::string texto;  // the button's label
  bool operator==(const AcaoNotificacao&) const = default;
};

// A notice that stays addressable: showing another of the same `chave` replaces this one on
// screen instead of adding a second; `ao_acao` gets the id of the button pressed, on the main
// thread.
struct AvisoNotificacao {
  std::string chave;
  std::string titulo;
  std::string corpo;
  std::vector<AcaoNotificacao> acoes;
  std::function<void(const std::string& acao)> ao_acao;
};

class Notificador {
 public:
  virtual ~Notificador() = default;
  // Call these on the main thread (the desktop shell posts them there): libnotify's calls go
  // through GLib, whose synchronous calls need the main loop's thread to be the only caller.
  virtual std::expected<void, std::string> mostrar(const std::string& titulo,
                                                   const std::string& corpo) = 0;
  // Whether the notification server shows buttons (its "actions" capability), asked now.
  virtual bool aceita_acoes() { return false; }
  // A notifier without buttons shows the title and body alone.
  virtual std::expected<void, std::string> mostrar_aviso(const AvisoNotificacao& aviso) {
    return mostrar(aviso.titulo, aviso.corpo);
  }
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
  // Notices are recorded in `mostradas` too.
  bool aceita_acoes() override;
  std::expected<void, std::string> mostrar_aviso(const AvisoNotificacao& aviso) override;
  std::vector<AvisoNotificacao> avisos() const;
  // As the server does when the button `acao` of the last notice is pressed.
  void acionar(const std::string& acao);
  void definir_acoes(bool aceita);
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
  std::vector<AvisoNotificacao> avisos_;
  bool aceita_acoes_ = true;
};

}  // namespace pratovia::plataforma
