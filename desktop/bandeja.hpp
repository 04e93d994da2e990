#pragma once

// The tray icon and its menu, built by the set-up after the callbacks are installed and before
// `Ponte` and the window. Not built yet: there is no tray icon, and the status line item stays
// empty (status texts are dropped; notifications are still shown).

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"

namespace pratovia::desktop {

class Aplicacao;

// Builds the menu and the icon, stores the status item in `EstadoNativo`; the first error of
// the shell ends the set-up.
Resultado<void> criar_bandeja(const Aplicacao& app, EstadoPartilhado estado);

}  // namespace pratovia::desktop
