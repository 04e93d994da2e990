#pragma once

// The desktop's tray state, registered first by the set-up: the tray menu's status line item,
// the quit flag, whether the close-to-tray notice was shown and whether the log already says
// how to quit. Nothing sets a flag back.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/estado/estado.hpp"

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
  // Set when a close notice of a desktop without a tray could not be shown and the log said
  // how to quit instead.
  std::atomic<bool> saida_registada{false};
};

class Aplicacao;

inline constexpr std::string_view CORPO_SEM_INTERNET_AGORA =
    "Ligue a internet para enviar o que está guardado.";
inline constexpr std::string_view TITULO_TUDO_EM_DIA = "Tudo em dia";
inline constexpr std::string_view CORPO_TUDO_EM_DIA = "Não há nada por enviar.";

// The tray's "Sincronizar agora": one guarded pass, then "Sem internet" when offline or
// "Tudo em dia" when nothing was sent and nothing waits. A busy guard, a failure or a pass
// that sent or left work shows nothing; the status line is not touched.
boost::asio::awaitable<void> sincronizar_agora(Aplicacao app, EstadoPartilhado estado);

// Stores the status line item, replacing whatever was there.
void guardar_item_estado(EstadoNativo& nativo, std::shared_ptr<ItemTexto> item);

}  // namespace pratovia::desktop
