// Printing through a private CUPS scheduler: the printer list, a printer's printable area and
// resolution, and jobs whose captured documents are read back as CUPS raster.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ambiente.hpp"
#include "core/impressao/impressao.hpp"
#include "core/impressao/impressoras.hpp"
#include "pdf_teste.hpp"
#include "raster_cups.hpp"
#include "tests/support/cups_fixture.hpp"

namespace pratovia {
namespace {

using testing::CupsPrivado;
using testing::ModeloFila;

// The queues below are shared by the tests, so those that print to Recibo compare its number of
// captures with the one taken beforehand instead of expecting a fixed total.
class Cups : public testing::SuiteComCups<Cups> {
 public:
  // Queues are added before their state is changed, and the chain stops at the first step that
  // fails. The names mix upper and lower case on purpose for the ordering test, and Parada and
  // Recusa differ only in how they turn jobs away.
  static bool preparar(CupsPrivado& cups) {
    return cups.adicionar_fila("Recibo", ModeloFila::recibo) &&
           cups.adicionar_fila("Parada", ModeloFila::recibo) &&
           cups.adicionar_fila("EPSON", ModeloFila::raw) &&
           cups.adicionar_fila("brother", ModeloFila::raw) &&
           cups.adicionar_fila("Zebra", ModeloFila::sem_porta) &&
           cups.adicionar_fila("Recusa", ModeloFila::recibo) && cups.recusar_trabalhos("Recusa") &&
           cups.definir_predefinida("Recibo") && cups.parar_fila("Parada");
  }

