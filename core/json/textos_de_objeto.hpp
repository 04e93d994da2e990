#pragma once

// A few string members of a JSON object, found in one pass over its text without a tree.
//
// The answer is the one a tree from nlohmann::json::parse would give (a byte-order mark
// skipped, only white space after the value, any depth; a repeated key keeps its last value),
// in time proportional to the text and in memory that does not grow with it: the parser keeps
// one bit per open level, and a string found is kept only while it is the place's last value
// (a long one as a view into the text, decoded when asked for).

#include <optional>
#include <span>
#include <string>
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

// A string found at a place: read by the parser, or (a long one) passed over by it and still
// in the text.
struct TextoEncontrado {
  std::string lido;
  std::optional<TextoNoDocumento> no_texto;

  // A string passed over is never empty (it is long).
  bool vazio() const { return !no_texto && lido.empty(); }
  std::string valor() const { return no_texto ? valor_de(*no_texto) : lido; }
};

// For each of `lugares`, the string that place holds, or none when it holds something else or
// nothing. None at all when `texto` is not JSON or its value is not an object. `texto` must
// outlive the answer.
std::optional<std::vector<std::optional<TextoEncontrado>>> textos_de_objeto(
    std::string_view texto, std::span<const Lugar> lugares);

}  // namespace pratovia::json
