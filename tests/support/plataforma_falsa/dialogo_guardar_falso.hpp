#pragma once

// A "save as" dialog for tests: records what it is asked and answers what the test queued.

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dialogo_guardar.hpp"

namespace pratovia::plataforma {

class DialogoGuardarFalso final : public DialogoGuardar {
 public:
  std::optional<std::filesystem::path> mostrar(const PedidoGuardar& pedido) override;
  // The next answers, in order; once they run out the dialog answers nothing (cancelled).
  void responder(std::optional<std::filesystem::path> resposta);
  std::vector<PedidoGuardar> pedidos() const;

 private:
  mutable std::mutex guarda_;
  std::vector<PedidoGuardar> pedidos_;
  std::deque<std::optional<std::filesystem::path>> respostas_;
};

}  // namespace pratovia::plataforma
