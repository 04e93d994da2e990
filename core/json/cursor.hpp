#pragma once

// The input the JSON parser reads a text through.
//
// nlohmann's lexer builds every string twice while it reads it (the value and the raw token,
// both grown by doubling), so one long string costs several times its length. The cursor
// looks at each string itself first: a long one it can vouch for (known escapes, surrogates
// in pairs, no control byte, well-formed UTF-8) reaches the parser as an empty string, and the
// reader takes the value from the text instead (`Progresso::texto`). Any other string reaches
// the parser byte for byte, so its refusal and its position stay the parser's own. The one
// visible difference: where the parser's refusal quotes what it read since the last string
// ("last read: '…'", after an invalid literal), a long string passed over shows as "".
//
// It also counts the bytes taken, so values can be placed (SAX events carry no position).

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pratovia::json {

// Strings from this many bytes between their quotes are passed over; shorter ones cost the
// parser little and are read by it as they always were.
inline constexpr std::size_t TEXTO_LONGO = 4096;

// A string the parser did not see: its bytes between the quotes, as they are in the text.
struct TextoNoDocumento {
  std::string_view conteudo;
  bool escapes = false;  // holds a backslash escape (the value differs from `conteudo`)
};

// The value of such a string.
std::string valor_de(const TextoNoDocumento& texto);

// The closing quote of the string whose content starts at `p`, found the way the parser finds
// it (a backslash takes the next byte with it); null when the text ends first.
const char* fecho_do_texto(const char* p, const char* fim);

// Whether the parser would take `conteudo` (a string's bytes between its quotes) as it is:
// no control byte, known escapes, surrogates in pairs, well-formed UTF-8.
bool texto_valido(std::string_view conteudo);

// How far the parser has read, and what the cursor kept from it.
struct Progresso {
  std::size_t lidos = 0;  // bytes taken, the strings passed over included
  bool fim = false;       // the parser asked past the last byte
  // The string read last, when the parser was handed it empty; the string events read it.
  std::optional<TextoNoDocumento> texto;
  // Bytes the parser never saw: its own count plus this is the offset in the text.
  std::size_t saltados = 0;

  // Kept by the cursor.
  const char* inicio = nullptr;
  const char* fim_texto = nullptr;
  const char* fora_desde = nullptr;   // the current string runs up to just before this
  const char* saltar_para = nullptr;  // the closing quote to move to on the next read
  TextoNoDocumento a_saltar;
};

// Input iterator for nlohmann's parser over `Progresso::inicio`..`fim_texto`. Copies share the
// Progresso; only one of them (the parser's) advances.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  mutable const char* p = nullptr;
  Progresso* progresso = nullptr;

  // The parser reads a byte after taking an opening quote only while it reads that string:
  // that is when a string vouched for is passed over.
  reference operator*() const;
  Cursor& operator++();
  Cursor operator++(int) {
    Cursor antes = *this;
    ++*this;
    return antes;
  }
  // The parser compares with the end before each byte it reads.
  bool operator==(const Cursor& outro) const {
    const bool igual = p == outro.p;
    if (igual) progresso->fim = true;
    return igual;
  }
};

// Runs nlohmann's SAX parser over `parte` through a cursor (not strict: it stops after the
// first value). The parser's own byte counts (in parse_error) need `progresso.saltados` added.
bool analisar_com_cursor(std::string_view parte, nlohmann::json_sax<nlohmann::json>& sax,
                         Progresso& progresso);

}  // namespace pratovia::json
