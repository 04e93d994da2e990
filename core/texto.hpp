#pragma once

// Text helpers for everything the program stores, sends or compares. All texts are UTF-8;
// "characters" are Unicode scalar values, never bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace pratovia {

// Longest stored error or log text, in characters, before the ellipsis.
inline constexpr std::size_t LIMITE_TEXTO = 600;

// Cuts a text longer than LIMITE_TEXTO characters to its first LIMITE_TEXTO characters
// followed by "…" (U+2026). Shorter texts, and texts already cut, come back unchanged.
std::string cortar_texto(std::string_view texto);

// Number of characters (scalar values; an ill-formed byte sequence counts as one).
std::size_t contar_caracteres(std::string_view texto);

// Upper and lower case by the Unicode default full case mapping, without regard to
// language: "ß" becomes "SS". Ill-formed bytes become U+FFFD.
std::string maiusculas(std::string_view texto);
std::string minusculas(std::string_view texto);

// Characters with the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (not U+200B, U+FEFF).
bool espaco_branco(char32_t c);

// The text without White_Space characters at either end.
std::string_view aparar_espacos(std::string_view texto);

// True when the text is empty or made only of White_Space characters.
bool em_branco(std::string_view texto);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool utf8_valido(std::string_view bytes);

// The value of a hexadecimal digit (either case), or -1.
int digito_hexadecimal(char c);

// Makes text that comes from outside (paths, system and network error texts) valid UTF-8:
// every ill-formed sequence (its maximal subpart) becomes U+FFFD.
std::string tornar_utf8_valido(std::string_view bytes);

}  // namespace pratovia
