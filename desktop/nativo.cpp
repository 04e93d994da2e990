/*
 * Swaps the tray's status item under its lock, and runs a sync pass on request, turning its result
 * into at most one notification.
 */
#include "desktop/nativo.hpp"

#include <utility>

#include "core/sincronizacao/sincronizacao.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/linha_estado.hpp"

namespace pratovia::desktop {

void guardar_item_estado(EstadoNativo& nativo, std::shared_ptr<ItemTexto> item) {
  // Declared outside the block so that the old item, if this was its last reference, is destroyed
  // after the lock is released.
  std::shared_ptr<ItemTexto> antigo;
  {
    std::lock_guard lock(nativo.guarda_item);
    antigo = std::exchange(nativo.item_estado, std::move(item));
  }
}

boost::asio::awaitable<void> sincronizar_agora(Aplicacao app, EstadoPartilhado estado) {
  auto resultado = co_await sincronizar(std::move(estado));
  if (!resultado || resultado->mensagem == MENSAGEM_SINCRONIZACAO_OCUPADA) co_return;
  if (!resultado->online)
    notificar(app, std::string(TITULO_SEM_INTERNET), std::string(CORPO_SEM_INTERNET_AGORA));
  else if (resultado->enviadas == 0 && resultado->restantes == 0)
    notificar(app, std::string(TITULO_TUDO_EM_DIA), std::string(CORPO_TUDO_EM_DIA));
}

}  // namespace pratovia::desktop
