#pragma once

// The program's picture: an orange tile with three white bars on a navy plate with a
// faint grid, the start page's logo. Drawn by code in the seven sizes the program carries.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pratovia::manifesto {

struct IconImage {
  // Red, green, blue, straight alpha; rows top to bottom; width * height * 4 bytes.
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const IconImage&) const = default;
};

// The sides of the images in the program's icon group, rising.
inline constexpr std::array<std::uint32_t, 7> TAMANHOS_ICONE = {16, 24, 32, 48, 64, 128, 256};

// The picture drawn at side `lado` (antialiased). `lado` must be at least 1.
IconImage desenhar_icone(std::uint32_t lado);

// Resamples an image by area averaging (premultiplied, so transparent pixels do not bleed).
IconImage redimensionar_icone(const IconImage& origem, std::uint32_t largura, std::uint32_t altura);

// The default window icon at the system's large-icon size: a width or height of 0 or
// below counts as 32; the image of `grupo` that fits best (the exact size, else the
// smallest larger one, else the largest) is drawn and scaled to the requested size.
// Fails when the group holds no image.
std::expected<IconImage, std::string> carregar_icone_padrao(
    int largura_sistema, int altura_sistema, std::span<const std::uint32_t> grupo = TAMANHOS_ICONE);

// The window icon at every size the program has: the default window icon first, then the
// images of `grupo` of the other sizes, drawn at their own size, rising. Nothing without a
// default window icon, as such a window has no icon of the program's.
std::vector<IconImage> icones_janela(const std::optional<IconImage>& padrao,
                                     std::span<const std::uint32_t> grupo = TAMANHOS_ICONE);

}  // namespace pratovia::manifesto
