#pragma once

// Printing work on the blocking pool, awaited from a request's coroutine. The task always runs
// to its end; a coroutine that is cancelled while it waits stops waiting at once (it throws
// operation_aborted) and the task's result is dropped when it comes.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/escritor.hpp"

namespace pratovia::impressao_detalhe {

// The text of a task that failed: "task {} panicked" and its forms.
struct FalhaTarefa {
  std::string texto;
};

inline std::uint64_t proximo_id_tarefa() {
  static std::atomic<std::uint64_t> proximo{1};
  return proximo.fetch_add(1);
}

inline std::string texto_panico(std::uint64_t id, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::string citado;
    json::escrever_texto(citado, x.what());
    return fmt::format("task {} panicked with message {}", id, citado);
  } catch (...) {
  }
  return fmt::format("task {} panicked", id);
}

template <class T>
using ResultadoTarefa = std::expected<T, FalhaTarefa>;

// Runs `trabalho()` on `pool` and waits for its value. (Not a coroutine itself, and the work
// is a std::function: GCC 12 destroys lambda temporaries of co_await expressions twice.)
template <class T>
boost::asio::awaitable<ResultadoTarefa<T>> executar_no_pool(boost::asio::any_io_executor pool,
                                                            std::function<T()> trabalho) {
  namespace asio = boost::asio;
  using Manipulador =
      asio::any_completion_handler<void(boost::system::error_code, ResultadoTarefa<T>)>;
  struct Espera {
    std::mutex guarda;
    std::optional<Manipulador> manipulador;
    asio::any_io_executor executor;
  };
  // Whichever comes first, the result or the cancellation, completes the wait.
  auto entregar = [](const std::shared_ptr<Espera>& espera, boost::system::error_code ec,
                     ResultadoTarefa<T> r) {
    std::unique_lock bloqueio(espera->guarda);
    if (!espera->manipulador) return;
    Manipulador m = std::move(*espera->manipulador);
    espera->manipulador.reset();
    bloqueio.unlock();
    asio::post(espera->executor, [m = std::move(m), ec, r = std::move(r)]() mutable {
      std::move(m)(ec, std::move(r));
    });
  };
  auto obra = std::make_shared<std::function<T()>>(std::move(trabalho));
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, ResultadoTarefa<T>)>(
      [pool, entregar, obra](auto manipulador) {
        auto espera = std::make_shared<Espera>();
        espera->executor = asio::get_associated_executor(manipulador);
        auto slot = asio::get_associated_cancellation_slot(manipulador);
        espera->manipulador.emplace(std::move(manipulador));
        if (slot.is_connected())
          slot.assign([espera, entregar](asio::cancellation_type) {
            entregar(espera, asio::error::operation_aborted,
                     std::unexpected(FalhaTarefa{"cancelled"}));
          });
        std::uint64_t id = proximo_id_tarefa();
        asio::post(pool, [espera, entregar, id, obra]() mutable {
          ResultadoTarefa<T> r = std::unexpected(FalhaTarefa{});
          try {
            r = (*obra)();
          } catch (...) {
            r = std::unexpected(FalhaTarefa{texto_panico(id, std::current_exception())});
          }
          // The work and what it holds (the print lock's share) go before the result is
          // handed over.
          obra.reset();
          entregar(espera, {}, std::move(r));
        });
      },
      asio::use_awaitable);
}

}  // namespace pratovia::impressao_detalhe
