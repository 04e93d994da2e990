#include "desktop/servicos_core.hpp"

#include "desktop/aplicacao.hpp"

namespace pratovia::desktop {

Resultado<std::uint16_t> iniciar_servidor_local(const Aplicacao&, EstadoPartilhado) {
  // The local HTTP server is not part of this build yet: no port is bound.
  return std::uint16_t{0};
}

void iniciar_trabalhador_sincronizacao(EstadoPartilhado) {}

void parar_servicos_core(const Aplicacao&) {}

}  // namespace pratovia::desktop
