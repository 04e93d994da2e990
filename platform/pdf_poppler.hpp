#pragma once

// PDF rendering. A document is opened from its bytes and each page is rendered, on a white
// background, to an uncompressed 32-bit BMP file (bytes blue, green, red, alpha; rows top row
// first, written with a negative height) of the asked size. Page sizes are in device-independent
// pixels (1/96 inch) as the page is shown, its own rotation applied.
//
// The renderer is poppler-cpp; tests hand the printing code a recording fake instead
// (tests/support/plataforma_falsa/pdf_falso.hpp). Objects are used on one thread at a time;
// several documents may be open on several threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace pratovia::plataforma {

struct TamanhoPagina {
  float largura = 0;  // 1/96 inch
  float altura = 0;
};

class DocumentoPdf {
 public:
  virtual ~DocumentoPdf() = default;
  virtual int paginas() const = 0;
  virtual TamanhoPagina tamanho(int pagina) const = 0;
  // The page at exactly `largura` × `altura` pixels as a BMP file, or the renderer's error.
  virtual std::expected<std::string, std::string> renderizar_bmp(int pagina, int largura,
                                                                 int altura) const = 0;
};

class RenderizadorPdf {
 public:
  virtual ~RenderizadorPdf() = default;
  // The bytes must stay alive and unchanged while the document is. The error is the
  // renderer's own text saying why the bytes are no readable PDF.
  virtual std::expected<std::unique_ptr<DocumentoPdf>, std::string> abrir(
      std::span<const std::byte> pdf) const = 0;
};

std::shared_ptr<const RenderizadorPdf> renderizador_poppler();

// The BMP file of a 32-bit top-down image whose rows (width × 4 bytes each, no padding) are
// given in `pixeis`; shared by the renderer and its fake.
std::string bmp_32_bits(int largura, int altura, std::span<const std::uint8_t> pixeis);

}  // namespace pratovia::plataforma
