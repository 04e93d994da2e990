/*
 * Turns a PDF into one-bit page images. For each page rasterizar_pdf works out a size in pixels,
 * refuses it when over budget, has the renderer draw a BMP and passes that to preparar_talao,
 * which checks the headers, dithers the pixels and cuts the blank end. The first page that fails
 * ends the whole job with its error. Input rows may come in either order, but the output is stored
 * bottom row first, and the indexing here relies on that.
 */
#include "core/impressao/raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/propagar.hpp"

namespace pratovia {

namespace {

// Each value 0 to 15 appears once; scaled by 16 plus 8 they become thresholds from 8 to 248, so
// pure black always prints and pure white never does.
constexpr std::uint8_t MATRIZ[4][4] = {
    {0, 8, 2, 10},
    {12, 4, 14, 6},
    {3, 11, 1, 9},
    {15, 7, 13, 5},
};

// Does no bounds check: the caller makes sure that pos + 3 lies inside `b`.
std::uint32_t ler_u32(std::span<const std::uint8_t> b, std::size_t pos) {
  return std::uint32_t{b[pos]} | std::uint32_t{b[pos + 1]} << 8 | std::uint32_t{b[pos + 2]} << 16 |
         std::uint32_t{b[pos + 3]} << 24;
}

void escrever_u32(std::uint8_t* d, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Erro imagem_invalida() {
  return erro_simples("Imagem do talão inválida.");
}

// round(v) half away from zero into an i32, saturating; not-a-number is 0.
std::int32_t arredondar_i32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // Compared as doubles before the cast, since converting an out-of-range double to an integer is
  // undefined behaviour.
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// Rows are padded to whole 4-byte words: 576 pixels take 72 bytes, 577 take 76.
std::size_t passo_linha_raster(std::int32_t largura) {
  if (largura <= 0) return 0;
  return (static_cast<std::size_t>(largura) + 31) / 32 * 4;
}

// x and y must lie inside the page; nothing is checked. The leftmost pixel is the highest bit: x =
// 10 is mask 0x20 of the row's second byte.
bool pixel_preto(const PaginaRaster& p, std::int32_t x, std::int32_t y) {
  std::size_t passo = passo_linha_raster(p.largura);
  std::size_t linha = static_cast<std::size_t>(p.altura - 1 - y);
  return (p.pixeis[linha * passo + static_cast<std::size_t>(x) / 8] & (0x80 >> (x % 8))) == 0;
}

Erro erro_pdf_invalido(std::string erro_renderizador) {
  return erro_simples(
      fmt::format("O ficheiro recebido não é um PDF válido ({})", erro_renderizador));
}

std::expected<PaginaRaster, Erro> preparar_talao(std::span<const std::uint8_t> bmp) {
  // 54 bytes cover both BMP headers, so the fixed offsets read below are all inside the buffer.
  if (bmp.size() <= 53 || bmp[0] != 'B' || bmp[1] != 'M') return std::unexpected(imagem_invalida());
  std::uint32_t inicio = ler_u32(bmp, 10);
  auto largura = static_cast<std::int32_t>(ler_u32(bmp, 18));
  auto altura_lida = static_cast<std::int32_t>(ler_u32(bmp, 22));
  std::uint16_t bits = static_cast<std::uint16_t>(bmp[28] | bmp[29] << 8);
  if (bits != 24 && bits != 32)
    return std::unexpected(
        erro_simples(fmt::format("Formato de imagem não suportado ({} bits).", bits)));
  // Nothing here comes from outside but the renderer; still, never read past the end nor
  // size a buffer from a negative width.
  if (largura < 0) return std::unexpected(imagem_invalida());
  const std::int64_t w = largura;
  // A positive height means rows stored bottom first, a negative one top first. It is widened
  // before negating because the lowest 32-bit value has no positive counterpart; that case, 2^31,
  // is refused further down.
  const std::int64_t h = altura_lida > 0 ? std::int64_t{altura_lida} : -std::int64_t{altura_lida};
  const std::uint64_t passo_entrada = (static_cast<std::uint64_t>(w) * bits + 31) / 32 * 4;
  const std::uint64_t bytes_pixel = bits / 8;
  if (h > 0 && w > 0) {
    if (bmp.size() < inicio) return std::unexpected(imagem_invalida());
    const std::uint64_t disponivel = bmp.size() - inicio;
    const std::uint64_t ultima = static_cast<std::uint64_t>(w) * bytes_pixel;
    // The last row needs only its pixels, not its padding. With 5 pixels of 24 bits the stride is
    // 16 and the pixels take 15 bytes, so two rows fit in 31.
    if (ultima > disponivel ||
        static_cast<std::uint64_t>(h - 1) > (disponivel - ultima) / passo_entrada)
      return std::unexpected(imagem_invalida());
  }
  if (h > std::numeric_limits<std::int32_t>::max()) return std::unexpected(imagem_invalida());

  const std::size_t passo = passo_linha_raster(largura);
  // Starts all white and the loop only clears bits, so padding bits stay 1; the search for blank
  // rows compares whole bytes and depends on that.
  std::vector<std::uint8_t> saida(static_cast<std::size_t>(h) * passo, 0xFF);
  for (std::int64_t k = 0; k < h && w > 0; ++k) {
    // k counts rows as stored, y from the top of the image, so the dither pattern is the same for
    // both storage orders.
    const std::int64_t y = altura_lida > 0 ? h - 1 - k : k;
    const std::uint8_t* linha = bmp.data() + inicio + static_cast<std::uint64_t>(k) * passo_entrada;
    std::uint8_t* destino = saida.data() + static_cast<std::size_t>(h - 1 - y) * passo;
    const std::uint8_t* fila = MATRIZ[y % 4];
    for (std::int64_t x = 0; x < w; ++x) {
      const std::uint8_t* px = linha + x * bytes_pixel;
      // Bytes come blue, green, red. The weights add up to 1000, so white stays exactly 255.
      unsigned cinzento = (299u * px[2] + 587u * px[1] + 114u * px[0]) / 1000u;
      unsigned v = cinzento;
      if (bits == 32) {
        unsigned a = px[3];
        // Lays the pixel over white: alpha 0 gives 255, and black at alpha 128 gives 127.
        v = (cinzento * a + (255u - a) * 255u) / 255u;
      }
      // At row 0, column 1 the threshold is 8 × 16 + 8 = 136: a grey of 135 prints black, 136
      // stays white.
      unsigned limiar = fila[x % 4] * 16u + 8u;
      if (v < limiar) destino[x / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
    }
  }

  // Blank paper below the last printed row goes, but for a margin.
  const std::int64_t margem = std::max<std::int64_t>(w / 12, 16);
  // What an entirely blank page keeps, as the loop then finds nothing.
  std::int64_t manter = std::min(h, margem);
  // Row 0 of the buffer is the bottom one, so the first row with a black pixel is the last
  // printed. With h = 1000, width 576 and j = 300, r is 699 and 700 + 48 rows stay.
  for (std::int64_t j = 0; j < h; ++j) {
    const std::uint8_t* linha = saida.data() + static_cast<std::size_t>(j) * passo;
    if (std::any_of(linha, linha + passo, [](std::uint8_t b) { return b != 0xFF; })) {
      std::int64_t r = h - 1 - j;
      manter = std::min(h, r + 1 + margem);
      break;
    }
  }

  PaginaRaster pagina;
  pagina.largura = largura;
  pagina.altura = static_cast<std::int32_t>(manter);
  // The rows cut are at the start of the buffer.
  pagina.pixeis.assign(saida.begin() + static_cast<std::ptrdiff_t>((h - manter) * passo),
                       saida.end());
  // Fields not set here stay zero from the array's initialiser, among them the palette's first
  // entry, black.
  std::uint8_t* c = pagina.cabecalho.data();
  escrever_u32(c + 0, 40);
  escrever_u32(c + 4, static_cast<std::uint32_t>(pagina.largura));
  escrever_u32(c + 8, static_cast<std::uint32_t>(pagina.altura));
  c[12] = 1;
  c[14] = 1;
  escrever_u32(c + 20, static_cast<std::uint32_t>(pagina.pixeis.size()));
  escrever_u32(c + 32, 2);
  c[44] = c[45] = c[46] = 0xFF;
  return pagina;
}

std::expected<std::vector<PaginaRaster>, Erro> rasterizar_pdf(
    const plataforma::RenderizadorPdf& renderizador, std::span<const std::byte> pdf,
    std::int32_t dpi, std::int32_t largura) {
  auto documento = renderizador.abrir(pdf);
  if (!documento) return std::unexpected(erro_pdf_invalido(documento.error()));
  std::vector<PaginaRaster> paginas;
  const int total = (*documento)->paginas();
  for (int i = 0; i < total; ++i) {
    plataforma::TamanhoPagina t = (*documento)->tamanho(i);
    // Page sizes count 96 units to the inch: a width of 302 at 203 dpi gives 639 pixels, then
    // lowered to 576 if that is `largura`.
    std::int32_t natural = arredondar_i32(static_cast<double>(t.largura) / 96.0 * dpi);
    std::int32_t destino = natural < 64 ? 64 : std::min(natural, std::max(largura, 64));
    // The renderer keeps the page's proportions.
    double alto = t.largura > 0 ? static_cast<double>(t.altura) * destino / t.largura : 0;
    std::int32_t altura = std::max(arredondar_i32(alto), 0);
    // Multiplied as doubles, since the product may not fit in 32 bits.
    if (static_cast<double>(destino) * altura > static_cast<double>(ORCAMENTO_PIXEIS))
      return std::unexpected(erro_simples(fmt::format(
          "A página {} do PDF é demasiado grande para desenhar ({} × {} pixels; o máximo é {} "
          "pixels).",
          i + 1, destino, altura, ORCAMENTO_PIXEIS)));
    auto bmp = (*documento)->renderizar_bmp(i, destino, altura);
    if (!bmp) return std::unexpected(erro_simples(bmp.error()));
    PRATOVIA_ATRIBUIR(
        auto pagina,
        preparar_talao({reinterpret_cast<const std::uint8_t*>(bmp->data()), bmp->size()}));
    paginas.push_back(std::move(pagina));
  }
  return paginas;
}

}  // namespace pratovia
