// The program's picture: sizes, transparency and the bar rows, and how the default
// window icon is picked from the icon group.

#include "manifest/icone.hpp"

#include <gtest/gtest.h>

namespace pratovia::manifesto {
namespace {

struct Pixel {
  int r, g, b, a;
};

Pixel pixel(const IconImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.rgba[(std::size_t{y} * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Light enough to be a bar on the orange tile (whose green is below 160).
bool clara(Pixel p) {
  return p.r == 255 && p.g > 200 && p.b > 180;
}

bool laranja(Pixel p) {
  return p.r == 255 && p.g >= 130 && p.g <= 165 && p.b <= 100;
}

TEST(Icone, CadaTamanhoTemCantosTransparentesEPlacaOpaca) {
  for (std::uint32_t lado : TAMANHOS_ICONE) {
    SCOPED_TRACE(lado);
    IconImage img = desenhar_icone(lado);
    EXPECT_EQ(img.width, lado);
    EXPECT_EQ(img.height, lado);
    ASSERT_EQ(img.rgba.size(), std::size_t{lado} * lado * 4);
    const std::uint32_t u = lado - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, {u, 0u}, {0u, u}, {u, u}})
      EXPECT_EQ(pixel(img, x, y).a, 0);
    // The middle of each edge is on the plate; the plate is navy.
    Pixel borda = pixel(img, lado / 2, lado / 4 > 2 ? 2 : 1);
    EXPECT_EQ(borda.a, 255);
    EXPECT_LT(borda.r, 110);
    EXPECT_GT(borda.b, borda.r - 40);
    // The whole tile is opaque and orange or bar-white.
    for (std::uint32_t y = lado * 5 / 16; y < lado * 11 / 16; ++y)
      for (std::uint32_t x = lado * 5 / 16; x < lado * 11 / 16; ++x)
        ASSERT_EQ(pixel(img, x, y).a, 255) << x << "," << y;
  }
}

TEST(Icone, Em32PixelsAsBarrasOcupamAsLinhasDoDesenho) {
  IconImage img = desenhar_icone(32);
  ASSERT_EQ(img.rgba.size(), 4096u);
  // Bars 8 pixels wide (columns 12 to 19) on rows 12-13, 15-16 and 18-19.
  for (std::uint32_t y : {12u, 13u, 15u, 16u, 18u, 19u}) {
    for (std::uint32_t x = 12; x <= 19; ++x) EXPECT_TRUE(clara(pixel(img, x, y))) << x << "," << y;
    EXPECT_FALSE(clara(pixel(img, 10, y))) << y;
    EXPECT_FALSE(clara(pixel(img, 21, y))) << y;
  }
  for (std::uint32_t y : {10u, 14u, 17u, 21u}) {
    for (std::uint32_t x = 12; x <= 19; ++x)
      EXPECT_TRUE(laranja(pixel(img, x, y))) << x << "," << y;
  }
  // Tile spans the middle 62%: column 7 and row 24 are tile, column 5 is plate.
  EXPECT_TRUE(laranja(pixel(img, 7, 16)));
  EXPECT_TRUE(laranja(pixel(img, 16, 24)));
  EXPECT_LT(pixel(img, 5, 16).r, 110);
}

TEST(Icone, Em256PixelsCoresDoDesenho) {
  IconImage img = desenhar_icone(256);
  // The tile runs from about #ff9c55 at the top left to #ff8b3e at the bottom right.
  Pixel cima = pixel(img, 60, 60), baixo = pixel(img, 196, 196);
  EXPECT_GT(cima.g, baixo.g);
  EXPECT_NEAR(cima.g, 0x9c, 6);
  EXPECT_NEAR(baixo.g, 0x8b, 6);
  // Bars are #fffbf8, the middle one on row 128, 72 pixels wide.
  Pixel barra = pixel(img, 128, 128);
  EXPECT_EQ(barra.r, 255);
  EXPECT_EQ(barra.g, 251);
  EXPECT_EQ(barra.b, 248);
  EXPECT_TRUE(laranja(pixel(img, 128, 116)));
  EXPECT_TRUE(laranja(pixel(img, 88, 128)));
  EXPECT_TRUE(clara(pixel(img, 95, 128)));
  // Orange glow up on the right, blue one down on the left, navy in between.
  Pixel laranjado = pixel(img, 212, 40), azulado = pixel(img, 30, 226), meio = pixel(img, 24, 24);
  EXPECT_GT(laranjado.r, meio.r + 30);
  EXPECT_GT(azulado.b, meio.b + 15);
  EXPECT_EQ(laranjado.a, 255);
}

TEST(Icone, IconePadraoNoTamanhoDoSistema) {
  struct Caso {
    int largura, altura;
    std::uint32_t w, h;
  };
  for (auto [largura, altura, w, h] :
       {Caso{32, 32, 32, 32}, Caso{0, 0, 32, 32}, Caso{-4, 48, 32, 48}, Caso{48, 48, 48, 48},
        Caso{40, 40, 40, 40}, Caso{300, 300, 300, 300}}) {
    SCOPED_TRACE(testing::Message() << largura << "x" << altura);
    auto img = carregar_icone_padrao(largura, altura);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
    EXPECT_EQ(img->rgba.size(), std::size_t{w} * h * 4);
    EXPECT_EQ(pixel(*img, 0, 0).a, 0);
    EXPECT_EQ(pixel(*img, w / 2, h / 2).a, 255);
  }
  // An exact size is the group's own image, unscaled: at 32 the bars sit on the rows of the
  // 32-pixel drawing, which a scaled 48 or 64 would blur.
  const IconImage em32 = *carregar_icone_padrao(32, 32);
  for (std::uint32_t y : {12u, 13u, 15u, 16u, 18u, 19u})
    for (std::uint32_t x = 12; x <= 19; ++x) EXPECT_TRUE(clara(pixel(em32, x, y))) << x << "," << y;
  for (std::uint32_t y : {14u, 17u})
    for (std::uint32_t x = 12; x <= 19; ++x)
      EXPECT_TRUE(laranja(pixel(em32, x, y))) << x << "," << y;
  // The image picked: the exact size, else the smallest larger one, else the largest. A group
  // of that one image alone gives the same icon; a group of another one does not.
  struct Escolha {
    int lado;
    std::vector<std::uint32_t> grupo;
    std::uint32_t escolhida, outra;
  };
  for (const auto& [lado, grupo, escolhida, outra] :
       {Escolha{40, {16, 24, 32, 48, 64, 128, 256}, 48, 64}, Escolha{40, {64, 16, 128}, 64, 128},
        Escolha{300, {16, 256, 24}, 256, 24}, Escolha{20, {32, 16, 24}, 24, 32},
        Escolha{48, {256, 48, 64}, 48, 64}}) {
    SCOPED_TRACE(testing::Message() << lado << " from " << testing::PrintToString(grupo));
    auto img = carregar_icone_padrao(lado, lado, grupo);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(*img, *carregar_icone_padrao(lado, lado, std::vector<std::uint32_t>{escolhida}));
    EXPECT_NE(*img, *carregar_icone_padrao(lado, lado, std::vector<std::uint32_t>{outra}));
  }
  // No image in the group: no icon.
  EXPECT_FALSE(carregar_icone_padrao(32, 32, {}).has_value());
}

TEST(Icone, RedimensionarFazAMediaDaAreaSemSangrarTransparentes) {
  // The source image is built in the loop: GCC 12 at -O3 takes an IconImage member of a table
  // entry for uninitialised in the table's clean-up, and -Werror stops the build on it.
  struct Caso {
    const char* nome;
    std::vector<std::uint8_t> origem;
    std::uint32_t largura_origem, altura_origem;
    std::uint32_t largura, altura;
    std::vector<std::uint8_t> esperado;
  };
  const Caso casos[] = {
      // Two red, one blue, one transparent green: the green adds nothing but transparency.
      {"2x2 to 1",
       {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 0, 0},
       2,
       2,
       1,
       1,
       {170, 0, 85, 191}},
      // Three greys to two: each output pixel takes one and a half input pixels.
      {"3 to 2",
       {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255},
       3,
       1,
       2,
       1,
       {30, 30, 30, 255, 150, 150, 150, 255}},
      // A 60% white beside opaque black: colours weigh by their alpha.
      {"alpha weighs", {255, 255, 255, 153, 0, 0, 0, 255}, 2, 1, 1, 1, {96, 96, 96, 204}},
      // All transparent stays all zero; one pixel grows to a block of itself.
      {"transparent", {9, 9, 9, 0, 9, 9, 9, 0}, 1, 2, 1, 1, {0, 0, 0, 0}},
      {"1 to 2x2",
       {10, 20, 30, 40},
       1,
       1,
       2,
       2,
       {10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const IconImage origem{c.origem, c.largura_origem, c.altura_origem};
    IconImage r = redimensionar_icone(origem, c.largura, c.altura);
    EXPECT_EQ(r.width, c.largura);
    EXPECT_EQ(r.height, c.altura);
    EXPECT_EQ(r.rgba, c.esperado);
  }
}

TEST(Icone, IconesDaJanelaSaoOPadraoEOsOutrosTamanhosDoGrupo) {
  auto lados = [](const std::vector<IconImage>& icones) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> r;
    for (const auto& i : icones) r.emplace_back(i.width, i.height);
    return r;
  };
  using Lados = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const IconImage padrao = *carregar_icone_padrao(32, 32);
  auto icones = icones_janela(padrao);
  EXPECT_EQ(lados(icones),
            (Lados{{32, 32}, {16, 16}, {24, 24}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
  EXPECT_EQ(icones[0], padrao);
  // Each other size is the group's image of that size, drawn there, not scaled from another.
  for (std::size_t k = 1; k < icones.size(); ++k)
    EXPECT_EQ(icones[k], desenhar_icone(icones[k].width)) << icones[k].width;
  EXPECT_EQ(pixel(icones.back(), 128, 128).g, 251);  // the 256 one: the bars' #fffbf8

  // A default icon of a size outside the group comes first, beside all of the group.
  const IconImage de40 = *carregar_icone_padrao(40, 40);
  EXPECT_EQ(lados(icones_janela(de40, std::vector<std::uint32_t>{64, 16, 16})),
            (Lados{{40, 40}, {16, 16}, {64, 64}}));
  EXPECT_EQ(icones_janela(de40, std::vector<std::uint32_t>{})[0], de40);
  // No default icon: no window icon at all.
  EXPECT_TRUE(icones_janela(std::nullopt).empty());
}

}  // namespace
}  // namespace pratovia::manifesto
