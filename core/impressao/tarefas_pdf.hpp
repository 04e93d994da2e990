#pragma once

// Saving a PDF under Documents\Pratovia\Faturas and handing it, or the folder, to the file
// manager: the blocking work of POST /api/pdf/abrir and POST /api/pdf/pasta.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia {

// Saves into the "Faturas" folder (created when missing).
Resultado<std::filesystem::path> guardar_pdf(std::string_view bytes, std::string_view desejado);

// The blocking work of POST /api/pdf/abrir: save, then show the file selected (`pasta`) or
// open it. An error of the second step leaves the file saved.
Resultado<std::filesystem::path> tarefa_abrir_pdf(std::string bytes, std::string nome, bool pasta);

// The blocking work of POST /api/pdf/pasta: show `caminho` selected when it lies inside the
// program's folder, otherwise open the "Faturas" folder.
Resultado<void> tarefa_abrir_pasta(std::optional<std::string> caminho);

}  // namespace pratovia
