#pragma once

// The web-view command dispatcher: the six `desktop_` commands the dashboard's pages call.
// Not built yet: the web view has no command bridge and every name is unknown.

#include <string>
#include <string_view>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia::desktop {

class Aplicacao;

// The command's answer as compact JSON, or the error's display text.
Resultado<std::string> tratar_comando(const Aplicacao& app, std::string_view nome,
                                      std::string_view argumentos_json);

}  // namespace pratovia::desktop
