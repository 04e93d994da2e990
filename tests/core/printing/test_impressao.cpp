// Print jobs on the recording print system: sheets, copies, resolutions, failures at each step,
// the output file rule, and the query of the print route.

#include <gtest/gtest.h>

#include <fstream>

#include "ambiente.hpp"
#include "core/impressao/impressao.hpp"

namespace pratovia {
namespace {

using plataforma::Folha;
using plataforma::PaginaFalsa;
using testing::AmbienteFalso;
using testing::impressora_falsa;

const std::string PDF = "%PDF-1.4 (the fake renderer does not read it)";

// The result is a view of the string's own bytes, without a copy, so the string must outlive every
// use of the span.
std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s));
}

// Rows lie one after another, and the leftmost dot is the highest bit of its byte. For x = 10 that
// is byte 1 of the row with mask 0x80 >> 2 = 0x20. Nothing checks the range, so x and y must lie
// on the sheet.
bool preto(const Folha& f, int x, int y) {
  return (f.bits[static_cast<std::size_t>(y) * plataforma::bytes_por_linha_folha(f.largura) +
                 x / 8] &
          (0x80 >> (x % 8))) != 0;
}

// A receipt printer at 203 dpi, 576 dots wide, sheets of 1000 rows, and a page that renders
// 576 × 1500 (288 × 750 DIP), black all over.
AmbienteFalso recibo_1500() {
  // 288 DIP at 203 dpi would be 609 dots, so the printer's 576 limit applies, and the height
  // follows: 750 × 576 / 288 = 1500 rows. On sheets of 1000 rows that makes two sheets per copy.
  return AmbienteFalso({impressora_falsa("Caixa", 576, 1000, 203, 203)}, "Caixa",
                       {PaginaFalsa{{288, 750}, 0}});
}

// paginas counts printed sheets, not pages of the PDF. The copies are held between 1 and 10: 0
// prints one copy (2 sheets) and 11 prints ten (20 sheets). The largest 32-bit value also gives
// 20, so the limit has to apply before any multiplication that could wrap.
TEST(ImprimirPdf, SheetsAndCopies) {
  struct Caso {
    std::uint32_t copias;
    std::uint32_t folhas;
  };
  for (Caso c : {Caso{1, 2}, Caso{0, 2}, Caso{3, 6}, Caso{11, 20}, Caso{4294967295u, 20}}) {
    auto a = recibo_1500();
    OpcoesImpressao o;
    o.copias = c.copias;
    auto r = imprimir_pdf(a.servicos(), bytes(PDF), o);
    ASSERT_TRUE(r.has_value()) << r.error().texto();
    EXPECT_EQ(r->paginas, c.folhas) << c.copias;
    EXPECT_EQ(r->impressora, "Caixa");
    EXPECT_EQ(r->largura_px, 576);
    EXPECT_EQ(r->dpi, 203);
    auto t = a.sistema->trabalhos();
    // All copies travel in one job, so a single record appears whatever the count.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].terminado);
    EXPECT_EQ(t[0].titulo, "Pratovia");
    ASSERT_EQ(t[0].folhas.size(), c.folhas);
    // Rasterised at 203 dpi, 576 wide.
    ASSERT_EQ(a.renderizador->desenhos().size(), 1u);
    // One drawing serves every copy; the raster is reused rather than rendered again.
    EXPECT_EQ(a.renderizador->desenhos()[0].largura, 576);
    EXPECT_EQ(a.renderizador->desenhos()[0].altura, 1500);
    // Each page: a full sheet, then the rest of the page.
    for (std::size_t i = 0; i < t[0].folhas.size(); ++i) {
      const Folha& f = t[0].folhas[i];
      EXPECT_EQ(f.largura, 576);
      // Each copy is sent whole before the next, so even indexes hold the first 1000 rows and odd
      // ones the remaining 1500 - 1000 = 500. The last sheet is cut to its content, not padded to
      // full height.
      EXPECT_EQ(f.altura, i % 2 == 0 ? 1000 : 500);
      EXPECT_EQ(f.dpi_x, 203);
      // 576 dots at 8 per byte are 72 bytes a row, and a set bit is black, so a full sheet is 72 ×
      // 1000 bytes of 0xFF.
      EXPECT_EQ(f.bits, std::vector<std::uint8_t>(72u * f.altura, 0xFF));
    }
  }
}

