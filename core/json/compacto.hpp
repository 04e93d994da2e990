#pragma once

// The compact text of a free value, written while the value is read instead of from a tree:
// the same bytes as escrever_valor(ler_valor(texto)) (object members in key order, a repeated
// key keeping its last value, numbers and strings as nlohmann writes them), in memory near the
// size of the text and in time proportional to it, however deep the value. Indexed are only the
// members of the objects still open and of the long objects that arrived out of key order.

#include <cstddef>
#include <string>
#include <string_view>

namespace pratovia::json {

// The parser keeps the buffer of its last string for the next one: a long string's buffer is
// handed back instead once the string was used.
inline constexpr std::size_t LIMIAR_SOLTAR = 64 * 1024;
void soltar(std::string& texto);

// Appends the compact form of `texto`, one JSON value that was already read whole (by
// ler_documento); anything else is a fault of the caller.
void compactar(std::string& saida, std::string_view texto);
// The same as a new text; a text that is already compact (a string without escapes) is given
// back itself, without a copy.
std::string compactar(std::string texto);

}  // namespace pratovia::json
