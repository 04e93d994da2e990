/*
 * Passes a call to the handler with a callback that stores the first answer and ignores repeats.
 */
#include "tests/support/plataforma_falsa/ponte_gravadora.hpp"

#include <atomic>
#include <utility>

namespace pratovia::plataforma {

void PonteGravadora::chamar(const TratadorPonte& tratador, ChamadaPonte chamada) {
  // The callback shares ownership of the record, so an answer may arrive from another thread or
  // after this object is gone.
  auto estado = estado_;
  auto dada = std::make_shared<std::atomic<bool>>(false);
  tratador(std::move(chamada), [estado, dada](bool sucesso, const std::string& valor) {
    if (dada->exchange(true)) return;
    std::lock_guard lock(estado->guarda);
    estado->respostas.push_back((sucesso ? "ok:" : "erro:") + valor);
  });
}

std::vector<std::string> PonteGravadora::respostas() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->respostas;
}

}  // namespace pratovia::plataforma
