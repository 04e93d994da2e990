#include "tests/support/plataforma_falsa/notificador_gravador.hpp"

namespace pratovia::plataforma {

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
