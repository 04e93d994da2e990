#include "platform/notificacoes.hpp"

#include <libnotify/notify.h>

#include <map>
#include <mutex>

#include "platform/descritores.hpp"

namespace pratovia::plataforma {

namespace {

using TratadorAcao = std::function<void(const std::string& acao)>;

class NotificadorLibnotify final : public Notificador {
 public:
  explicit NotificadorLibnotify(std::string nome) {
    std::lock_guard lock(guarda_);
    if (!notify_is_initted()) notify_init(nome.c_str());
  }

  ~NotificadorLibnotify() override {
    for (auto& [chave, n] : avisos_) g_object_unref(n);
  }

  bool aceita_acoes() override {
    std::lock_guard lock(guarda_);
    bool sim = false;
    // A synchronous D-Bus call, like showing.
    (void)com_descritores_para_glib([&] {
      GList* capacidades = notify_get_server_caps();
      for (GList* l = capacidades; l; l = l->next)
        if (g_strcmp0(static_cast<const char*>(l->data), "actions") == 0) sim = true;
      g_list_free_full(capacidades, g_free);
    });
    return sim;
  }

  std::expected<void, std::string> mostrar_aviso(const AvisoNotificacao& aviso) override {
    std::lock_guard lock(guarda_);
    // The same notification object again: libnotify then asks the server to replace the one
    // on screen, and its buttons stay connected for as long as the object lives.
    NotifyNotification*& n = avisos_[aviso.chave];
    if (n == nullptr)
      n = notify_notification_new(aviso.titulo.c_str(), aviso.corpo.c_str(), nullptr);
    else
      notify_notification_update(n, aviso.titulo.c_str(), aviso.corpo.c_str(), nullptr);
    notify_notification_clear_actions(n);
    for (const auto& acao : aviso.acoes)
      notify_notification_add_action(
          n, acao.id.c_str(), acao.texto.c_str(), &acionada, new TratadorAcao(aviso.ao_acao),
          [](gpointer dados) { delete static_cast<TratadorAcao*>(dados); });
    return mostrar_objeto(n);
  }

  std::expected<void, std::string> mostrar(const std::string& titulo,
                                           const std::string& corpo) override {
    // libnotify keeps one connection and is not made for concurrent callers.
    std::lock_guard lock(guarda_);
    NotifyNotification* n = notify_notification_new(titulo.c_str(), corpo.c_str(), nullptr);
    auto r = mostrar_objeto(n);
    g_object_unref(n);
    return r;
  }

 private:
  static void acionada(NotifyNotification*, char* acao, gpointer dados) {
    const auto& tratador = *static_cast<TratadorAcao*>(dados);
    if (tratador) tratador(acao ? acao : "");
  }

  // Under guarda_.
  std::expected<void, std::string> mostrar_objeto(NotifyNotification* n) {
    GError* erro = nullptr;
    gboolean ok = FALSE;
    // Showing is a synchronous D-Bus call, which makes a descriptor: without one GLib would end
    // the process.
    const bool com_descritores =
        com_descritores_para_glib([&] { ok = notify_notification_show(n, &erro); });
    if (!com_descritores) return std::unexpected(std::string(ERRO_SEM_DESCRITORES));
    if (!ok) {
      std::string texto = erro ? erro->message : "notificação não mostrada";
      if (erro) g_error_free(erro);
      return std::unexpected(std::move(texto));
    }
    return {};
  }

  std::mutex guarda_;
  std::map<std::string, NotifyNotification*> avisos_;
};

}  // namespace

std::shared_ptr<Notificador> criar_notificador_libnotify(std::string_view nome) {
  return std::make_shared<NotificadorLibnotify>(std::string(nome));
}

}  // namespace pratovia::plataforma
