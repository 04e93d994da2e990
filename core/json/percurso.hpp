#pragma once

// One pass over a JSON text that hands on its structure without making values.
//
// It accepts exactly the texts nlohmann::json::parse(texto, nullptr, false) accepts: a UTF-8
// byte-order mark skipped, JSON white space around the value, a NUL byte where a token would
// begin ending the text, numbers whose double would be infinite refused, any depth. Strings
// are handed on as their bytes in the text (valor_de gives the value), so the pass copies
// nothing; what it keeps is one bit per open list or object. (nlohmann's own event parser,
// even through the store's cursor, took about twice a deeply nested reply's size.)

#include <string_view>

#include "core/json/cursor.hpp"

namespace pratovia::json {

// What a walk hands on, in the order of the text. Each returns false to end the walk there.
class Percurso {
 public:
  virtual ~Percurso() = default;
  virtual bool abrir(bool objeto) = 0;
  virtual bool fechar() = 0;
  virtual bool chave(const TextoNoDocumento& chave) = 0;
  virtual bool texto(const TextoNoDocumento& valor) = 0;
  virtual bool escalar() = 0;  // a number, true, false or null
};

enum class FimDoPercurso {
  aceite,    // the text is one JSON value, walked to its end
  recusado,  // it is not (what came before was handed on)
  parado,    // the walker ended the walk
  // The text ended inside its value (in a string, a word, a number, or with lists or objects
  // still open) and nothing before the end was refused: what came before was handed on, and a
  // longer text that begins with this one may be JSON. A string is handed on only once its
  // closing quote was read. Never for a text that is JSON.
  cortado,
};

FimDoPercurso percorrer_json(std::string_view texto, Percurso& percurso);

}  // namespace pratovia::json
