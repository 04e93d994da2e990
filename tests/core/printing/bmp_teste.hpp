#pragma once

// Hand-made BMP files for the converter: a picture given as a function of (x, y), y counted
// from the top, written bottom-up (positive height) or top-down (negative height).

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace pratovia::testing {

using Cor = std::array<std::uint8_t, 4>;  // blue, green, red, alpha

inline Cor cinza(std::uint8_t v, std::uint8_t a = 255) {
  return {v, v, v, a};
}

inline std::vector<std::uint8_t> fazer_bmp(int largura, int altura, int bits,
                                           const std::function<Cor(int x, int y)>& cor,
                                           bool de_cima = false) {
  const std::size_t passo = (static_cast<std::size_t>(largura) * bits + 31) / 32 * 4;
  std::vector<std::uint8_t> b(54 + passo * altura, 0);
  auto u32 = [&](std::size_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  u32(2, static_cast<std::uint32_t>(b.size()));
  u32(10, 54);
  u32(14, 40);
  u32(18, static_cast<std::uint32_t>(largura));
  u32(22, static_cast<std::uint32_t>(de_cima ? -altura : altura));
  b[26] = 1;
  b[28] = static_cast<std::uint8_t>(bits);
  for (int k = 0; k < altura; ++k) {
    int y = de_cima ? k : altura - 1 - k;
    for (int x = 0; x < largura; ++x) {
      Cor c = cor(x, y);
      std::uint8_t* p = b.data() + 54 + k * passo + x * (bits / 8);
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      if (bits == 32) p[3] = c[3];
    }
  }
  return b;
}

}  // namespace pratovia::testing
