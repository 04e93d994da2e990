#include "desktop/painel.hpp"

namespace pratovia::desktop {

std::optional<std::filesystem::path> procurar_pacote_dashboard() {
  return std::nullopt;
}

void arrancar_lancador_dashboard(const Aplicacao&, std::shared_ptr<plataforma::Janela>,
                                 std::filesystem::path, std::optional<std::filesystem::path>,
                                 std::uint16_t) {}

}  // namespace pratovia::desktop
