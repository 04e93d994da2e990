#include "desktop/comandos.hpp"

namespace pratovia::desktop {

Resultado<std::string> tratar_comando(const Aplicacao&, std::string_view nome, std::string_view) {
  return std::unexpected(erro_simples("comando desconhecido: " + std::string(nome)));
}

}  // namespace pratovia::desktop
