#pragma once

// The program's error value: a display text, and the error it was made from when the program
// added a text of its own ("não foi possível abrir {}" caused by the engine's lock refusal).
// Callers show `mensagem` alone; the cause is there for the log and the start-up report.

#include <memory>
#include <string>
#include <utility>

namespace pratovia {

struct Erro {
  std::string mensagem;
  std::shared_ptr<const Erro> causa;

  const std::string& texto() const { return mensagem; }
};

inline Erro erro_simples(std::string mensagem) {
  return Erro{std::move(mensagem), nullptr};
}

inline Erro erro_com_causa(std::string mensagem, Erro causa) {
  return Erro{std::move(mensagem), std::make_shared<const Erro>(std::move(causa))};
}

}  // namespace pratovia
