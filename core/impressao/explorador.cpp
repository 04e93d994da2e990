/*
 * Hands paths to the desktop's opener and turns its start errors into the program's error type,
 * with their text made valid UTF-8. Opening first checks that the path still exists, while showing
 * goes straight to the opener.
 */
#include "core/impressao/explorador.hpp"

#include <sys/stat.h>

#include "core/texto.hpp"
#include "platform/abridor.hpp"

namespace pratovia {

std::string caminho_para_texto(const std::filesystem::path& caminho) {
  return tornar_utf8_valido(caminho.native());
}

Resultado<void> abrir_no_explorador(const std::filesystem::path& caminho) {
  // `stat` follows links, so a link whose target is gone counts as missing.
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0)
    return std::unexpected(
        erro_simples("O ficheiro já não existe: " + caminho_para_texto(caminho)));
  if (auto r = abridor()->abrir(caminho.native()); !r)
    return std::unexpected(erro_simples(tornar_utf8_valido(r.error())));
  return {};
}

Resultado<void> mostrar_no_explorador(const std::filesystem::path& caminho) {
  if (auto r = abridor()->mostrar_item(caminho); !r)
    return std::unexpected(erro_simples(tornar_utf8_valido(r.error())));
  return {};
}

}  // namespace pratovia
