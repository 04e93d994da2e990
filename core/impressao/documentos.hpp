#pragma once

// The program's folder "Pratovia" in the user's Documents folder (or in the home folder when
// there is no Documents folder), and the test that a path lies inside it.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/armazenamento/erro.hpp"

namespace pratovia {

// The sub-folder `subpasta` of the program's folder, created with every missing parent; an
// empty name gives the program's folder itself. Nothing is cached.
std::expected<std::filesystem::path, Erro> pasta_documentos(std::string_view subpasta);

// True when `caminho` names an existing file or folder inside the program's folder (the folder
// itself included), after both are resolved through the file system. Never fails.
bool dentro_da_pasta(const std::filesystem::path& caminho);

}  // namespace pratovia
