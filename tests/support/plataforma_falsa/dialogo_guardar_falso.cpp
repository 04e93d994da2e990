/*
 * Answers each request from a queue filled by the test, recording the request first.
 */
#include "tests/support/plataforma_falsa/dialogo_guardar_falso.hpp"

#include <utility>

namespace pratovia::plataforma {

std::optional<std::filesystem::path> DialogoGuardarFalso::mostrar(const PedidoGuardar& pedido) {
  std::lock_guard lock(guarda_);
  pedidos_.push_back(pedido);
  // An empty queue and a queued nullopt look the same to the caller; neither blocks to wait for an
  // answer.
  if (respostas_.empty()) return std::nullopt;
  auto r = std::move(respostas_.front());
  respostas_.pop_front();
  return r;
}

void DialogoGuardarFalso::responder(std::optional<std::filesystem::path> resposta) {
  std::lock_guard lock(guarda_);
  respostas_.push_back(std::move(resposta));
}

std::vector<PedidoGuardar> DialogoGuardarFalso::pedidos() const {
  std::lock_guard lock(guarda_);
  return pedidos_;
}

}  // namespace pratovia::plataforma
