/*
 * Holds posted closures in a mutex-guarded queue until a test drains them on its own thread.
 * Ending the loop refuses later posts and drops what still waits, while an exit request is merely
 * recorded and does not stop the draining.
 */
#include "tests/support/plataforma_falsa/laco_falso.hpp"

#include <utility>

namespace pratovia::plataforma {

LacoFalso::LacoFalso() : principal_(std::this_thread::get_id()) {}

bool LacoFalso::publicar(std::function<void()> tarefa) {
  if (!ativo_.load()) return false;
  std::lock_guard lock(guarda_);
  fila_.push_back(std::move(tarefa));
  return true;
}

bool LacoFalso::no_principal() const {
  return std::this_thread::get_id() == principal_;
}

bool LacoFalso::ativo() const {
  return ativo_.load();
}

void LacoFalso::sair(int codigo) {
  codigo_.store(codigo);
  pedidos_saida_.fetch_add(1);
}

int LacoFalso::correr_pendentes() {
  int corridas = 0;
  for (;;) {
    std::function<void()> tarefa;
    {
      std::lock_guard lock(guarda_);
      if (fila_.empty()) return corridas;
      tarefa = std::move(fila_.front());
      fila_.pop_front();
    }
    // Runs with the mutex released, because the task may itself post; what it adds is taken by a
    // later turn of this loop.
    tarefa();
    ++corridas;
  }
}

std::size_t LacoFalso::pendentes() const {
  std::lock_guard lock(guarda_);
  return fila_.size();
}

void LacoFalso::terminar() {
  ativo_.store(false);
  std::lock_guard lock(guarda_);
  fila_.clear();
}

}  // namespace pratovia::plataforma
