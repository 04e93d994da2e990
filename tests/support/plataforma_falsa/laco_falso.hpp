#pragma once

// The main thread's event loop, for tests: posted closures wait until the test runs them.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/laco_gtk.hpp"

namespace pratovia::plataforma {

class LacoFalso final : public LacoPrincipal {
 public:
  LacoFalso();

  bool publicar(std::function<void()> tarefa) override;
  bool no_principal() const override;
  bool ativo() const override;
  void sair(int codigo) override;

  // Runs the queued tasks (and those they queue) on the calling thread; how many ran.
  int correr_pendentes();
  std::size_t pendentes() const;

  // Makes publicar() fail from now on, as after the loop's end.
  void terminar();
  int codigo_saida() const { return codigo_.load(); }
  int pedidos_saida() const { return pedidos_saida_.load(); }

 private:
  mutable std::mutex guarda_;
  std::deque<std::function<void()>> fila_;
  std::thread::id principal_;
  std::atomic<bool> ativo_{true};
  std::atomic<int> codigo_{-1};
  std::atomic<int> pedidos_saida_{0};
};

}  // namespace pratovia::plataforma
