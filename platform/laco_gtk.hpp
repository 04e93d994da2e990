#pragma once

// The main thread's event loop, as the desktop shell uses it: closures posted from any thread
// run on the main thread in order; the loop can be asked to end with an exit code.
//
//   LacoGtk laco;                       // after iniciar_gtk()
//   laco.ao_sinal_terminar([&](int) { laco.sair(0); });
//   int codigo = laco.correr([&] { configurar(); });

#include <expected>
#include <functional>
#include <string>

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

}  // namespace pratovia::plataforma
