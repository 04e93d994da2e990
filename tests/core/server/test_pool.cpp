// The blocking pool: a task's result, the texts of a task that threw, and a task whose
// awaiting coroutine is cancelled, which still runs to its end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/execucao/pool.hpp"
#include "core/servidor/respostas.hpp"

namespace pratovia {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Runs one task through the pool and hands back its value or its failure. The coroutine only
// advances inside io.run(), so run() must come before get(): on this single thread, get() first
// would wait for ever.
template <class F>
auto correr(F tarefa) {
  asio::io_context io;
  auto futuro = asio::co_spawn(
      io,
      [t = std::move(tarefa)]() mutable -> asio::awaitable<std::expected<int, FalhaTarefa>> {
        co_return co_await executar_bloqueante(std::move(t));
      },
      asio::use_future);
  io.run();
  return futuro.get();
}

TEST(Pool, DevolveOResultadoDaTarefa) {
  auto r = correr([] { return 41 + 1; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(Pool, TarefaQueLancaDaOsTextosDaFalha) {
  auto com_mensagem = correr([]() -> int { throw std::runtime_error("boom \"x\"\\\n\x01"); });
  ASSERT_FALSE(com_mensagem.has_value());
  const auto id = com_mensagem.error().id;
  EXPECT_GT(id, 0u);
  EXPECT_EQ(com_mensagem.error().texto(),
            "task " + std::to_string(id) + R"( panicked with message "boom \"x\"\\\n\u{1}")");
  auto resposta = erro_tarefa(com_mensagem.error());
  EXPECT_EQ(resposta.result_int(), 500u);
  EXPECT_EQ(resposta[http::field::content_type], "application/json");
  EXPECT_EQ(resposta.body(), R"({"message":"task )" + std::to_string(id) +
                                 R"( panicked with message \"boom \\\"x\\\"\\\\\\n\\u{1}\""})");

  // An int carries no message, so the text ends at "panicked". The ids must still go up from one
  // task to the next.
  auto sem_mensagem = correr([]() -> int { throw 7; });
  ASSERT_FALSE(sem_mensagem.has_value());
  EXPECT_GT(sem_mensagem.error().id, id);
  EXPECT_EQ(sem_mensagem.error().texto(),
            "task " + std::to_string(sem_mensagem.error().id) + " panicked");
  EXPECT_EQ((FalhaTarefa{FalhaTarefa::Tipo::cancelada, 9, {}}.texto()), "task 9 was cancelled");
}

TEST(Pool, CancelarAEsperaNaoParaATarefa) {
  std::promise<void> soltar;
  auto solta = soltar.get_future().share();
  std::atomic<bool> terminou{false};
  asio::io_context io;
  auto futuro = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        auto tarefa = [solta, &terminou] {
          solta.wait();
          terminou = true;
          return 1;
        };
        asio::steady_timer prazo(io, std::chrono::milliseconds(50));
        // The operator cancels the losing side and waits for it to end too. The task stays blocked
        // until the promise is set, after io.run(), so run() returns only because the cancelled
        // wait ends without its task. Index 1 is the timer.
        auto r = co_await (executar_bloqueante(std::move(tarefa)) ||
                           prazo.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
      },
      asio::use_future);
  io.run();
  EXPECT_TRUE(futuro.get());  // the timer won; the await did not wait for the task
  EXPECT_FALSE(terminou);
  soltar.set_value();
  // Waits up to 500 x 5 ms = 2.5 s. The task writes to terminou, a local of this test, so it has
  // to finish before the test returns.
  for (int i = 0; i < 500 && !terminou; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(terminou);
}

}  // namespace
}  // namespace pratovia
