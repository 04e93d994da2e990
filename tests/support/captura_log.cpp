/*
 * Registers a log sink on construction and removes it by its id on destruction. In between, the
 * records that the filter admits are appended to a shared state, and readers copy them out under
 * its mutex.
 */
#include "tests/support/captura_log.hpp"

namespace pratovia::log {

Captura::Captura(Filtro filtro) : estado_(std::make_shared<Estado>()) {
  auto sumidouro = std::make_shared<Sumidouro>();
  // The filter moves into the sink, so this check needs nothing from the Captura object.
  sumidouro->admite = [filtro = std::move(filtro)](Nivel nivel, std::string_view alvo) {
    return admite(filtro, nivel, alvo);
  };
  // The sink holds the state, so a record in flight on another thread outlives the capture.
  sumidouro->escrever = [estado = estado_](const Registo& registo) {
    std::lock_guard trava(estado->guarda);
    estado->registos.push_back(registo);
  };
  id_ = adicionar_sumidouro(std::move(sumidouro));
}

Captura::~Captura() {
  remover_sumidouro(id_);
}

std::vector<Registo> Captura::registos() const {
  std::lock_guard trava(estado_->guarda);
  return estado_->registos;
}

std::vector<Registo> Captura::com_mensagem(std::string_view mensagem) const {
  std::vector<Registo> encontrados;
  // The lock covers the whole search, so the result matches one moment of the list.
  std::lock_guard trava(estado_->guarda);
  for (const Registo& r : estado_->registos) {
    if (r.mensagem == mensagem) encontrados.push_back(r);
  }
  return encontrados;
}

void Captura::limpar() {
  std::lock_guard trava(estado_->guarda);
  estado_->registos.clear();
}

}  // namespace pratovia::log
