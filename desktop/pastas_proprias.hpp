#pragma once

// At each start, the folders of the program's own that an earlier version made open to every
// account are made 0700: the data folder, the web view's data below it, and Documents/Pratovia
// with its Faturas and Exportações. A 0700 folder shields what lies in it, so files need no
// walk; the user's home, Documents itself and anything else are left as they are.

#include <filesystem>
#include <optional>

namespace pratovia::desktop {

// Logs a warning for each folder that could not be changed; a missing one is skipped.
void tornar_pastas_proprias_privadas(const std::optional<std::filesystem::path>& pasta_dados,
                                     const std::optional<std::filesystem::path>& documentos);

}  // namespace pratovia::desktop
