#pragma once

// A few string members of a JSON object, found in one pass over its text without a tree.
//
// The answer is the one a tree from nlohmann::json::parse would give (a repeated key keeps its
// last value), in time proportional to the text and in memory that does not grow with it but
// for a bit per open level (percorrer_json). A string found is kept as a view into the text
// while it is the place's last value; valor_de makes its value.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json/cursor.hpp"

namespace pratovia::json {

// The outermost object's member `chave` (`pai` empty), or the member `chave` of its member
// `pai` when that is an object.
struct Lugar {
  std::string_view pai;
  std::string_view chave;
};

// For each of `lugares`, the string that place holds (its bytes in `texto`), or none when it
// holds something else or nothing. None at all when `texto` is not JSON or its value is not
// an object.
//
// With `prefixo`, `texto` is only the first part of a longer text (a reply cut at its bound)
// and is read as far as it goes: a text that ends inside its object (FimDoPercurso::cortado)
// counts as well as a whole one. Each place then holds what the last of its keys seen holds,
// when that is a string whose closing quote came before the cut. A key seen whose value the cut
// falls in (a string not closed, or a parent object cut before the place's own key came)
// leaves the place empty, since it would have replaced what an earlier key held. Nothing after
// the cut is guessed at.
std::optional<std::vector<std::optional<TextoNoDocumento>>> textos_de_objeto(
    std::string_view texto, std::span<const Lugar> lugares, bool prefixo = false);

}  // namespace pratovia::json
