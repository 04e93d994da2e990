#include "platform/notificacoes.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "platform/descritores.hpp"

namespace pratovia::plataforma {

namespace {

class NotificadorLibnotify final : public Notificador {
 public:
  explicit NotificadorLibnotify(std::string nome) {
    std::lock_guard lock(guarda_);
    if (!notify_is_initted()) notify_init(nome.c_str());
  }

  std::expected<void, std::string> mostrar(const std::string& titulo,
                                           const std::string& corpo) override {
    // libnotify keeps one connection and is not made for concurrent callers.
    std::lock_guard lock(guarda_);
    GError* erro = nullptr;
    gboolean ok = FALSE;
    // Showing is a synchronous D-Bus call, which makes a descriptor: without one GLib would end
    // the process.
    const bool com_descritores = com_descritores_para_glib([&] {
      NotifyNotification* n = notify_notification_new(titulo.c_str(), corpo.c_str(), nullptr);
      ok = notify_notification_show(n, &erro);
      g_object_unref(n);
    });
    if (!com_descritores) return std::unexpected(std::string(ERRO_SEM_DESCRITORES));
    if (!ok) {
      std::string texto = erro ? erro->message : "notificação não mostrada";
      if (erro) g_error_free(erro);
      return std::unexpected(std::move(texto));
    }
    return {};
  }

 private:
  std::mutex guarda_;
};

}  // namespace

std::shared_ptr<Notificador> criar_notificador_libnotify(std::string_view nome) {
  return std::make_shared<NotificadorLibnotify>(std::string(nome));
}

}  // namespace pratovia::plataforma
