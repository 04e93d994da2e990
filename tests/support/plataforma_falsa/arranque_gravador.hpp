#pragma once

// Start with the session, for tests: a fake that keeps its state in memory and records the
// calls ("ativo", "ativar", "desativar"); each may be told to fail.

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/arranque_sessao.hpp"

namespace pratovia::plataforma {

class ArranqueGravador final : public ArranqueSessao {
 public:
  explicit ArranqueGravador(bool ativo_inicial = false) : ativo_(ativo_inicial) {}

  std::expected<bool, std::string> ativo() override;
  std::expected<void, std::string> ativar() override;
  std::expected<void, std::string> desativar() override;

  void falhar_consulta(bool f);
  void falhar_ativar(bool f);
  void falhar_desativar(bool f);
  bool estado() const;
  std::vector<std::string> chamadas() const;

 private:
  mutable std::mutex guarda_;
  bool ativo_;
  bool falha_consulta_ = false, falha_ativar_ = false, falha_desativar_ = false;
  std::vector<std::string> chamadas_;
};

}  // namespace pratovia::plataforma
