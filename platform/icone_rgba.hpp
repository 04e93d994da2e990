#pragma once

// A picture as the window and tray layers take it, and its GdkPixbuf form.

#include <cstdint>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace pratovia::plataforma {

// Red, green, blue, straight alpha; rows top to bottom.
struct IconeRgba {
  std::vector<std::uint8_t> rgba;
  std::uint32_t largura = 0;
  std::uint32_t altura = 0;

  bool operator==(const IconeRgba&) const = default;
};

// A new pixbuf holding a copy of the pixels (GdkPixbuf keeps straight alpha too); the caller
// owns the reference. Null when the buffer does not hold largura × altura pixels.
GdkPixbuf* criar_pixbuf(const IconeRgba& icone);

}  // namespace pratovia::plataforma
