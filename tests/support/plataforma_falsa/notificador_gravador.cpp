/*
 * Records notifications together with the thread that asked for them, and lets a test play the
 * notification server's part afterwards. A notice is stored in its own list and then sent down the
 * plain path, so it appears in both records. The simulated replies go to the handlers of the
 * latest notice, even one whose showing failed. One mutex guards the state and is released before
 * a handler runs.
 */
#include "tests/support/plataforma_falsa/notificador_gravador.hpp"

namespace pratovia::plataforma {

std::expected<void, std::string> NotificadorGravador::mostrar(const std::string& titulo,
                                                              const std::string& corpo) {
  std::lock_guard lock(guarda_);
  // Both lists grow under the same lock, so index i in each describes one attempt; a simulated
  // failure is returned after recording.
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

bool NotificadorGravador::aceita_acoes() {
  std::lock_guard lock(guarda_);
  return aceita_acoes_;
}

std::expected<void, std::string> NotificadorGravador::mostrar_aviso(const AvisoNotificacao& aviso) {
  {
    std::lock_guard lock(guarda_);
    avisos_.push_back(aviso);
  }
  // Called after the block above has released the mutex, which mostrar locks again and which is
  // not recursive.
  return mostrar(aviso.titulo, aviso.corpo);
}

std::vector<AvisoNotificacao> NotificadorGravador::avisos() const {
  std::lock_guard lock(guarda_);
  return avisos_;
}

void NotificadorGravador::acionar(const std::string& acao) {
  std::function<void(const std::string&)> tratador;
  {
    std::lock_guard lock(guarda_);
    // Copied so that it can run unlocked: a handler may call back into this object, even limpar,
    // which destroys the stored one.
    if (!avisos_.empty()) tratador = avisos_.back().ao_acao;
  }
  if (tratador) tratador(acao);
}

void NotificadorGravador::falhar_ultimo_aviso(const std::string& erro) {
  std::function<void(const std::string&)> tratador;
  {
    std::lock_guard lock(guarda_);
    if (!avisos_.empty()) tratador = avisos_.back().ao_falhar;
  }
  if (tratador) tratador(erro);
}

void NotificadorGravador::definir_acoes(bool aceita) {
  std::lock_guard lock(guarda_);
  aceita_acoes_ = aceita;
}

void NotificadorGravador::limpar() {
  std::lock_guard lock(guarda_);
  mostradas_.clear();
  fios_.clear();
  avisos_.clear();  // their handlers may hold the application
}

void NotificadorGravador::falhar(bool falhar) {
  std::lock_guard lock(guarda_);
  falhar_ = falhar;
}

}  // namespace pratovia::plataforma
