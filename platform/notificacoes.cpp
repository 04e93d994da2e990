#include "platform/notificacoes.hpp"

#include <libnotify/notify.h>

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
    NotifyNotification* n = notify_notification_new(titulo.c_str(), corpo.c_str(), nullptr);
    GError* erro = nullptr;
    const gboolean ok = notify_notification_show(n, &erro);
    g_object_unref(n);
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

std::expected<void, std::string> NotificadorGravador::mostrar(const std::string& titulo,
                                                              const std::string& corpo) {
  std::lock_guard lock(guarda_);
  mostradas_.push_back({titulo, corpo});
  if (falhar_) return std::unexpected("sem servidor de notificações");
  return {};
}

std::vector<NotificacaoMostrada> NotificadorGravador::mostradas() const {
  std::lock_guard lock(guarda_);
  return mostradas_;
}

void NotificadorGravador::limpar() {
  std::lock_guard lock(guarda_);
  mostradas_.clear();
}

void NotificadorGravador::falhar(bool falhar) {
  std::lock_guard lock(guarda_);
  falhar_ = falhar;
}

}  // namespace pratovia::plataforma
