#pragma once

// The web-view command dispatcher: the six `desktop_` commands the dashboard's pages call
// through the window's command bridge.
//
//   bool tomada = tratar_comando(app, "desktop_estado", "{}", [](Resultado<std::string> r) {
//     // r: the compact JSON answer, or the error's display text
//   });

#include <functional>
#include <string>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia::desktop {

class Aplicacao;

// The call's one answer: the compact JSON value, or the error's display text. Called once,
// on the dispatcher's thread or on a thread of the asynchronous run-time.
using RespostaComando = std::function<void(Resultado<std::string> resposta)>;

// True when the name is one of the six (answered now or by a task); false otherwise, and the
// answer is never called.
bool tratar_comando(const Aplicacao& app, const std::string& nome, std::string argumentos_json,
                    RespostaComando resposta);

// The shell's rejection of a name that no command has.
std::string texto_comando_desconhecido(const std::string& nome);

}  // namespace pratovia::desktop
