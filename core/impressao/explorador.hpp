#pragma once

// Handing a saved file or folder to the desktop: open it with its program (a folder in the
// file manager), or show it selected in its folder. Neither waits for what it started.

#include <filesystem>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia {

// "O ficheiro já não existe: {}" when the path has no readable metadata (nothing is started);
// otherwise the opener's start error, if any.
Resultado<void> abrir_no_explorador(const std::filesystem::path& caminho);

// No existence check; the opener's start error, if any.
Resultado<void> mostrar_no_explorador(const std::filesystem::path& caminho);

// A path as text for replies and messages; what is not UTF-8 becomes U+FFFD.
std::string caminho_para_texto(const std::filesystem::path& caminho);

}  // namespace pratovia
