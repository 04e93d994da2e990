#pragma once

// The desktop's tray state, registered first by the set-up: the tray menu's status line item,
// the quit flag and whether the close-to-tray notice was shown. Nothing sets a flag back.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace pratovia::desktop {

// A menu item whose text can be replaced; only on the main thread.
class ItemTexto {
 public:
  virtual ~ItemTexto() = default;
  virtual void definir_texto(const std::string& texto) = 0;
};

struct EstadoNativo {
  std::mutex guarda_item;
  std::shared_ptr<ItemTexto> item_estado;  // filled by the tray step
  std::atomic<bool> a_sair{false};         // set by the tray's quit item or a stop signal
  std::atomic<bool> aviso_bandeja{false};  // set at the first hide to the tray
};

// Stores the status line item, replacing whatever was there.
void guardar_item_estado(EstadoNativo& nativo, std::shared_ptr<ItemTexto> item);

}  // namespace pratovia::desktop
