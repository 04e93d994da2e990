#include "desktop/transferencias.hpp"

namespace pratovia::desktop {

void ligar_transferencias(const Aplicacao&, plataforma::Janela&) {}

}  // namespace pratovia::desktop
