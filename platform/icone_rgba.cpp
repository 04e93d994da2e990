/*
 * Copies an RGBA buffer row by row into a newly allocated GdkPixbuf, after checking that the
 * stated size and the buffer agree.
 */
#include "platform/icone_rgba.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace pratovia::plataforma {

GdkPixbuf* criar_pixbuf(const IconeRgba& icone) {
  // The 65535 bound keeps the casts to int below in range. The buffer must match exactly: a 2 × 3
  // picture carries 24 bytes, no more and no fewer.
  if (icone.largura == 0 || icone.altura == 0 || icone.largura > 65535 || icone.altura > 65535 ||
      icone.rgba.size() != std::size_t{icone.largura} * icone.altura * 4)
    return nullptr;
  const int largura = static_cast<int>(icone.largura), altura = static_cast<int>(icone.altura);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, largura, altura);
  if (pixbuf == nullptr) return nullptr;
  // The pixbuf's rows may be padded beyond four bytes a pixel.
  const int passo = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* destino = gdk_pixbuf_get_pixels(pixbuf);
  const std::size_t linha = std::size_t{icone.largura} * 4;
  for (std::uint32_t y = 0; y < icone.altura; ++y)
    std::memcpy(destino + std::size_t{y} * static_cast<std::size_t>(passo),
                icone.rgba.data() + y * linha, linha);
  return pixbuf;
}

}  // namespace pratovia::plataforma
