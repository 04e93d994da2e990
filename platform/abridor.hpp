#pragma once

// Handing a URL, a file or a folder to the desktop: the user's default handler through
// `xdg-open` (one argv element, never a shell), and "show this file selected in its folder"
// through the file manager's D-Bus interface, falling back to opening the folder.
//
// The program reaches these through `abridor()`, which tests replace with a recording fake
// (tests/support/abridor_gravador.hpp) by `usar_abridor`.
//
//   if (auto r = abridor()->abrir("https://pratovia.ao"); !r) mostrar(r.error());

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pratovia {

// A start failure as the user reads it: "program not found" when the opener is missing,
// otherwise the system's description followed by " (os error N)".
using ResultadoArranque = std::expected<void, std::string>;

class Abridor {
 public:
  virtual ~Abridor() = default;
  // Starts the opener on `alvo` and returns without waiting for it.
  virtual ResultadoArranque abrir(const std::string& alvo) = 0;
  // Asks the file manager to show `item` selected in its folder; when no file manager
  // answers on D-Bus, opens the folder that holds it instead.
  virtual ResultadoArranque mostrar_item(const std::filesystem::path& item) = 0;
};

struct OpcoesAbridorSistema {
  // Found through PATH, like any program started by name.
  std::string programa = "xdg-open";
  // Time given to the file manager to answer ShowItems.
  int tempo_limite_dbus_ms = 5000;
};

std::shared_ptr<Abridor> criar_abridor_sistema(OpcoesAbridorSistema opcoes = {});

// The opener in use: the system's unless a test installed another.
std::shared_ptr<Abridor> abridor();
void usar_abridor(std::shared_ptr<Abridor> novo);

// Starts `argv[0]` (searched in PATH) with these arguments, stdin from /dev/null and no other
// descriptor of ours but stdout and stderr, and reaps it in the background.
ResultadoArranque iniciar_processo(const std::vector<std::string>& argv);

}  // namespace pratovia
