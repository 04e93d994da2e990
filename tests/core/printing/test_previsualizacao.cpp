// Print preview: the BMP file of the first page, the resolution and width clamps, the query.

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "core/impressao/previsualizacao.hpp"
#include "core/impressao/raster.hpp"
#include "executor_teste.hpp"
#include "pdf_teste.hpp"

namespace pratovia {
namespace {

using plataforma::PaginaFalsa;

// Checks the print preview by comparing its BMP bytes, the width asked of the renderer and the
// HTTP replies with worked values. Most tests put fake pages behind the services, so that drawings
// can be counted, while one goes through the real services with generated PDFs. The helper here
// reads a little-endian header field. It needs four bytes from pos on, and the cast to an unsigned
// byte keeps a negative char from spreading its sign over the higher bytes.
std::uint32_t u32(const std::string& s, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[pos + i]);
  return v;
}

TEST(GerarPrevisualizacao, TheFirstPageAsABmpFile) {
  testing::AmbienteFalso a(
      {}, std::nullopt,
      {PaginaFalsa{{288, 100}, 128}, PaginaFalsa{{96, 96}, 0}, PaginaFalsa{{96, 96}, 0}});
  auto bmp = gerar_previsualizacao(a.servicos(), {}, 203, 576);
  ASSERT_TRUE(bmp.has_value()) << bmp.error().texto();
  // All three pages are rasterised; the first is answered.
  EXPECT_EQ(a.renderizador->desenhos().size(), 3u);
  // The reference comes from the same renderer, which records drawings, so the count of 3 has to
  // be checked before this call.
  auto paginas = rasterizar_pdf(*a.renderizador, {}, 203, 576);
  const PaginaRaster& p = (*paginas)[0];
  std::string esperado = "BM";
  // After "BM" come file size, a zero field and the pixel offset, four bytes each with the lowest
  // first. That makes 14 bytes, and the 48 of cabecalho bring the pixels to offset 62.
  for (std::uint32_t v : {static_cast<std::uint32_t>(62 + p.pixeis.size()), 0u, 62u})
    for (int i = 0; i < 4; ++i) esperado += static_cast<char>(v >> (8 * i));
  esperado.append(p.cabecalho.begin(), p.cabecalho.end());
  esperado.append(p.pixeis.begin(), p.pixeis.end());
  EXPECT_EQ(*bmp, esperado);
  EXPECT_EQ(u32(*bmp, 2), bmp->size());
  EXPECT_EQ(u32(*bmp, 10), 62u);
  EXPECT_EQ(u32(*bmp, 18), 576u);
}

// The resolution is held to 72..600 and the asked width to at least 64, and the drawing is never
// wider than the natural width. For 1200 dpi that is 600 × 10 = 6000; for 203 dpi the natural
// width is 2030, so an asked 2000 stands. The page is 1 DIP tall to keep even the widest drawing
// small.
TEST(GerarPrevisualizacao, ResolutionAndWidthClamps) {
  struct Caso {
    int dpi, largura;
    int desenhada;
  };
  // A page 10 in wide: its natural width is ten times the resolution used.
  std::vector<Caso> casos = {
      {0, 100000, 720},    {-5, 100000, 720},     {50, 100000, 720}, {1200, 100000, 6000},
      {300, 100000, 3000}, {203, 10, 64},         {203, -1, 64},     {203, 2000, 2000},
      {203, 576, 576},     {72, 2147483647, 720},
  };
  for (const auto& c : casos) {
    testing::AmbienteFalso a({}, std::nullopt, {PaginaFalsa{{960, 1}, 0}});
    auto bmp = gerar_previsualizacao(a.servicos(), {}, c.dpi, c.largura);
    ASSERT_TRUE(bmp.has_value()) << bmp.error().texto();
    ASSERT_EQ(a.renderizador->desenhos().size(), 1u);
    EXPECT_EQ(a.renderizador->desenhos()[0].largura, c.desenhada) << c.dpi << " " << c.largura;
  }
}

TEST(GerarPrevisualizacao, RealPdfsWithoutAQuery) {
  OpcoesPrevisualizacao o;
  // 216 pt (288 DIP, 609 natural) gives 576; 170.0775 pt (226.77 DIP, 479.52) gives 480.
  for (auto [largura_pt, esperado] : {std::pair{216.0, 576u}, std::pair{170.0775, 480u}}) {
    std::string pdf = testing::fazer_pdf({{largura_pt, 100, {{0, 0, largura_pt, 100}}}});
    // The span only views the string's storage, so pdf has to stay alive and unchanged during the
    // call.
    auto bmp = gerar_previsualizacao(servicos_impressao(), std::as_bytes(std::span(pdf)), o.dpi,
                                     o.largura);
    ASSERT_TRUE(bmp.has_value()) << bmp.error().texto();
    EXPECT_EQ(u32(*bmp, 18), esperado);
  }
}

TEST(Previsualizar, RepliesAndTheQuery) {
  // previsualizar takes no services argument, so the replies depend on this object being alive:
  // "qualquer coisa" is no PDF and gets 200 only through the fake.
  testing::AmbienteFalso a({}, std::nullopt, {PaginaFalsa{{288, 100}, 0}});
  testing::RuntimeTeste rt;
  auto ok = rt.correr(previsualizar("qualquer coisa", {}));
  EXPECT_EQ(ok.estado, 200u);
  EXPECT_EQ(ok.tipo_conteudo, "image/bmp");
  EXPECT_TRUE(ok.corpo.starts_with("BM"));

  a.renderizador->falhar_abertura("Invalid PDF");
  auto mau = rt.correr(previsualizar("x", {}));
  EXPECT_EQ(mau.estado, 422u);
  EXPECT_EQ(mau.corpo, "{\"message\":\"O ficheiro recebido não é um PDF válido (Invalid PDF)\"}");

  // Built while the first fake still exists and is set to fail; the newer one has to take over, or
  // the reply would again be "Invalid PDF".
  testing::AmbienteFalso sem_paginas({}, std::nullopt, {});
  auto vazio = rt.correr(previsualizar("x", {}));
  EXPECT_EQ(vazio.estado, 422u);
  EXPECT_EQ(vazio.corpo, "{\"message\":\"O PDF não tem páginas.\"}");

  auto padrao = ler_opcoes_previsualizacao({});
  ASSERT_TRUE(padrao.has_value());
  EXPECT_EQ(padrao->dpi, 203);
  EXPECT_EQ(padrao->largura, 576);
  // A leading plus is accepted and the unknown key x is ignored. The -1 passes through unchanged,
  // because the clamp to 64 belongs to gerar_previsualizacao and not to the parser.
  auto dado = ler_opcoes_previsualizacao({{"dpi", "+300"}, {"largura", "-1"}, {"x", "y"}});
  ASSERT_TRUE(dado.has_value());
  EXPECT_EQ(dado->dpi, 300);
  EXPECT_EQ(dado->largura, -1);
  // 2147483648 is one above the largest 32-bit int, "+-3" shows that only one sign may lead, and a
  // repeated key is refused instead of the last one winning. Only the first entry spells out the
  // pair type; the braced ones take theirs from it.
  for (auto [consulta, erro] :
       {std::pair<ParesConsulta, std::string>{{{"dpi", "2147483648"}},
                                              "dpi: number too large to fit in target type"},
        {{{"dpi", "abc"}}, "dpi: invalid digit found in string"},
        {{{"largura", "+-3"}}, "largura: invalid digit found in string"},
        {{{"dpi", "1"}, {"dpi", "2"}}, "duplicate field `dpi`"}}) {
    auto r = ler_opcoes_previsualizacao(consulta);
    ASSERT_FALSE(r.has_value()) << erro;
    EXPECT_EQ(r.error(), erro);
  }
}

}  // namespace
}  // namespace pratovia
