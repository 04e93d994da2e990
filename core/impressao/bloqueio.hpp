#pragma once

// An asynchronous lock with one holder and a first-come, first-served queue of waiters. The
// holding is a shared handle: the lock is free again when the last copy is dropped, so a
// blocking task that keeps a copy keeps the lock until it ends, whatever became of the request
// that took it. A waiter whose coroutine is cancelled (its client went away) leaves the queue.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pratovia {

class BloqueioAssincrono {
 public:
  using Posse = std::shared_ptr<const void>;

  BloqueioAssincrono();
  BloqueioAssincrono(const BloqueioAssincrono&) = delete;
  BloqueioAssincrono& operator=(const BloqueioAssincrono&) = delete;

  // Waits for the lock. A cancelled wait throws operation_aborted and takes nothing.
  boost::asio::awaitable<Posse> adquirir();

  bool ocupado() const;
  std::size_t em_espera() const;

 private:
  struct Espera;
  struct Estado;
  static Posse posse(std::shared_ptr<Estado> estado);
  static void libertar(const std::shared_ptr<Estado>& estado);
  std::shared_ptr<Estado> estado_;
};

// The process-wide print lock: one print job at a time.
BloqueioAssincrono& bloqueio_impressao();

}  // namespace pratovia
