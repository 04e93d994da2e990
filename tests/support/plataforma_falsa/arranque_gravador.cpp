/*
 * Keeps the start-with-session state as a flag in memory, logging the three interface calls under
 * one mutex so that threads can share the fake. The failure switches stay set until the test
 * clears them.
 */
#include "tests/support/plataforma_falsa/arranque_gravador.hpp"

namespace pratovia::plataforma {

std::expected<bool, std::string> ArranqueGravador::ativo() {
  std::lock_guard lock(guarda_);
  // Logged before the failure check, here and in the two methods below, so refused calls also show
  // in chamadas().
  chamadas_.push_back("ativo");
  if (falha_consulta_) return std::unexpected("consulta falhou");
  return ativo_;
}

std::expected<void, std::string> ArranqueGravador::ativar() {
  std::lock_guard lock(guarda_);
  chamadas_.push_back("ativar");
  // A refused call returns before the flag changes, so estado() still gives the previous value.
  if (falha_ativar_) return std::unexpected("ativar falhou");
  ativo_ = true;
  return {};
}

std::expected<void, std::string> ArranqueGravador::desativar() {
  std::lock_guard lock(guarda_);
  chamadas_.push_back("desativar");
  if (falha_desativar_) return std::unexpected("desativar falhou");
  ativo_ = false;
  return {};
}

void ArranqueGravador::falhar_consulta(bool f) {
  std::lock_guard lock(guarda_);
  falha_consulta_ = f;
}
void ArranqueGravador::falhar_ativar(bool f) {
  std::lock_guard lock(guarda_);
  falha_ativar_ = f;
}
void ArranqueGravador::falhar_desativar(bool f) {
  std::lock_guard lock(guarda_);
  falha_desativar_ = f;
}
bool ArranqueGravador::estado() const {
  std::lock_guard lock(guarda_);
  return ativo_;
}
std::vector<std::string> ArranqueGravador::chamadas() const {
  std::lock_guard lock(guarda_);
  return chamadas_;
}

}  // namespace pratovia::plataforma
