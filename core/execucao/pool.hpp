#pragma once

// The blocking pool: store, printing and file work of the handlers runs here, off the
// run-time's threads.
//
//   auto r = co_await executar_bloqueante([a = pedido.estado.armazenamento] {
//     return limpar_sincronizadas(*a);
//   });
//   if (!r) co_return erro_tarefa(r.error());        // the task threw or never ran
//   if (!*r) co_return erro_interno(r->error());     // the store's own error
//
// A task handed to the pool runs to its end even when the awaiting coroutine is cancelled
// (the client went away): the await then completes at once with a cancelled failure, and
// what the task committed stays committed; its result is dropped.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pratovia {

// Why a blocking task gave no result.
struct FalhaTarefa {
  enum class Tipo { cancelada, panico };
  Tipo tipo = Tipo::panico;
  std::uint64_t id = 0;                 // the pool's number of the task, from 1
  std::optional<std::string> mensagem;  // what the task threw, when it said anything

  // "task N was cancelled", "task N panicked", "task N panicked with message \"...\"".
  std::string texto() const;
};

// The process's one blocking pool.
boost::asio::thread_pool& pool_bloqueante();

std::uint64_t proximo_id_tarefa();

namespace detalhe_pool {

template <class Saida, class Handler>
struct Partilha {
  using Executor = boost::asio::associated_executor_t<Handler>;
  std::atomic<bool> concluida{false};
  std::optional<Handler> handler;
  boost::asio::cancellation_slot slot;
  std::optional<boost::asio::executor_work_guard<Executor>> trabalho;
};

// Hands the outcome to the awaiting coroutine on its own executor. Called once, by whichever
// of the task and the cancellation won the `concluida` flag.
template <class Saida, class Handler>
void entregar(std::shared_ptr<Partilha<Saida, Handler>> p, Saida saida) {
  auto executor = p->trabalho->get_executor();
  boost::asio::post(executor, [p, saida = std::move(saida)]() mutable {
    if (p->slot.is_connected()) p->slot.clear();
    Handler h = std::move(*p->handler);
    p->handler.reset();
    p->trabalho.reset();
    std::move(h)(std::move(saida));
  });
}

template <class F, class Saida, class Handler>
struct Execucao {
  std::shared_ptr<Partilha<Saida, Handler>> p;
  F tarefa;
  std::uint64_t id;

  Execucao(std::shared_ptr<Partilha<Saida, Handler>> p_, F t, std::uint64_t i)
      : p(std::move(p_)), tarefa(std::move(t)), id(i) {}
  Execucao(Execucao&&) = default;
  Execucao& operator=(Execucao&&) = delete;

  // A task dropped without running (the pool stopped) reports itself cancelled.
  ~Execucao() {
    if (p && !p->concluida.exchange(true)) {
      entregar(std::move(p),
               Saida(std::unexpect, FalhaTarefa{FalhaTarefa::Tipo::cancelada, id, {}}));
    }
  }

  void operator()() {
    Saida saida = correr();
    auto q = std::move(p);
    if (!q->concluida.exchange(true)) entregar(std::move(q), std::move(saida));
  }

  Saida correr() {
    try {
      return Saida(std::in_place, tarefa());
    } catch (const std::exception& e) {
      return Saida(std::unexpect,
                   FalhaTarefa{FalhaTarefa::Tipo::panico, id, std::string(e.what())});
    } catch (...) {
      return Saida(std::unexpect, FalhaTarefa{FalhaTarefa::Tipo::panico, id, {}});
    }
  }
};

}  // namespace detalhe_pool

// Runs `tarefa` (a callable returning a value) on the blocking pool and awaits its result.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, FalhaTarefa>> executar_bloqueante(
    F tarefa) {
  namespace asio = boost::asio;
  using Saida = std::expected<std::invoke_result_t<F&>, FalhaTarefa>;
  const std::uint64_t id = proximo_id_tarefa();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Saida)>(
      [id](auto handler, F tarefa) {
        using Handler = decltype(handler);
        using Partilha = detalhe_pool::Partilha<Saida, Handler>;
        auto p = std::make_shared<Partilha>();
        p->slot = asio::get_associated_cancellation_slot(handler);
        p->trabalho.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
        p->handler.emplace(std::move(handler));
        if (p->slot.is_connected()) {
          p->slot.assign([p, id](asio::cancellation_type tipo) {
            if (tipo == asio::cancellation_type::none) return;
            if (!p->concluida.exchange(true)) {
              detalhe_pool::entregar(
                  p, Saida(std::unexpect, FalhaTarefa{FalhaTarefa::Tipo::cancelada, id, {}}));
            }
          });
        }
        asio::post(pool_bloqueante(),
                   detalhe_pool::Execucao<F, Saida, Handler>(std::move(p), std::move(tarefa), id));
      },
      asio::use_awaitable, std::move(tarefa));
}

}  // namespace pratovia