 protected:
  // The real CUPS system and the Poppler renderer, passed directly to `imprimir_pdf`, with no
  // fakes in between.
  static ServicosImpressao servicos() {
    return {plataforma::sistema_impressao_cups(), plataforma::renderizador_poppler()};
  }
};

// Recibo leads as the default although E sorts before R. The rest go by byte value, where capitals
// come before small letters: Z is 0x5A and b is 0x62, so brother is last.
TEST_F(Cups, PrinterListDefaultFirstThenByteOrder) {
  auto lista = listar_impressoras(*plataforma::sistema_impressao_cups());
  ASSERT_TRUE(lista.has_value()) << lista.error().texto();
  std::vector<std::string> nomes;
  for (const auto& i : *lista) nomes.push_back(i.nome);
  EXPECT_EQ(nomes,
            (std::vector<std::string>{"Recibo", "EPSON", "Parada", "Recusa", "Zebra", "brother"}));
  const Impressora& recibo = (*lista)[0];
  EXPECT_TRUE(recibo.predefinida);
  EXPECT_EQ(recibo.porta, "capture:" + (cups_->pasta() / "capturas" / "Recibo").string());
  EXPECT_EQ(recibo.driver, "Pratovia Recibo 80mm 203dpi");
  for (const auto& i : *lista) {
    EXPECT_FALSE(i.rede) << i.nome;
    EXPECT_EQ(i.predefinida, i.nome == "Recibo") << i.nome;
  }
  EXPECT_EQ((*lista)[1].driver, "Local Raw Printer");
  EXPECT_EQ((*lista)[4].nome, "Zebra");
  // A queue without a port gives no value at all, not an empty string.
  EXPECT_FALSE((*lista)[4].porta.has_value());
  EXPECT_EQ(impressora_predefinida(*plataforma::sistema_impressao_cups()), "Recibo");
  EXPECT_TRUE(
      impressoras_para_json(*lista).ends_with("\"predefinida\":\"Recibo\",\"suportado\":true}"));
}

TEST_F(Cups, AnUnreachableSchedulerListsNothing) {
  // libcups reads CUPS_SERVER once per thread: ask from a thread of its own.
  std::string antes = std::getenv("CUPS_SERVER");
  ::setenv("CUPS_SERVER", (cups_->pasta() / "nao-existe.sock").c_str(), 1);
  std::expected<std::vector<Impressora>, Erro> lista;
  // Starts with a value so that finding it empty afterwards proves the call was made.
  std::optional<std::string> predefinida = "x";
  // Joined before the variable is restored, so the thread is sure to see the wrong address and no
  // other thread reads the environment while it changes.
  std::thread([&] {
    lista = listar_impressoras(*plataforma::sistema_impressao_cups());
    predefinida = impressora_predefinida(*plataforma::sistema_impressao_cups());
  }).join();
  ::setenv("CUPS_SERVER", antes.c_str(), 1);
  // No scheduler is treated as having no printers, not as an error.
  ASSERT_TRUE(lista.has_value());
  EXPECT_TRUE(lista->empty());
  EXPECT_FALSE(predefinida.has_value());
}

// Recibo reports 576 by 799 dots at 203 dpi, while a raw queue opens but has nothing to report.
// Names match by exact case, so recibo is as unknown as Cozinha.
TEST_F(Cups, PrintableAreaAndResolutionFromTheDestination) {
  auto recibo = plataforma::sistema_impressao_cups()->abrir("Recibo");
  ASSERT_TRUE(recibo.has_value()) << recibo.error();
  EXPECT_EQ((*recibo)->capacidades(),
            (plataforma::CapacidadesImpressora{576, 799, 203, 203, true}));
  auto raw = plataforma::sistema_impressao_cups()->abrir("EPSON");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_EQ((*raw)->capacidades(), (plataforma::CapacidadesImpressora{}));
  EXPECT_FALSE(plataforma::sistema_impressao_cups()->abrir("Cozinha").has_value());
  EXPECT_FALSE(plataforma::sistema_impressao_cups()->abrir("recibo").has_value());
}

// The sheets of `copias` copies of the receipt, as the scheduler received them, equal the
// dithered page cut into sheets of 799 rows.
void conferir_folhas(const std::vector<testing::FolhaLida>& folhas, const PaginaRaster& p,
                     int copias) {
  // Division rounded up: the receipt's 1776 rows give (1776 + 798) / 799 = 3 sheets per copy.
  const int por_copia = (p.altura + 798) / 799;
  ASSERT_EQ(static_cast<int>(folhas.size()), por_copia * copias);
  for (int i = 0; i < static_cast<int>(folhas.size()); ++i) {
    const auto& f = folhas[i];
    // Copies come one whole set after another: with 3 sheets per copy, sheet 3 is the first sheet
    // of the second copy.
    const int k = i % por_copia;
    // The last sheet is only as tall as what remains: 1776 - 2 × 799 = 178 rows, with no padding
    // to 799.
    const unsigned linhas = static_cast<unsigned>(std::min(799, p.altura - k * 799));
    EXPECT_EQ(f.cabecalho.cupsWidth, 576u) << i;
    EXPECT_EQ(f.cabecalho.cupsHeight, linhas) << i;
    EXPECT_EQ(f.cabecalho.HWResolution[0], 203u) << i;
    EXPECT_EQ(f.cabecalho.HWResolution[1], 203u) << i;
    EXPECT_EQ(f.cabecalho.cupsBitsPerPixel, 1u) << i;
    EXPECT_EQ(f.cabecalho.cupsBitsPerColor, 1u) << i;
    EXPECT_EQ(f.cabecalho.cupsColorSpace, CUPS_CSPACE_K) << i;
    // 576 pixels at one bit each make 72 bytes.
    EXPECT_EQ(f.cabecalho.cupsBytesPerLine, 72u) << i;
    // Counted and checked once per sheet, so a wrong sheet gives one failure instead of thousands.
    int diferentes = 0;
    for (unsigned y = 0; y < linhas; ++y)
      for (unsigned x = 0; x < 576; ++x)
        diferentes +=
            f.preto(x, y) != pixel_preto(p, static_cast<int>(x), k * 799 + static_cast<int>(y));
    EXPECT_EQ(diferentes, 0) << "sheet " << i;
  }
}

TEST_F(Cups, AJobIsCupsRasterSheetBySheet) {
  const std::string pdf = testing::recibo_pdf();
  // The expected picture, made by the same rasteriser with the printer's own resolution and width.
  auto paginas =
      rasterizar_pdf(*plataforma::renderizador_poppler(), std::as_bytes(std::span(pdf)), 203, 576);
  ASSERT_TRUE(paginas.has_value());
  const PaginaRaster& p = (*paginas)[0];
  // The whole 10 in page would be 1920 rows; the white below the lowest line is cut off, except
  // for the margin.
  ASSERT_EQ(p.altura, 1728 + 48);  // 9 in × 192 per inch (the page is drawn 576 wide), margin

  int antes = cups_->capturas("Recibo");
  OpcoesImpressao o;
  o.copias = 2;
  o.nome = "Talão 7";
  auto r = imprimir_pdf(servicos(), std::as_bytes(std::span(pdf)), o);
  ASSERT_TRUE(r.has_value()) << r.error().texto() << "\n" << cups_->registo();
  EXPECT_EQ(r->impressora, "Recibo");
  // Counts sheets over all copies, not PDF pages: 3 sheets × 2 copies.
  EXPECT_EQ(r->paginas, 6u);
  EXPECT_EQ(r->largura_px, 576);
  EXPECT_EQ(r->dpi, 203);
  // Both copies arrive in a single captured document, hence one capture more and not two.
  auto documento = cups_->esperar_captura("Recibo", antes + 1);
  ASSERT_TRUE(documento.has_value()) << cups_->registo();
  conferir_folhas(testing::ler_raster_cups(*documento), p, 2);
}

// The outer message is the same for both queues; what tells them apart is the cause chained
// beneath it.
TEST_F(Cups, AStoppedQueueOrOneThatTakesNoJobsRefusesTheJob) {
  const std::string pdf = testing::recibo_pdf();
  for (auto [fila, causa] : {std::pair{"Parada", "a fila está parada"},
                             std::pair{"Recusa", "a fila não aceita trabalhos"}}) {
    OpcoesImpressao o;
    o.impressora = fila;
    auto r = imprimir_pdf(servicos(), std::as_bytes(std::span(pdf)), o);
    ASSERT_FALSE(r.has_value()) << fila;
    EXPECT_EQ(
        r.error().texto(),
        std::string("O sistema de impressão recusou o trabalho na impressora \"") + fila + "\".");
    ASSERT_NE(r.error().causa, nullptr);
    // Only the start is fixed, so the cause may carry further detail.
    EXPECT_TRUE(r.error().causa->texto().starts_with(causa)) << r.error().causa->texto();
    EXPECT_EQ(cups_->capturas(fila), 0);
  }
}

// With neither resolution nor paper size there is nothing to scale the page to, so the job is
// refused with a message of its own, and the capture count shows that nothing was sent.
TEST_F(Cups, ARawQueueReportsNothingAndGetsNoJob) {
  const std::string pdf = testing::recibo_pdf();
  for (std::string fila : {"EPSON", "brother"}) {
    OpcoesImpressao o;
    o.impressora = fila;
    auto r = imprimir_pdf(servicos(), std::as_bytes(std::span(pdf)), o);
    ASSERT_FALSE(r.has_value()) << fila;
    EXPECT_EQ(r.error().texto(), "A impressora \"" + fila +
                                     "\" não indica a resolução nem o tamanho do papel e nada "
                                     "lhe foi enviado.");
    EXPECT_EQ(cups_->capturas(fila), 0);
  }
}

TEST_F(Cups, TheOutputFileHoldsTheSameRaster) {
  testing::PastaTemporariaImpressao t;
  // Declared after the temporary folder, so the previous Documents folder is back in place before
  // this one is deleted.
  testing::DocumentosEm docs(t.caminho());
  OpcoesImpressao o;
  auto destino = t.caminho() / "Pratovia" / "talao.ras";
  std::filesystem::create_directories(destino.parent_path());
  o.ficheiro = destino.string();
  const std::string pdf = testing::recibo_pdf();
  // Compared again at the end: printing to a file must leave the queue untouched.
  int antes = cups_->capturas("Recibo");
  auto r = imprimir_pdf(servicos(), std::as_bytes(std::span(pdf)), o);
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(r->paginas, 3u);
  std::ifstream f(destino, std::ios::binary);
  std::string dados((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto paginas =
      rasterizar_pdf(*plataforma::renderizador_poppler(), std::as_bytes(std::span(pdf)), 203, 576);
  // One copy this time, checked by the same rules as the sheets captured from the queue.
  conferir_folhas(testing::ler_raster_cups(dados), (*paginas)[0], 1);
  EXPECT_EQ(cups_->capturas("Recibo"), antes);
}

}  // namespace
}  // namespace pratovia
