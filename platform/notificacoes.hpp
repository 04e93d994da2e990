#pragma once

// Desktop notifications (freedesktop, org.freedesktop.Notifications on the session bus): a
// title and a body, shown with the server's defaults, or a notice with buttons that a later
// one of the same key replaces on screen. Nothing here waits on the notification server: a
// hung server would freeze the window, so every call to it is asynchronous, with a time limit.
// Showing may fail (no session bus, no server, no answer in time); the caller decides what a
// failure means.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
// thread. `ao_falhar` gets the reason when the server refused the notice or did not answer in
// time, on the main thread, after `mostrar_aviso` returned.
struct AvisoNotificacao {
  std::string chave;
  std::string titulo;
  std::string corpo;
  std::vector<AcaoNotificacao> acoes;
  std::function<void(const std::string& acao)> ao_acao;
  std::function<void(const std::string& erro)> ao_falhar;
};

class Notificador {
 public:
  virtual ~Notificador() = default;
  // Call these on the main thread (the desktop shell posts them there): the server's answers
  // come through the main loop. An error is a notification that cannot even be sent (no
  // session bus); what the server does with one that was sent comes later, or never.
  virtual std::expected<void, std::string> mostrar(const std::string& titulo,
                                                   const std::string& corpo) = 0;
  // Whether the notification server shows buttons (its "actions" capability), as far as is
  // known now: asked when the server appears or changes, never waited for. False until the
  // server has answered.
  virtual bool aceita_acoes() { return false; }
  // A notifier without buttons shows the title and body alone.
  virtual std::expected<void, std::string> mostrar_aviso(const AvisoNotificacao& aviso) {
    return mostrar(aviso.titulo, aviso.corpo);
  }
};

// The notifier of the session bus, under the application name `nome`.
std::shared_ptr<Notificador> criar_notificador_dbus(std::string_view nome);

}  // namespace pratovia::plataforma
