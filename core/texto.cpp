/*
 * Walks UTF-8 text one code point at a time and changes its case through ICU. Counting, cutting,
 * trimming and checking share one decoder, which moves a byte index forward and reports ill-formed
 * input as a negative value, so their loops end on arbitrary bytes. Case changes take a round
 * trip: UTF-8 to UTF-16, the ICU mapping, then back to UTF-8. No state is kept between calls, and
 * aparar_espacos returns a view into the caller's bytes rather than a copy.
 */
#include "core/texto.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace pratovia {
namespace {

constexpr std::string_view SUBSTITUTO = "\xEF\xBF\xBD";   // U+FFFD
constexpr std::string_view RETICENCIAS = "\xE2\x80\xA6";  // U+2026

// Decodes the character at `i` and advances `i`; an ill-formed sequence gives -1 and
// advances over its maximal subpart.
UChar32 proximo(std::string_view texto, std::size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(texto.data());
  const auto n = static_cast<int32_t>(texto.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c;
  // Requires `i` below the text's size; the macro then consumes at least one byte, which is what
  // makes the callers' loops finish.
  U8_NEXT(s, pos, n, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

std::u16string para_utf16(std::string_view texto) {
  if (texto.empty()) return {};
  // UTF-16 never needs more units than UTF-8 has bytes.
  std::u16string saida(texto.size(), u'\0');
  int32_t tamanho = 0;
  UErrorCode estado = U_ZERO_ERROR;
  u_strFromUTF8WithSub(saida.data(), static_cast<int32_t>(saida.size()), &tamanho, texto.data(),
                       static_cast<int32_t>(texto.size()), 0xFFFD, nullptr, &estado);
  // Ill-formed input is replaced by U+FFFD rather than reported, so bad bytes alone do not end up
  // here.
  if (U_FAILURE(estado)) std::abort();
  saida.resize(static_cast<std::size_t>(tamanho));
  return saida;
}

std::string para_utf8(const std::u16string& texto) {
  if (texto.empty()) return {};
  // Three bytes per unit is enough: a lone unit needs at most 3 bytes, and a surrogate pair needs
  // 4 for its two units.
  std::string saida(texto.size() * 3, '\0');
  int32_t tamanho = 0;
  UErrorCode estado = U_ZERO_ERROR;
  u_strToUTF8WithSub(saida.data(), static_cast<int32_t>(saida.size()), &tamanho,
                     reinterpret_cast<const UChar*>(texto.data()),
                     static_cast<int32_t>(texto.size()), 0xFFFD, nullptr, &estado);
  if (U_FAILURE(estado)) std::abort();
  saida.resize(static_cast<std::size_t>(tamanho));
  return saida;
}

template <typename Mapear>
std::string mudar_caixa(std::string_view texto, Mapear mapear) {
  const std::u16string origem = para_utf16(texto);
  if (origem.empty()) return {};
  // A full case mapping may grow a text (up to three units per unit); ask ICU again
  // with the size it reports when the first guess is short.
  std::u16string destino(origem.size() * 2, u'\0');
  for (;;) {
    UErrorCode estado = U_ZERO_ERROR;
    const int32_t tamanho =
        mapear(reinterpret_cast<UChar*>(destino.data()), static_cast<int32_t>(destino.size()),
               reinterpret_cast<const UChar*>(origem.data()), static_cast<int32_t>(origem.size()),
               "", &estado);
    // Example: U+0390 is one unit and its upper case is three. The first buffer holds 2, ICU
    // reports 3, and the second pass fits exactly. A missing terminator is only a warning, so
    // U_FAILURE lets it through.
    if (estado == U_BUFFER_OVERFLOW_ERROR) {
      destino.assign(static_cast<std::size_t>(tamanho), u'\0');
      continue;
    }
    if (U_FAILURE(estado)) std::abort();
    destino.resize(static_cast<std::size_t>(tamanho));
    return para_utf8(destino);
  }
}

}  // namespace

std::size_t contar_caracteres(std::string_view texto) {
  std::size_t contagem = 0;
  for (std::size_t i = 0; i < texto.size();) {
    proximo(texto, i);
    ++contagem;
  }
  return contagem;
}

std::string cortar_texto(std::string_view texto) {
  std::size_t i = 0;
  std::size_t contagem = 0;
  while (i < texto.size() && contagem < LIMITE_TEXTO) {
    proximo(texto, i);
    ++contagem;
  }
  // With exactly 600 characters the walk reaches the end and the text is returned whole. With 601
  // the first 600 are kept and the ellipsis is added; if the 601st was already that ellipsis, the
  // result equals the input.
  if (i >= texto.size()) return std::string(texto);
  std::string cortado(texto.substr(0, i));
  cortado += RETICENCIAS;
  return cortado;
}

std::string maiusculas(std::string_view texto) {
  return mudar_caixa(texto, u_strToUpper);
}

std::string minusculas(std::string_view texto) {
  return mudar_caixa(texto, u_strToLower);
}

bool espaco_branco(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view aparar_espacos(std::string_view texto) {
  // Leading characters.
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t seguinte = inicio;
    const UChar32 c = proximo(texto, seguinte);
    // The sign is tested before the cast, so an ill-formed sequence counts as non-blank and is
    // kept. Decoding moves `seguinte`, leaving `inicio` at the start of the character that ends
    // the loop.
    if (c < 0 || !espaco_branco(static_cast<char32_t>(c))) break;
    inicio = seguinte;
  }
  // Trailing characters: walk the rest forwards and remember where the last
  // non-blank character ended.
  std::size_t fim = inicio;
  for (std::size_t i = inicio; i < texto.size();) {
    const UChar32 c = proximo(texto, i);
    // For "a b " the value goes 1, 1, 3, 3, so the inner blank stays and the last one goes. A text
    // of blanks leaves `fim` at `inicio`, giving an empty view.
    if (c < 0 || !espaco_branco(static_cast<char32_t>(c))) fim = i;
  }
  return texto.substr(inicio, fim - inicio);
}

bool em_branco(std::string_view texto) {
  return aparar_espacos(texto).empty();
}

int digito_hexadecimal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool utf8_valido(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // U+0000 decodes to 0 and is accepted; only negative values mean ill-formed.
    if (proximo(bytes, i) < 0) return false;
  }
  return true;
}

std::string tornar_utf8_valido(std::string_view bytes) {
  if (utf8_valido(bytes)) return std::string(bytes);
  std::string saida;
  // A lone bad byte grows from 1 byte to 3, so the 8 spare bytes cover four of them before the
  // string may have to reallocate.
  saida.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t inicio = i;
    if (proximo(bytes, i) < 0) {
      saida += SUBSTITUTO;
    } else {
      saida.append(bytes.substr(inicio, i - inicio));
    }
  }
  return saida;
}

}  // namespace pratovia
