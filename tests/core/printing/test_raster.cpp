// The receipt converter on hand-made bitmaps, and the width rules of the rasteriser.

#include <gtest/gtest.h>

#include <set>

#include "bmp_teste.hpp"
#include "core/impressao/raster.hpp"
#include "tests/support/plataforma_falsa/pdf_falso.hpp"

namespace pratovia {
namespace {

using testing::cinza;
using testing::Cor;
using testing::fazer_bmp;

// Checks how a bitmap becomes a one-bit page and how PDF pages are sized before that. Hand-made
// BMPs go through preparar_talao, and the black pixels are compared with this threshold matrix:
// entry m gives black when the grey is below m × 16 + 8. The rasteriser tests use a fake renderer
// instead, which supplies page sizes and records the drawings asked of it. Rows are stored bottom
// first, while pixel_preto counts y from the top.
constexpr int MATRIZ[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// On failure this records the error and returns a default page, so the calling test goes on to its
// own checks without dereferencing a missing result.
PaginaRaster converter(const std::vector<std::uint8_t>& bmp) {
  auto r = preparar_talao(bmp);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().texto());
  return r ? *r : PaginaRaster{};
}

// The matrix entries at whose positions a uniform 4×4 picture comes out black.
std::set<int> pretos_da_matriz(const PaginaRaster& p) {
  // Each entry occurs once in the matrix, so a set of values says exactly which positions are
  // black. The row index comes first: pixel (1, 0) is judged by entry 8, pixel (0, 1) by 12. The
  // page must have four rows, which the caller asserts first.
  std::set<int> m;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      if (pixel_preto(p, x, y)) m.insert(MATRIZ[y][x]);
  return m;
}

// Both ends are included, so de_ate(8, 15) holds eight entries.
std::set<int> de_ate(int de, int ate) {
  std::set<int> s;
  for (int i = de; i <= ate; ++i) s.insert(i);
  return s;
}

TEST(PrepararTalao, RefusesWhatIsNoUsableBitmap) {
  struct Caso {
    std::vector<std::uint8_t> bmp;
    std::string erro;
  };
  // One byte short of the 14 + 40 bytes of the two BMP headers. The signature is set so that the
  // length alone is the reason for refusal.
  std::vector<std::uint8_t> curto(53, 0);
  curto[0] = 'B';
  curto[1] = 'M';
  auto sem_assinatura = fazer_bmp(4, 4, 24, [](int, int) { return cinza(0); });
  sem_assinatura[0] = 'X';
  auto oito = fazer_bmp(4, 4, 24, [](int, int) { return cinza(0); });
  // Offset 28 holds the bits per pixel, low byte first; the rest of the file still describes 24
  // bits.
  oito[28] = 8;
  auto dezasseis = oito;
  dezasseis[28] = 16;
  auto cortado = fazer_bmp(8, 8, 24, [](int, int) { return cinza(0); });
  // Rows of 8 × 3 = 24 bytes need no padding, so the file has 54 + 192 = 246 bytes, and losing one
  // leaves the pixel data incomplete.
  cortado.resize(cortado.size() - 1);
  auto negativa = fazer_bmp(4, 4, 24, [](int, int) { return cinza(0); });
  // The width occupies bytes 18 to 21, so this sets its highest byte and with it the sign.
  negativa[21] = 0xFF;  // width -2^24 + 4
  std::vector<Caso> casos = {
      {curto, "Imagem do talão inválida."},
      {sem_assinatura, "Imagem do talão inválida."},
      {oito, "Formato de imagem não suportado (8 bits)."},
      {dezasseis, "Formato de imagem não suportado (16 bits)."},
      {cortado, "Imagem do talão inválida."},
      {negativa, "Imagem do talão inválida."},
  };
  for (const auto& c : casos) {
    auto r = preparar_talao(c.bmp);
    ASSERT_FALSE(r.has_value()) << c.erro;
    EXPECT_EQ(r.error().texto(), c.erro);
  }
  // 54 bytes pass the first check: a bitmap without pixels is an empty page.
  auto vazio = fazer_bmp(0, 0, 24, [](int, int) { return cinza(0); });
  ASSERT_EQ(vazio.size(), 54u);
  auto r = preparar_talao(vazio);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->altura, 0);
  EXPECT_TRUE(r->pixeis.empty());
}

// Grey is (299 R + 587 G + 114 B) / 1000 in integer division. Alpha is blended over white paper
// first, which is why black with alpha 0 prints nothing. Greys 7 and 8 and greys 247 and 248
// straddle the lowest threshold, 8, and the highest, 248.
TEST(PrepararTalao, GreyAlphaAndTheThresholdMatrix) {
  struct Caso {
    const char* nome;
    int bits;
    // The channels stand in blue, green, red, alpha order, as the red case {0, 0, 255, 255} shows.
    Cor cor;
    std::set<int> pretos;
  };
  std::vector<Caso> casos = {
      {"grey 7", 24, cinza(7), de_ate(0, 15)},
      {"grey 0", 24, cinza(0), de_ate(0, 15)},
      {"grey 8", 24, cinza(8), de_ate(1, 15)},
      {"grey 247", 24, cinza(247), {15}},
      {"grey 248", 24, cinza(248), {}},
      {"grey 128", 24, cinza(128), de_ate(8, 15)},
      // 299 × 255 / 1000 = 76: black where the threshold m × 16 + 8 is above 76.
      {"red", 24, {0, 0, 255, 255}, de_ate(5, 15)},
      // 587 × 255 / 1000 = 149.
      {"green", 24, {0, 255, 0, 255}, de_ate(9, 15)},
      // 114 × 255 / 1000 = 29.
      {"blue", 24, {255, 0, 0, 255}, de_ate(2, 15)},
      {"black, alpha 0", 32, cinza(0, 0), {}},
      {"black, alpha 255", 32, cinza(0, 255), de_ate(0, 15)},
      {"grey 128, alpha 255", 32, cinza(128, 255), de_ate(8, 15)},
      // (0 × 128 + 127 × 255) / 255 = 127.
      {"black, alpha 128", 32, cinza(0, 128), de_ate(8, 15)},
      // (200 × 51 + 204 × 255) / 255 = 244: black only under the threshold 248.
      {"grey 200, alpha 51", 32, cinza(200, 51), {15}},
  };
  for (const auto& c : casos) {
    auto p = converter(fazer_bmp(4, 4, c.bits, [&](int, int) { return c.cor; }));
    ASSERT_EQ(p.altura, 4) << c.nome;
    EXPECT_EQ(pretos_da_matriz(p), c.pretos) << c.nome;
  }
}

TEST(PrepararTalao, OneBitRowsPaddedWithWhiteAndTheHeader) {
  // One black pixel at column 0 of the top row, the rest white, 577 wide: 76-byte rows.
  auto p = converter(
      fazer_bmp(577, 20, 24, [](int x, int y) { return cinza(x == 0 && y == 0 ? 0 : 255); }));
  // 577 bits round up to 19 words of 32 bits, which is 76 bytes and leaves 31 padding bits in each
  // row.
  ASSERT_EQ(passo_linha_raster(577), 76u);
  EXPECT_EQ(p.largura, 577);
  EXPECT_EQ(p.altura, 20);  // min(20, 0 + 1 + 577 / 12)
  ASSERT_EQ(p.pixeis.size(), 20u * 76u);
  // Bottom row first: the top row is the last one.
  const std::uint8_t* topo = p.pixeis.data() + 19 * 76;
  // The leftmost pixel is the highest bit and a cleared bit is black, so one black pixel at column
  // 0 gives 0111 1111.
  EXPECT_EQ(topo[0], 0x7F);
  // This range takes in the padding bits as well, which have to be 1 so that nothing black appears
  // right of the picture.
  for (int i = 1; i < 76; ++i) EXPECT_EQ(topo[i], 0xFF) << i;
  for (int i = 0; i < 19 * 76; ++i) ASSERT_EQ(p.pixeis[i], 0xFF) << i;

  // 40 bytes of bitmap information header followed by two palette entries of 4 bytes. Fields not
  // set below must be zero, including the whole first entry, which makes colour 0 black.
  std::array<std::uint8_t, 48> esperado{};
  auto u32 = [&](int pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) esperado[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  u32(0, 40);
  u32(4, 577);
  // The height is positive, which in a BMP means that the bottom row comes first.
  u32(8, 20);
  esperado[12] = 1;
  esperado[14] = 1;
  u32(20, 20 * 76);
  u32(32, 2);
  esperado[44] = esperado[45] = esperado[46] = 0xFF;
  EXPECT_EQ(p.cabecalho, esperado);

  // A width that is a multiple of 32 has no padding.
  auto q = converter(fazer_bmp(64, 4, 32, [](int, int) { return cinza(0); }));
  // 64 pixels fill exactly 8 bytes, so a wholly black picture leaves no bit set anywhere.
  EXPECT_EQ(q.pixeis, std::vector<std::uint8_t>(4 * 8, 0x00));
}

TEST(PrepararTalao, TopDownAndBottomUpGiveTheSamePage) {
  // Neighbouring rows differ by 13 grey levels, so a flipped or shifted page would not compare
  // equal. The width of 37 also gives 24-bit source rows of 111 bytes, padded to 112, while 32-bit
  // rows need no padding.
  auto figura = [](int x, int y) {
    return cinza(static_cast<std::uint8_t>((x * 7 + y * 13) % 256));
  };
  auto de_baixo = converter(fazer_bmp(37, 29, 24, figura, false));
  auto de_cima = converter(fazer_bmp(37, 29, 24, figura, true));
  EXPECT_EQ(de_baixo, de_cima);
  auto de_cima_32 = converter(fazer_bmp(37, 29, 32, figura, true));
  EXPECT_EQ(de_baixo, de_cima_32);
}

// Below the last black row a margin of largura / 12 rows is kept, at least 16 and never past the
// picture's end. Width 576 with row 399 black keeps 399 + 1 + 48 = 448; width 100 with row 10
// keeps 10 + 1 + 16 = 27. An all-white page keeps the margin alone.
TEST(PrepararTalao, BlankPaperBelowTheLastBlackRowIsCut) {
  struct Caso {
    int largura, altura;
    int ultima_preta;  // -1: all white
    int mantidas;
  };
  std::vector<Caso> casos = {
      {576, 1000, -1, 48}, {576, 30, -1, 30},  {576, 1000, 399, 448}, {576, 1000, 999, 1000},
      {100, 500, -1, 16},  {100, 500, 10, 27}, {576, 1000, 0, 49},
  };
  for (const auto& c : casos) {
    auto p = converter(fazer_bmp(c.largura, c.altura, 24, [&](int x, int y) {
      // Grey 0 is below even the lowest threshold, 8, so this pixel is black wherever it falls in
      // the matrix.
      return cinza(y == c.ultima_preta && x == 3 ? 0 : 255);
    }));
    EXPECT_EQ(p.altura, c.mantidas) << c.largura << "x" << c.altura << " " << c.ultima_preta;
    EXPECT_EQ(p.pixeis.size(), passo_linha_raster(c.largura) * c.mantidas);
    // The kept rows are the top ones.
    if (c.ultima_preta >= 0) {
      EXPECT_TRUE(pixel_preto(p, 3, c.ultima_preta));
    }
  }
}

// The natural width is DIP × dpi / 96, rounded. Both it and the asked width are raised to 64 if
// smaller, and the lesser of the two is drawn. The height follows the drawn width: 60 × 64 / 30 =
// 128.
TEST(RasterizarPdf, WidthRules) {
  struct Caso {
    float largura_dip, altura_dip;
    int dpi, pedida;
    int largura, altura;
  };
  std::vector<Caso> casos = {
      // 288 DIP at 203 dpi: natural width 609.
      {288, 576, 203, 576, 576, 1152},
      {288, 576, 203, 800, 609, 1218},
      // 226.77 DIP: 479.52, rounded to 480.
      {226.77f, 226.77f, 203, 576, 480, 480},
      // Narrower than 64 at this resolution: 64 whatever is asked.
      {30, 60, 96, 576, 64, 128},
      {30, 60, 96, 10, 64, 128},
      // Asked below 64 (or 0): counts as 64.
      {288, 288, 203, 0, 64, 64},
      {288, 288, 203, 10, 64, 64},
  };
  for (const auto& c : casos) {
    plataforma::RenderizadorFalso r({{{c.largura_dip, c.altura_dip}, 0}});
    auto paginas = rasterizar_pdf(r, {}, c.dpi, c.pedida);
    ASSERT_TRUE(paginas.has_value()) << paginas.error().texto();
    ASSERT_EQ(paginas->size(), 1u);
    EXPECT_EQ((*paginas)[0].largura, c.largura) << c.largura_dip << " " << c.pedida;
    EXPECT_EQ((*paginas)[0].altura, c.altura) << c.largura_dip << " " << c.pedida;
    ASSERT_EQ(r.desenhos().size(), 1u);
    // The renderer itself must be asked for the final width, so the page is not drawn at another
    // size and scaled afterwards.
    EXPECT_EQ(r.desenhos()[0].largura, c.largura);
  }
}

TEST(RasterizarPdf, PagesInOrderNoPagesAndFailures) {
  // At 96 dpi one DIP is one pixel, and 1000 exceeds each page's width, so the sizes come back
  // unchanged and tell the pages apart.
  plataforma::RenderizadorFalso tres({{{96, 96}, 0}, {{192, 96}, 0}, {{96, 192}, 0}});
  auto p = rasterizar_pdf(tres, {}, 96, 1000);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[0].largura, 96);
  EXPECT_EQ((*p)[1].largura, 192);
  EXPECT_EQ((*p)[2].altura, 192);

  plataforma::RenderizadorFalso nenhuma({});
  auto vazio = rasterizar_pdf(nenhuma, {}, 203, 576);
  // A document without pages is a success with an empty list here; the preview turns that into its
  // own error reply.
  ASSERT_TRUE(vazio.has_value());
  EXPECT_TRUE(vazio->empty());

  plataforma::RenderizadorFalso recusa({});
  recusa.falhar_abertura("sem trailer");
  auto e = rasterizar_pdf(recusa, {}, 203, 576);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().texto(), "O ficheiro recebido não é um PDF válido (sem trailer)");

