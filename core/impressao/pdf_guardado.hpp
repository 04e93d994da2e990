#pragma once

// PDFs saved under the program's Documents folder ("Faturas"): a safe file name, and a save
// that replaces a file of the same name whole (written beside it, then renamed over it), so
// the same name always gives the same path and no reader ever sees half a PDF.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia {

inline constexpr std::string_view MENSAGEM_NAO_E_PDF = "O conteúdo não é um PDF.";
inline constexpr std::size_t LIMITE_NOME_FICHEIRO = 120;
// What Linux takes in one file name, in bytes.
inline constexpr std::size_t LIMITE_BYTES_NOME_FICHEIRO = 255;

// The nine characters Windows forbids in file names: < > : " / \ | ? *
bool caracter_proibido(char32_t c);

// A file name without folder parts, never empty, ending with "." and `extensao` (compared in
// lower case). Forbidden and control characters become "_"; white space, then dots, are
// trimmed from both ends; at most 120 characters before the extension, fewer where those
// would take the whole name past 255 bytes.
std::string nome_ficheiro_seguro(std::string_view desejado, std::string_view extensao);

// Writes the PDF into `pasta` under the safe name, replacing a file of that name.
Resultado<std::filesystem::path> gravar_pdf_em(const std::filesystem::path& pasta,
                                               std::string_view bytes, std::string_view desejado);

}  // namespace pratovia
