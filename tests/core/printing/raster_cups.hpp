/*
 * The stream is spooled through a temporary file, since libcups reads raster from a file
 * descriptor. Each page then becomes a `FolhaLida` whose pixels can be asked for one by one.
 */
#pragma once

// Reads a CUPS raster stream back (tests): each page's header and rows.

#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace pratovia::testing {

struct FolhaLida {
  cups_page_header2_t cabecalho;
  std::vector<std::uint8_t> bits;

  bool preto(unsigned x, unsigned y) const {
    // Leftmost pixel in the highest bit: x = 10 falls in byte 1 under mask 0x20. Holds for one bit
    // per pixel only.
    return (bits[y * cabecalho.cupsBytesPerLine + x / 8] & (0x80 >> (x % 8))) != 0;
  }
};

inline std::vector<FolhaLida> ler_raster_cups(const std::string& dados) {
  char nome[] = "/tmp/pratovia-raster-XXXXXX";
  int fd = ::mkstemp(nome);
  if (fd < 0) return {};
  ::unlink(nome);
  std::size_t escrito = 0;
  while (escrito < dados.size()) {
    ssize_t n = ::write(fd, dados.data() + escrito, dados.size() - escrito);
    if (n <= 0) break;
    escrito += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  std::vector<FolhaLida> folhas;
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  FolhaLida f{};
  while (r && cupsRasterReadHeader2(r, &f.cabecalho)) {
    // `f` is reused for every page, so its buffer is sized anew from each header.
    f.bits.assign(static_cast<std::size_t>(f.cabecalho.cupsBytesPerLine) * f.cabecalho.cupsHeight,
                  0);
    // A page cut short ends the reading and is dropped; the pages before it are kept.
    if (!f.bits.empty() &&
        cupsRasterReadPixels(r, f.bits.data(), static_cast<unsigned>(f.bits.size())) !=
            f.bits.size())
      break;
    folhas.push_back(f);
  }
  if (r) cupsRasterClose(r);
  ::close(fd);
  return folhas;
}

}  // namespace pratovia::testing