TEST(ImprimirPdf, ResolutionCapAndScalingToTheDevice) {
  // 600 dpi, 4800 dots: rasterised at 300 dpi and 2400 wide, drawn 4800 wide. The page is mid
  // grey, so its dither pattern shows where each device pixel comes from.
  AmbienteFalso a({impressora_falsa("Laser", 4800, 6000, 600, 600)}, std::nullopt,
                  {PaginaFalsa{{768, 96}, 128}});
  // This system has no default printer, so the job has to name one.
  OpcoesImpressao o;
  o.impressora = "Laser";
  auto r = imprimir_pdf(a.servicos(), bytes(PDF), o);
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  // The result reports the device's resolution and width, not the 300 dpi used for the raster.
  EXPECT_EQ(r->dpi, 600);
  EXPECT_EQ(r->largura_px, 4800);
  EXPECT_EQ(r->paginas, 1u);
  ASSERT_EQ(a.renderizador->desenhos().size(), 1u);
  // The 4800 device dots become 4800 × 300 / 600 = 2400 raster pixels, which is also the page's
  // natural width: 768 DIP are 8 inches.
  EXPECT_EQ(a.renderizador->desenhos()[0].largura, 2400);
  // A second rasterisation with the same settings serves as the reference. It uses the same
  // recording renderer, so it has to come after the check that the job drew only once.
  auto pagina = rasterizar_pdf(*a.renderizador, {}, 300, 2400);
  ASSERT_TRUE(pagina.has_value());
  const PaginaRaster& p = (*pagina)[0];
  ASSERT_EQ(p.altura, 300);
  // The jobs stay in a local because f refers into them; a reference into a returned temporary
  // would dangle.
  const auto trabalhos = a.sistema->trabalhos();
  const Folha& f = trabalhos[0].folhas[0];
  ASSERT_EQ(f.largura, 4800);
  ASSERT_EQ(f.altura, 600);
  // Each raster pixel covers 2 × 2 device dots, so device dot (3, 7) must match raster pixel (1,
  // 3). The odd steps save time yet still land on both halves of the doubled pixels.
  for (int y = 0; y < 600; y += 7)
    for (int x = 0; x < 4800; x += 3)
      ASSERT_EQ(preto(f, x, y), pixel_preto(p, x / 2, y / 2)) << x << "," << y;
}

// The page is 192 × 48 DIP, that is 2 × 0.5 inches: 400 dots across at 200 dpi, and 200 rows down
// at 400 dpi.
TEST(ImprimirPdf, VerticalResolutionOtherThanHorizontal) {
  // 200 × 400 dpi: the page keeps its shape on paper, so it takes twice the rows.
  AmbienteFalso a({impressora_falsa("Alta", 400, 10000, 200, 400)}, "Alta",
                  {PaginaFalsa{{192, 48}, 128}});
  auto r = imprimir_pdf(a.servicos(), bytes(PDF), {});
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  // The raster uses the horizontal resolution on both axes, which gives 100 rows; the stretch to
  // 200 happens when the sheet is made.
  auto pagina = rasterizar_pdf(*a.renderizador, {}, 200, 400);
  const PaginaRaster& p = (*pagina)[0];
  ASSERT_EQ(p.largura, 400);
  ASSERT_EQ(p.altura, 100);
  const auto trabalhos = a.sistema->trabalhos();
  const Folha& f = trabalhos[0].folhas[0];
  ASSERT_EQ(f.altura, 200);
  EXPECT_EQ(f.dpi_y, 400);
  // Only the rows are doubled, so x maps straight across while device rows 0 and 1 both come from
  // raster row 0.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x) ASSERT_EQ(preto(f, x, y), pixel_preto(p, x, y / 2));
}

TEST(ImprimirPdf, APrinterThatReportsNoResolutionOrNoPaperIsRefusedAndNothingSent) {
  struct Caso {
    plataforma::CapacidadesImpressora capacidades;
    std::string erro;
  };
  const std::string prefixo = "A impressora \"Bar\" não indica ";
  const std::string sufixo = " e nada lhe foi enviado.";
  // One zero resolution is enough for a refusal. With the last field true, a zero resolution is
  // named alone, even if the width or height is 0 too; with it false, the paper is named as well.
  // A zero width or height is blamed only when both resolutions are present.
  const std::vector<Caso> casos = {
      // A queue without a driver reports nothing at all.
      {{0, 0, 0, 0, false}, prefixo + "a resolução nem o tamanho do papel" + sufixo},
      {{0, 0, 0, 0, true}, prefixo + "a resolução" + sufixo},
      {{576, 1000, 203, 0, true}, prefixo + "a resolução" + sufixo},
      {{0, 1000, 0, 203, true}, prefixo + "a resolução" + sufixo},
      {{0, 0, 203, 203, false}, prefixo + "o tamanho do papel" + sufixo},
      // A paper size with no printable area left on it.
      {{0, 1000, 203, 203, true}, prefixo + "o tamanho do papel" + sufixo},
      {{576, 0, 203, 203, true}, prefixo + "o tamanho do papel" + sufixo},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.erro);
    AmbienteFalso a({{{"Bar", "usb://bar", "Raw", false}, c.capacidades}}, "Bar",
                    {PaginaFalsa{{288, 96}, 0}});
    auto r = imprimir_pdf(a.servicos(), bytes(PDF), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().texto(), c.erro);
    // The refusal has to come before rendering, not merely before sending.
    EXPECT_TRUE(a.renderizador->desenhos().empty());
    EXPECT_TRUE(a.sistema->trabalhos().empty());
  }
}

