#include "desktop/bandeja.hpp"

namespace pratovia::desktop {

Resultado<void> criar_bandeja(const Aplicacao&, EstadoPartilhado) {
  return {};
}

}  // namespace pratovia::desktop
