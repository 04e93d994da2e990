// Real PDF files, written in the test, through poppler: page sizes, widths and heights.

#include <gtest/gtest.h>

#include "core/impressao/raster.hpp"
#include "pdf_teste.hpp"
#include "platform/pdf_poppler.hpp"

namespace pratovia {
namespace {

using testing::fazer_pdf;
using testing::PaginaPdf;

std::expected<std::vector<PaginaRaster>, Erro> rasterizar(const std::string& pdf, int dpi,
                                                          int largura) {
  return rasterizar_pdf(*plataforma::renderizador_poppler(), std::as_bytes(std::span(pdf)), dpi,
                        largura);
}

// A page filled black from edge to edge keeps every row.
PaginaPdf preta(double largura, double altura, int rotacao = 0) {
  return {largura, altura, {{0, 0, largura, altura}}, rotacao};
}

TEST(PopplerRenderer, OnePageAtTheWantedWidthAndItsOwnProportions) {
  // 216 pt = 3 in = 288 DIP: 609 pixels at 203 dpi, so 576 asked gives 576; 2 in tall.
  auto paginas = rasterizar(fazer_pdf({preta(216, 144)}), 203, 576);
  ASSERT_TRUE(paginas.has_value()) << paginas.error().texto();
  ASSERT_EQ(paginas->size(), 1u);
  EXPECT_EQ((*paginas)[0].largura, 576);
  EXPECT_EQ((*paginas)[0].altura, 384);
  EXPECT_TRUE(pixel_preto((*paginas)[0], 0, 0));
  EXPECT_TRUE(pixel_preto((*paginas)[0], 575, 383));

  // Asked wider than the page: the page's natural width.
  auto natural = rasterizar(fazer_pdf({preta(216, 144)}), 203, 800);
  ASSERT_TRUE(natural.has_value());
  EXPECT_EQ((*natural)[0].largura, 609);
  EXPECT_EQ((*natural)[0].altura, 406);  // 609 × 2 / 3 = 406
}

TEST(PopplerRenderer, SeveralPagesInOrderAndARotatedPage) {
  auto paginas = rasterizar(
      fazer_pdf({preta(216, 144), preta(108, 216), preta(144, 216, 90), preta(36, 36)}), 96, 10000);
  ASSERT_TRUE(paginas.has_value()) << paginas.error().texto();
  ASSERT_EQ(paginas->size(), 4u);
  // At 96 dpi a point is 4/3 of a pixel.
  EXPECT_EQ((*paginas)[0].largura, 288);
  EXPECT_EQ((*paginas)[0].altura, 192);
  EXPECT_EQ((*paginas)[1].largura, 144);
  EXPECT_EQ((*paginas)[1].altura, 288);
  // Turned a quarter: shown 216 pt wide and 144 pt tall.
  EXPECT_EQ((*paginas)[2].largura, 288);
  EXPECT_EQ((*paginas)[2].altura, 192);
  // 48 pixels natural: never narrower than 64.
  EXPECT_EQ((*paginas)[3].largura, 64);
  EXPECT_EQ((*paginas)[3].altura, 64);
}

TEST(PopplerRenderer, ATallReceiptIsCutBelowItsLastLine) {
  // 3 in wide (576 pixels at 192 per inch), 20 in tall; a black band at the top and a line
  // whose lower edge is 4.75 in down; white below it.
  PaginaPdf recibo{216, 1440, {{0, 1440 - 36, 216, 36}, {18, 1440 - 342, 180, 18}}};
  auto paginas = rasterizar(fazer_pdf({recibo}), 203, 576);
  ASSERT_TRUE(paginas.has_value()) << paginas.error().texto();
  ASSERT_EQ(paginas->size(), 1u);
  const PaginaRaster& p = (*paginas)[0];
  EXPECT_EQ(p.largura, 576);
  // The last black row is 911 (4.75 in × 192 - 1); 48 white rows stay below it.
  EXPECT_EQ(p.altura, 912 + 48);
  EXPECT_TRUE(pixel_preto(p, 300, 0));
  EXPECT_TRUE(pixel_preto(p, 300, 911));
  EXPECT_FALSE(pixel_preto(p, 300, 912));
  EXPECT_FALSE(pixel_preto(p, 10, 900));  // left of the line
}

TEST(PopplerRenderer, DataThatIsNoPdfGivesTheRenderersReason) {
  auto r = rasterizar("%PDF-1.4\nthis is not a document\n", 203, 576);
  ASSERT_FALSE(r.has_value());
  const std::string& t = r.error().texto();
  EXPECT_TRUE(t.starts_with("O ficheiro recebido não é um PDF válido (")) << t;
  EXPECT_TRUE(t.ends_with(")")) << t;
  EXPECT_GT(t.size(), std::string("O ficheiro recebido não é um PDF válido ()").size()) << t;
}

TEST(PopplerRenderer, ADocumentWithoutPagesGivesNoPages) {
  auto r = rasterizar(fazer_pdf({}), 203, 576);
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_TRUE(r->empty());
}

TEST(PopplerRenderer, TheBmpIsTopDownThirtyTwoBitsOnWhite) {
  auto documento =
      plataforma::renderizador_poppler()->abrir(std::as_bytes(std::span(std::string_view(""))));
  EXPECT_FALSE(documento.has_value());
  std::string pdf = fazer_pdf({{72, 72, {{0, 36, 72, 36}}}});  // top half black
  auto aberto = plataforma::renderizador_poppler()->abrir(std::as_bytes(std::span(pdf)));
  ASSERT_TRUE(aberto.has_value()) << aberto.error();
  EXPECT_FLOAT_EQ((*aberto)->tamanho(0).largura, 96);
  auto bmp = (*aberto)->renderizar_bmp(0, 10, 10);
  ASSERT_TRUE(bmp.has_value()) << bmp.error();
  ASSERT_EQ(bmp->size(), 54u + 10 * 10 * 4);
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>((*bmp)[i]); };
  EXPECT_EQ(byte(28), 32);
  EXPECT_EQ(byte(22) | byte(23) << 8 | byte(24) << 16 | byte(25) << 24,
            static_cast<int>(0xFFFFFFF6));  // -10: top row first
  // Top left pixel black, bottom left white, both opaque.
  EXPECT_EQ(byte(54), 0);
  EXPECT_EQ(byte(57), 255);
  std::size_t ultima = 54 + 9 * 40;
  EXPECT_EQ(byte(ultima), 255);
  EXPECT_EQ(byte(ultima + 3), 255);
}

}  // namespace
}  // namespace pratovia
