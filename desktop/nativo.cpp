#include "desktop/nativo.hpp"

#include <utility>

namespace pratovia::desktop {

void guardar_item_estado(EstadoNativo& nativo, std::shared_ptr<ItemTexto> item) {
  std::shared_ptr<ItemTexto> antigo;
  {
    std::lock_guard lock(nativo.guarda_item);
    antigo = std::exchange(nativo.item_estado, std::move(item));
  }
}

}  // namespace pratovia::desktop
