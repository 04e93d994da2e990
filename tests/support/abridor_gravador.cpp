/*
 * Each call is stored before its result is chosen, so a call made to fail is recorded too. One
 * mutex guards the list and both failure texts.
 */
#include "tests/support/abridor_gravador.hpp"

namespace pratovia::testing {

ResultadoArranque AbridorGravador::abrir(const std::string& alvo) {
  std::lock_guard bloqueio(mutex_);
  chamadas_.push_back({ChamadaAbridor::Tipo::abrir, alvo});
  // The text is copied, not used up: later calls keep failing until falhar_abrir is given nullopt.
  if (falha_abrir_) return std::unexpected(*falha_abrir_);
  return {};
}

ResultadoArranque AbridorGravador::mostrar_item(const std::filesystem::path& item) {
  std::lock_guard bloqueio(mutex_);
  chamadas_.push_back({ChamadaAbridor::Tipo::mostrar_item, item.string()});
  if (falha_mostrar_) return std::unexpected(*falha_mostrar_);
  return {};
}

// Returns a copy, so the caller can read it while further calls are recorded.
std::vector<ChamadaAbridor> AbridorGravador::chamadas() const {
  std::lock_guard bloqueio(mutex_);
  return chamadas_;
}

void AbridorGravador::falhar_abrir(std::optional<std::string> texto) {
  std::lock_guard bloqueio(mutex_);
  falha_abrir_ = std::move(texto);
}

void AbridorGravador::falhar_mostrar(std::optional<std::string> texto) {
  std::lock_guard bloqueio(mutex_);
  falha_mostrar_ = std::move(texto);
}

}  // namespace pratovia::testing
