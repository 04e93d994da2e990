#pragma once

// A small run-time for the handlers: one thread runs the asynchronous side (the blocking work
// goes to the program's blocking pool). Requests are started as coroutines that the test can
// cancel, as the server does when a client goes away.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/impressao/servicos.hpp"

namespace pratovia::testing {

namespace asio = boost::asio;

struct Pedido {
  std::mutex guarda;
  bool terminado = false;
  std::optional<RespostaImpressao> resposta;
  std::exception_ptr excecao;
  asio::cancellation_signal sinal;

  bool acabou() {
    std::lock_guard b(guarda);
    return terminado;
  }
};

// Waits (bounded) until `condicao` holds.
inline bool esperar_que(const std::function<bool()>& condicao,
                        std::chrono::milliseconds limite = std::chrono::seconds(10)) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class RuntimeTeste {
 public:
  RuntimeTeste() : guarda_(asio::make_work_guard(ioc_)), fio_([this] { ioc_.run(); }) {}
  ~RuntimeTeste() {
    guarda_.reset();
    fio_.join();
  }

  std::shared_ptr<Pedido> lancar(asio::awaitable<RespostaImpressao> pedido) {
    auto p = std::make_shared<Pedido>();
    asio::co_spawn(ioc_, std::move(pedido),
                   asio::bind_cancellation_slot(p->sinal.slot(),
                                                [p](std::exception_ptr e, RespostaImpressao r) {
                                                  std::lock_guard b(p->guarda);
                                                  p->terminado = true;
                                                  if (e)
                                                    p->excecao = e;
                                                  else
                                                    p->resposta = std::move(r);
                                                }));
    return p;
  }

  // As when the client goes away: the request's coroutine is cancelled.
  void cancelar(const std::shared_ptr<Pedido>& p) {
    asio::post(ioc_, [p] { p->sinal.emit(asio::cancellation_type::terminal); });
  }

  // Runs a request to its end and returns its reply.
  RespostaImpressao correr(asio::awaitable<RespostaImpressao> pedido) {
    auto p = lancar(std::move(pedido));
    if (!esperar_que([&] { return p->acabou(); }, std::chrono::seconds(60))) return {};
    std::lock_guard b(p->guarda);
    return p->resposta.value_or(RespostaImpressao{0, "", "exception"});
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guarda_;
  std::thread fio_;
};

// Gates on job titles: a job whose title has a closed gate waits in its start until the test
// opens it (at most 20 s, so a failed test cannot hang).
class Portoes {
 public:
  void fechar(const std::string& titulo) {
    std::lock_guard b(guarda_);
    fechados_.insert(titulo);
  }
  void abrir(const std::string& titulo) {
    {
      std::lock_guard b(guarda_);
      fechados_.erase(titulo);
    }
    cv_.notify_all();
  }
  void abrir_todos() {
    {
      std::lock_guard b(guarda_);
      fechados_.clear();
    }
    cv_.notify_all();
  }
  // The hook for the fake print system.
  void passar(const std::string& titulo) {
    std::unique_lock b(guarda_);
    iniciados_.push_back(titulo);
    cv_.wait_for(b, std::chrono::seconds(20), [&] { return !fechados_.contains(titulo); });
  }
  std::vector<std::string> iniciados() {
    std::lock_guard b(guarda_);
    return iniciados_;
  }

 private:
  std::mutex guarda_;
  std::condition_variable cv_;
  std::set<std::string> fechados_;
  std::vector<std::string> iniciados_;
};

}  // namespace pratovia::testing
