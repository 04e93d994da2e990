#pragma once

// The download handler of the window "principal" (attached when the window is created).
// Not built yet: downloads go where the web view puts them by default.

namespace pratovia::plataforma {
class Janela;
}

namespace pratovia::desktop {

class Aplicacao;

// Attaches the download handler to the window's web view.
void ligar_transferencias(const Aplicacao& app, plataforma::Janela& janela);

}  // namespace pratovia::desktop
