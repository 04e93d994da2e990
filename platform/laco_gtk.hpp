#pragma once

// The main thread's event loop, as the desktop shell uses it: closures posted from any thread
// run on the main thread in order; the loop can be asked to end with an exit code.
//
//   LacoGtk laco;                       // after iniciar_gtk()
//   laco.ao_sinal_terminar([&](int) { laco.sair(0); });
//   int codigo = laco.correr([&] { configurar(); });
//
// LacoFalso stands in for it in tests: posted closures wait until the test runs them.

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pratovia::plataforma {

class LacoPrincipal {
 public:
  virtual ~LacoPrincipal() = default;

  // Queues `tarefa` to run on the main thread; false (and the task dropped) once the loop has
  // ended.
  virtual bool publicar(std::function<void()> tarefa) = 0;

  // True on the loop's own thread.
  virtual bool no_principal() const = 0;

  // True until the loop has ended.
  virtual bool ativo() const = 0;

  // Asks the loop to end; the run call then answers `codigo`.
  virtual void sair(int codigo) = 0;
};

// Runs `tarefa` on the main thread and waits until it has run there: directly when called on
// the main thread. False, without waiting longer, when the task cannot be delivered or the
// loop ends before running it.
bool executar_e_esperar(LacoPrincipal& laco, std::function<void()> tarefa);

// Initialises GTK on the calling thread, which becomes the main thread. Fails when there is
// no display to open.
std::expected<void, std::string> iniciar_gtk();

class LacoGtk final : public LacoPrincipal {
 public:
  LacoGtk();
  ~LacoGtk() override;
  LacoGtk(const LacoGtk&) = delete;
  LacoGtk& operator=(const LacoGtk&) = delete;

  bool publicar(std::function<void()> tarefa) override;
  bool no_principal() const override;
  bool ativo() const override;
  void sair(int codigo) override;

  // SIGTERM and SIGINT call `tratador` on the main thread (while the loop runs) instead of
  // ending the process.
  void ao_sinal_terminar(std::function<void(int sinal)> tratador);

  // Runs the loop on the calling thread: `ao_pronto` runs first, from inside the loop; returns
  // the exit code once sair() was called.
  int correr(std::function<void()> ao_pronto);

 private:
  struct Estado;
  Estado* estado_;
};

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
