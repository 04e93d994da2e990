/*
 * Encodes three bytes at a time into four characters, and decodes through an inverse table built
 * at compile time from the same alphabet. Both directions pass each group through a 24-bit
 * integer, first byte highest. Decoding gives up at the first fault and drops what it had so far.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace pratovia {
namespace {

constexpr std::string_view ALFABETO =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> tabela_inversa() {
  std::array<std::int8_t, 256> t{};
  // Zero cannot mark an invalid character, because it is the value of "A".
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < ALFABETO.size(); ++i)
    t[static_cast<unsigned char>(ALFABETO[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto INVERSA = tabela_inversa();

}  // namespace

std::string codificar_base64(std::string_view bytes) {
  std::string saida;
  saida.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts, bytes from 0x80 up could sign-extend over their neighbours'
    // bits.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    saida += ALFABETO[v >> 18 & 63];
    saida += ALFABETO[v >> 12 & 63];
    saida += ALFABETO[v >> 6 & 63];
    saida += ALFABETO[v & 63];
  }
  const std::size_t resto = bytes.size() - i;
  if (resto > 0) {
    // One leftover byte fills two characters, two fill three: "M" gives "TQ==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (resto == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    saida += ALFABETO[v >> 18 & 63];
    saida += ALFABETO[v >> 12 & 63];
    saida += resto == 2 ? ALFABETO[v >> 6 & 63] : '=';
    saida += '=';
  }
  return saida;
}

std::optional<std::string> decodificar_base64(std::string_view texto) {
  if (texto.size() % 4 != 0) return std::nullopt;
  std::string saida;
  saida.reserve(texto.size() / 4 * 3);
  for (std::size_t i = 0; i < texto.size(); i += 4) {
    const bool ultimo = i + 4 == texto.size();
    std::size_t sinais = 0;
    if (ultimo && texto[i + 3] == '=') sinais = texto[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4 - sinais; ++j) {
      const std::int8_t d = INVERSA[static_cast<unsigned char>(texto[i + j])];
      if (d < 0) return std::nullopt;  // "=" out of place lands here too
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * j);
    }
    saida += static_cast<char>(v >> 16 & 0xFF);
    if (sinais == 2) {
      // Bits below the first byte must be zero, so each byte has one spelling: "TQ==" passes, but
      // "TR==" leaves 0x1000 and is refused.
      if ((v & 0xFFFF) != 0) return std::nullopt;
      continue;
    }
    saida += static_cast<char>(v >> 8 & 0xFF);
    if (sinais == 1) {
      if ((v & 0xFF) != 0) return std::nullopt;
      continue;
    }
    saida += static_cast<char>(v & 0xFF);
  }
  return saida;
}

}  // namespace pratovia
