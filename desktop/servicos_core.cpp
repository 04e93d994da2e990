#include "desktop/servicos_core.hpp"

#include "core/sincronizacao/sincronizacao.hpp"
#include "desktop/aplicacao.hpp"

namespace pratovia::desktop {

Resultado<std::uint16_t> iniciar_servidor_local(const Aplicacao&, EstadoPartilhado) {
  // The local HTTP server is not part of this build yet: no port is bound.
  return std::uint16_t{0};
}

void iniciar_trabalhador_sincronizacao(EstadoPartilhado estado) {
  // Never stopped: it ends with the process (a thread that cannot be made ends start-up).
  iniciar_sincronizacao(std::move(estado));
}

void parar_servicos_core(const Aplicacao&) {}

}  // namespace pratovia::desktop