TEST(ImprimirPdf, FloorsOfTheReportedValuesAndAPageWithoutRows) {
  // Reported below the floors: 30 dpi counts as 72. The page (64 × 21 at 72 dpi) shrinks to
  // one dot wide and no row: nothing is printed, and the job still ends.
  AmbienteFalso a({impressora_falsa("Um ponto", 1, 1, 30, 30)}, "Um ponto",
                  {PaginaFalsa{{288, 96}, 0}});
  auto r = imprimir_pdf(a.servicos(), bytes(PDF), {});
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(r->largura_px, 1);
  EXPECT_EQ(r->dpi, 72);
  EXPECT_EQ(r->paginas, 0u);
  // The one-dot width is raised to the raster's minimum of 64, so the page gets 96 × 64 / 288 = 21
  // rows. Scaled back to one dot, 21 / 64 is less than a row, and no sheet results.
  EXPECT_EQ(a.renderizador->desenhos()[0].largura, 64);
  EXPECT_TRUE(a.sistema->trabalhos()[0].terminado);

  // A page of no height prints nothing; the page beside it prints as usual.
  AmbienteFalso b({impressora_falsa("Caixa", 576, 1000, 203, 203)}, "Caixa",
                  {PaginaFalsa{{288, 0}, 0}, PaginaFalsa{{288, 750}, 0}});
  OpcoesImpressao o;
  o.copias = 2;
  auto s = imprimir_pdf(b.servicos(), bytes(PDF), o);
  ASSERT_TRUE(s.has_value()) << s.error().texto();
  // The page without height adds no sheets and raises no error; the other gives two sheets for
  // each of the two copies.
  EXPECT_EQ(s->paginas, 4u);
}

// The limit looks at the sheet the printer reports, not at the page, which would be only 609 dots
// wide here.
TEST(ImprimirPdf, ASheetTooBigToHoldIsRefusedBeforeAnythingIsDrawn) {
  // 100000 × 100000 dots would be 1.25 GB of one-bit rows per sheet.
  AmbienteFalso a({impressora_falsa("Plotter", 100000, 100000, 203, 203)}, "Plotter",
                  {PaginaFalsa{{288, 750}, 0}});
  auto r = imprimir_pdf(a.servicos(), bytes(PDF), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(),
            "A impressora \"Plotter\" indica uma folha demasiado grande (100000 × 100000 pixels).");
  EXPECT_TRUE(a.renderizador->desenhos().empty());
  EXPECT_TRUE(a.sistema->trabalhos().empty());
}

TEST(ImprimirPdf, PrinterChoiceAndJobName) {
  AmbienteFalso a({impressora_falsa("Caixa", 576, 1000, 203, 203),
                   impressora_falsa(" Bar ", 576, 1000, 203, 203)},
                  "Caixa", {PaginaFalsa{{288, 100}, 0}});
  OpcoesImpressao brancos;
  // A printer name made only of spaces counts as not given and selects the default; an empty job
  // name becomes "Pratovia".
  brancos.impressora = "   ";
  brancos.nome = "";
  auto r = imprimir_pdf(a.servicos(), bytes(PDF), brancos);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->impressora, "Caixa");
  OpcoesImpressao bar;
  // Spaces around a name that is not blank are part of it and must reach the system unchanged, or
  // this printer would not be found.
  bar.impressora = " Bar ";
  bar.nome = "Talão 12";
  auto s = imprimir_pdf(a.servicos(), bytes(PDF), bar);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->impressora, " Bar ");
  auto t = a.sistema->trabalhos();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].impressora, "Caixa");
  EXPECT_EQ(t[0].titulo, "Pratovia");
  EXPECT_EQ(t[1].impressora, " Bar ");
  EXPECT_EQ(t[1].titulo, "Talão 12");
}

