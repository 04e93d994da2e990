#pragma once

// Receipt pages as one-bit images: a PDF rendered page by page (rasterizar_pdf) and each
// rendered BMP turned into grey, laid over white, dithered with the 4×4 ordered matrix and cut
// below its last printed row (preparar_talao).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/armazenamento/erro.hpp"
#include "platform/pdf_poppler.hpp"

namespace pratovia {

struct PaginaRaster {
  // The bitmap information header (40 bytes) and its two-colour palette, black then white.
  std::array<std::uint8_t, 48> cabecalho{};
  // Rows bottom row first, each passo_linha_raster(largura) bytes; a 0 bit is black, and the
  // padding bits are 1.
  std::vector<std::uint8_t> pixeis;
  std::int32_t largura = 0;
  std::int32_t altura = 0;

  bool operator==(const PaginaRaster&) const = default;
};

// ceil(largura / 32) × 4.
std::size_t passo_linha_raster(std::int32_t largura);

// True when the pixel at column x of image row y (0 = top) is black.
bool pixel_preto(const PaginaRaster& pagina, std::int32_t x, std::int32_t y);

// Largest page, in pixels, that is rendered: a bigger one is refused before any memory is
// taken for it. 2^25 pixels (128 MiB as the renderer's 32-bit image) hold a receipt 576 pixels
// wide and over 7 m long at 203 dpi, or an A4 page at 600 dpi but for its last centimetres.
inline constexpr std::uint64_t ORCAMENTO_PIXEIS = std::uint64_t{1} << 25;

std::expected<PaginaRaster, Erro> preparar_talao(std::span<const std::uint8_t> bmp);

// Every page of the PDF at `dpi`, `largura` pixels wide at most (never wider than the page at
// that resolution, never narrower than 64). Blocking.
std::expected<std::vector<PaginaRaster>, Erro> rasterizar_pdf(
    const plataforma::RenderizadorPdf& renderizador, std::span<const std::byte> pdf,
    std::int32_t dpi, std::int32_t largura);

Erro erro_pdf_invalido(std::string erro_renderizador);

}  // namespace pratovia
