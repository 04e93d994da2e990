#pragma once

// What this process can really draw with: the GL renderer Mesa gives on a render node, and on
// the session's display, each asked in a child process of its own. Mesa never loads into the
// program (its llvmpipe threads would start while the environment is still being set), and a
// driver that crashes or hangs takes only the child down.
//
//   auto no = sondar_no("/dev/dri/renderD128");   // "Mesa Intel(R) UHD …", or what failed
//   auto ecra = sondar_ecra(variaveis);           // nullopt without a display to ask

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/pastas_xdg.hpp"

namespace pratovia::plataforma {

// GL_RENDERER of a context made there, or what failed on the way (for the log).
using Renderizador = std::expected<std::string, std::string>;

// How long a probe may take; a driver that hangs past it counts as a failure.
inline constexpr std::chrono::milliseconds PRAZO_SONDA{10'000};

struct SondaEcra {
  std::string ecra;  // "X11" or "Wayland"
  Renderizador renderizador;
};

// Runs `trabalho` in a forked child and hands back what it answered; a child that ends without
// answering (a crash) or takes longer than `prazo` is a failure, and is killed and reaped.
Renderizador sondar_em_filho(const std::function<Renderizador()>& trabalho,
                             std::chrono::milliseconds prazo = PRAZO_SONDA);

// A context on the node through GBM and EGL (no surface), in a child.
Renderizador sondar_no(const std::filesystem::path& no,
                       std::chrono::milliseconds prazo = PRAZO_SONDA);

// The session's display, whose EGL WebKit composites with: Wayland when WAYLAND_DISPLAY is set
// (GDK tries it first), else X11 when DISPLAY is; nullopt when neither is. A context without a
// surface there, in a child.
std::optional<SondaEcra> sondar_ecra(const LerVariavel& ler = variaveis_do_processo(),
                                     std::chrono::milliseconds prazo = PRAZO_SONDA);

}  // namespace pratovia::plataforma
