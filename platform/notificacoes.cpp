#include "platform/notificacoes.hpp"

#include <libnotify/notify.h>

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

std::expected<void, std::string> NotificadorGravador::mostrar(const std::string& titulo,
                                                              const std::string& corpo) {
  std::lock_guard lock(guarda_);
  mostradas_.push_back({titulo, corpo});
  fios_.push_back(std::this_thread::get_id());
  if (falhar_) return std::unexpected("sem servidor de notificações");
  return {};
}

std::vector<NotificacaoMostrada> NotificadorGravador::mostradas() const {
  std::lock_guard lock(guarda_);
  return mostradas_;
}

std::vector<std::thread::id> NotificadorGravador::fios() const {
  std::lock_guard lock(guarda_);
  return fios_;
}

void NotificadorGravador::limpar() {
  std::lock_guard lock(guarda_);
  mostradas_.clear();
  fios_.clear();
}

void NotificadorGravador::falhar(bool falhar) {
  std::lock_guard lock(guarda_);
  falhar_ = falhar;
}

}  // namespace pratovia::plataforma
