#pragma once

// A notifier for tests: keeps what it was asked to show, and the thread each was shown on.

#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notificacoes.hpp"

namespace pratovia::plataforma {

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
  // As when the server refuses the last notice, or does not answer in time, after it was sent.
  void falhar_ultimo_aviso(const std::string& erro);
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
