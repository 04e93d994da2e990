#pragma once

// The dashboard launcher: finds the dashboard package, starts its server as a child process
// and points the window at it (or at the console page). Not built yet: no package is found and
// the window stays on its start page.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/janela_gtk.hpp"

namespace pratovia::desktop {

class Aplicacao;

// The package root, or nothing. Main thread, at the end of the set-up.
std::optional<std::filesystem::path> procurar_pacote_dashboard();

// Starts the launcher thread, which is never joined.
void arrancar_lancador_dashboard(const Aplicacao& app, std::shared_ptr<plataforma::Janela> janela,
                                 std::filesystem::path pasta_dados,
                                 std::optional<std::filesystem::path> pacote,
                                 std::uint16_t porta_servidor);

}  // namespace pratovia::desktop
