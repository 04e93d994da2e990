#include "core/impressao/bloqueio.hpp"

#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pratovia {

namespace asio = boost::asio;
using Manipulador =
    asio::any_completion_handler<void(boost::system::error_code, BloqueioAssincrono::Posse)>;

struct BloqueioAssincrono::Espera {
  std::optional<Manipulador> manipulador;  // empty once completed
  asio::any_io_executor executor;
};

struct BloqueioAssincrono::Estado {
  mutable std::mutex guarda;
  bool ocupado = false;
  std::deque<std::shared_ptr<Espera>> fila;
};

namespace {

// The holding travels with the completion: a completion that is dropped without running (its
// run-time stopped) drops the holding with it, and the lock does not stay taken.
void completar(Manipulador m, asio::any_io_executor ex, boost::system::error_code ec,
               BloqueioAssincrono::Posse posse) {
  asio::post(ex, [m = std::move(m), ec, posse = std::move(posse)]() mutable {
    std::move(m)(ec, std::move(posse));
  });
}

}  // namespace

BloqueioAssincrono::BloqueioAssincrono() : estado_(std::make_shared<Estado>()) {}

BloqueioAssincrono::Posse BloqueioAssincrono::posse(std::shared_ptr<Estado> estado) {
  const void* marca = estado.get();
  return std::shared_ptr<const void>(
      marca, [estado = std::move(estado)](const void*) { libertar(estado); });
}

void BloqueioAssincrono::libertar(const std::shared_ptr<Estado>& estado) {
  std::unique_lock bloqueio(estado->guarda);
  while (!estado->fila.empty()) {
    std::shared_ptr<Espera> proxima = std::move(estado->fila.front());
    estado->fila.pop_front();
    if (!proxima->manipulador) continue;
    Manipulador m = std::move(*proxima->manipulador);
    proxima->manipulador.reset();
    // The lock passes straight to the waiter: it never looks free in between.
    bloqueio.unlock();
    completar(std::move(m), proxima->executor, {}, posse(estado));
    return;
  }
  estado->ocupado = false;
}

// Not a coroutine itself: GCC 12 destroys lambda temporaries of co_await expressions twice.
asio::awaitable<BloqueioAssincrono::Posse> BloqueioAssincrono::adquirir() {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, Posse)>(
      [estado = estado_](auto manipulador) {
        asio::any_io_executor ex = asio::get_associated_executor(manipulador);
        auto slot = asio::get_associated_cancellation_slot(manipulador);
        std::unique_lock bloqueio(estado->guarda);
        if (!estado->ocupado) {
          estado->ocupado = true;
          bloqueio.unlock();
          completar(Manipulador(std::move(manipulador)), ex, {}, posse(estado));
          return;
        }
        auto espera = std::make_shared<Espera>();
        espera->executor = ex;
        espera->manipulador.emplace(std::move(manipulador));
        estado->fila.push_back(espera);
        if (slot.is_connected()) {
          // Runs on the thread that cancels; a waiter already handed the lock is left alone,
          // and the copy of the handle it receives releases the lock as usual.
          slot.assign([estado, fraca = std::weak_ptr<Espera>(espera)](asio::cancellation_type) {
            auto espera = fraca.lock();
            if (!espera) return;
            std::unique_lock bloqueio(estado->guarda);
            if (!espera->manipulador) return;
            Manipulador m = std::move(*espera->manipulador);
            espera->manipulador.reset();
            std::erase(estado->fila, espera);
            bloqueio.unlock();
            completar(std::move(m), espera->executor, asio::error::operation_aborted, nullptr);
          });
        }
      },
      asio::use_awaitable);
}

bool BloqueioAssincrono::ocupado() const {
  std::lock_guard bloqueio(estado_->guarda);
  return estado_->ocupado;
}

std::size_t BloqueioAssincrono::em_espera() const {
  std::lock_guard bloqueio(estado_->guarda);
  return estado_->fila.size();
}

BloqueioAssincrono& bloqueio_impressao() {
  static BloqueioAssincrono unico;
  return unico;
}

}  // namespace pratovia