// Failures before the job starts must leave no record at all, while later ones must leave the job
// cancelled and not finished.
TEST(ImprimirPdf, EveryFailingStepAnswersItsErrorAndNothingIsReportedDone) {
  struct Caso {
    const char* nome;
    // predefinida is the system's default printer and impressora the one the job asks for; with
    // neither, there is nowhere to print.
    std::optional<std::string> predefinida;
    std::optional<std::string> impressora;
    std::vector<PaginaFalsa> paginas;
    plataforma::FalhasImpressao falhas;
    std::optional<std::string> erro_abertura_pdf;
    std::string erro;
    bool trabalho_cancelado;
  };
  // This page fills two sheets on the printer below, which the case that refuses sheet 2 depends
  // on.
  const std::vector<PaginaFalsa> uma = {PaginaFalsa{{288, 750}, 0}};
  std::vector<Caso> casos = {
      {"no default",
       std::nullopt,
       std::nullopt,
       uma,
       {},
       {},
       "Não há impressora predefinida no sistema.",
       false},
      {"unknown printer",
       "Caixa",
       "Cozinha",
       uma,
       {},
       {},
       "A impressora \"Cozinha\" não existe ou não está disponível neste computador.",
       false},
      {"not a pdf",
       "Caixa",
       std::nullopt,
       uma,
       {},
       "sem trailer",
       "O ficheiro recebido não é um PDF válido (sem trailer)",
       false},
      {"no pages", "Caixa", std::nullopt, {}, {}, {}, "O PDF não tem páginas.", false},
      {"start refused",
       "Caixa",
       std::nullopt,
       uma,
       {.inicio = "fila parada"},
       {},
       "O sistema de impressão recusou o trabalho na impressora \"Caixa\".",
       false},
      {"second sheet refused",
       "Caixa",
       std::nullopt,
       uma,
       {.folha = 2},
       {},
       "A impressora \"Caixa\" não recebeu a folha 2.",
       true},
      {"end refused",
       "Caixa",
       std::nullopt,
       uma,
       {.fim = "sem papel"},
       {},
       "A impressora \"Caixa\" não terminou o trabalho.",
       true},
  };
  for (const auto& c : casos) {
    AmbienteFalso a({impressora_falsa("Caixa", 576, 1000, 203, 203)}, c.predefinida, c.paginas);
    a.sistema->definir_falhas(c.falhas);
    if (c.erro_abertura_pdf) a.renderizador->falhar_abertura(*c.erro_abertura_pdf);
    OpcoesImpressao o;
    o.impressora = c.impressora;
    auto r = imprimir_pdf(a.servicos(), bytes(PDF), o);
    ASSERT_FALSE(r.has_value()) << c.nome;
    EXPECT_EQ(r.error().texto(), c.erro) << c.nome;
    auto t = a.sistema->trabalhos();
    // A refused start belongs to the other branch: there is no job to cancel. A refused end still
    // cancels, although every sheet was already accepted.
    if (c.trabalho_cancelado) {
      ASSERT_EQ(t.size(), 1u) << c.nome;
      EXPECT_TRUE(t[0].cancelado) << c.nome;
      EXPECT_FALSE(t[0].terminado) << c.nome;
    } else {
      EXPECT_TRUE(t.empty()) << c.nome;
    }
  }
}

