#pragma once

// Desktop notifications (freedesktop, through libnotify): a title and a body, shown with the
// server's defaults, or a notice with buttons that a later one of the same key replaces on
// screen. Showing may fail (no notification server on the session bus); the caller decides
// what a failure means.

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

}  // namespace pratovia::plataforma