  plataforma::RenderizadorFalso falha_desenho({{{96, 96}, 0}});
  falha_desenho.falhar_desenho("sem memória");
  auto d = rasterizar_pdf(falha_desenho, {}, 203, 576);
  ASSERT_FALSE(d.has_value());
  // A drawing error keeps its text as it is, unlike an opening error, which is wrapped in the
  // message about an invalid PDF.
  EXPECT_EQ(d.error().texto(), "sem memória");
}

TEST(RasterizarPdf, APageBeyondThePixelBudgetIsRefusedBeforeItIsDrawn) {
  // 576 wide at 203 dpi, 2 million DIP tall: some 4 × 10^9 pixels.
  plataforma::RenderizadorFalso enorme({{{96, 96}, 0}, {{288, 2'000'000}, 0}});
  // Page 2 would be 576 × 4000000 = 2304000000 pixels, more than a signed 32-bit int can hold, so
  // the size check needs a wider product.
  auto r = rasterizar_pdf(enorme, {}, 203, 576);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(),
            "A página 2 do PDF é demasiado grande para desenhar (576 × 4000000 pixels; o máximo "
            "é 33554432 pixels).");
  EXPECT_EQ(enorme.desenhos().size(), 1u);  // only the first page was drawn
  // One row over the budget: 1024 × 32769.
  plataforma::RenderizadorFalso por_uma({{{1024, 32769}, 255}});
  // The budget of 33554432 is 1024 × 32768, so this page exceeds it by 1024 pixels and must not
  // reach the renderer.
  auto r2 = rasterizar_pdf(por_uma, {}, 96, 1024);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(por_uma.desenhos().empty());
}

}  // namespace
}  // namespace pratovia