TEST(ImprimirPdf, TheOutputFileMustLieInsideTheProgramsDocumentsFolder) {
  auto a = recibo_1500();
  auto docs = a.pasta.caminho() / "Documentos" / "Pratovia";
  std::filesystem::create_directories(docs / "Faturas");
  std::filesystem::create_directories(a.pasta.caminho() / "Pratovia2");
  // This link is spelled inside the folder but leads out of it, so a check on the text of the path
  // alone would accept fuga/x.ras.
  std::filesystem::create_directory_symlink(a.pasta.caminho(), docs / "fuga");
  { std::ofstream(docs / "existente.ras") << "x"; }
  struct Caso {
    std::string ficheiro;
    std::optional<std::filesystem::path> usado;  // none: refused
  };
  // The parent folder must exist and resolve to a place inside, but the file itself may be new or
  // already there. A folder is refused as the target. An empty name is refused too, rather than
  // read as no output file.
  std::vector<Caso> casos = {
      {(docs / "Faturas" / "talao.ras").string(), docs / "Faturas" / "talao.ras"},
      {(docs / "existente.ras").string(), docs / "existente.ras"},
      {(docs / "talao.ras").string(), docs / "talao.ras"},
      {(docs / "Faturas" / ".." / ".." / "fora.ras").string(), std::nullopt},
      {(a.pasta.caminho() / "Pratovia2" / "x.ras").string(), std::nullopt},
      {(docs / "fuga" / "x.ras").string(), std::nullopt},
      {(docs / "nao-existe" / "x.ras").string(), std::nullopt},
      {(docs / "Faturas").string(), std::nullopt},
      {"/tmp/x.ras", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) {
    OpcoesImpressao o;
    o.ficheiro = c.ficheiro;
    // The same recording system serves all the cases, so its jobs pile up and only the difference
    // shows whether this one was sent.
    std::size_t antes = a.sistema->trabalhos().size();
    auto r = imprimir_pdf(a.servicos(), bytes(PDF), o);
    if (c.usado) {
      ASSERT_TRUE(r.has_value()) << c.ficheiro << ": " << r.error().texto();
      auto t = a.sistema->trabalhos();
      ASSERT_EQ(t.size(), antes + 1);
      // canonical needs a path that exists and the output file may not, so only its parent is
      // resolved and the file name is added back.
      EXPECT_EQ(t.back().ficheiro,
                std::filesystem::canonical(c.usado->parent_path()) / c.usado->filename());
    } else {
      ASSERT_FALSE(r.has_value()) << c.ficheiro;
      // The message repeats the path as it was asked for, with its ".." and links unresolved.
      EXPECT_EQ(r.error().texto(), "O ficheiro de saída \"" + c.ficheiro +
                                       "\" tem de ficar dentro da pasta " + docs.string() + "/.");
      EXPECT_EQ(a.sistema->trabalhos().size(), antes);
    }
  }
}

// The text is compared as a whole, so moving a key breaks the test. The numbers fill paginas,
// larguraPx, dpi, msRender and ms in that order, and quotes in the printer's name are escaped.
TEST(ImprimirPdf, ResultAsJsonInItsDeclarationOrder) {
  ResultadoImpressao r{"Caixa \"1\"", 6, 576, 203, 12, 40};
  EXPECT_EQ(resultado_para_json(r),
            "{\"impressora\":\"Caixa \\\"1\\\"\",\"paginas\":6,\"larguraPx\":576,\"dpi\":203,"
            "\"msRender\":12,\"ms\":40}");
}

TEST(OpcoesImpressaoConsulta, ReadsTheQuery) {
  auto vazio = ler_opcoes_impressao({});
  ASSERT_TRUE(vazio.has_value());
  EXPECT_EQ(vazio->copias, 1u);
  EXPECT_EQ(vazio->nome, "Pratovia");
  EXPECT_FALSE(vazio->impressora.has_value());
  EXPECT_FALSE(vazio->ficheiro.has_value());

  // The unknown key z is ignored, a leading plus sign is accepted in the number, and the spaces
  // around the printer's name are kept.
  auto tudo = ler_opcoes_impressao(
      {{"impressora", " Bar "}, {"copias", "+2"}, {"nome", "x"}, {"ficheiro", "/f"}, {"z", "1"}});
  ASSERT_TRUE(tudo.has_value());
  EXPECT_EQ(tudo->impressora, " Bar ");
  EXPECT_EQ(tudo->copias, 2u);
  EXPECT_EQ(tudo->nome, "x");
  EXPECT_EQ(tudo->ficheiro, "/f");
  // The largest 32-bit value is read as it stands; limiting the copies is left to the printing
  // step.
  EXPECT_EQ(ler_opcoes_impressao({{"copias", "4294967295"}})->copias, 4294967295u);

  struct Caso {
    ParesConsulta consulta;
    std::string erro;
  };
  // 4294967296 is one above the 32-bit maximum, so it is too large rather than malformed. A
  // repeated key is an error even when each of its values would be valid alone.
  std::vector<Caso> casos = {
      {{{"copias", "-1"}}, "copias: invalid digit found in string"},
      {{{"copias", "dois"}}, "copias: invalid digit found in string"},
      {{{"copias", "4294967296"}}, "copias: number too large to fit in target type"},
      {{{"copias", ""}}, "copias: cannot parse integer from empty string"},
      {{{"copias", "1"}, {"copias", "2"}}, "duplicate field `copias`"},
      {{{"impressora", "a"}, {"impressora", "b"}}, "duplicate field `impressora`"},
  };
  for (const auto& c : casos) {
    auto r = ler_opcoes_impressao(c.consulta);
    ASSERT_FALSE(r.has_value()) << c.erro;
    EXPECT_EQ(r.error(), c.erro);
  }
}

}  // namespace
}  // namespace pratovia
