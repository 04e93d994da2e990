// The printing routes end to end: requests to the running local server, printed by a private
// CUPS scheduler whose captured jobs are read back as CUPS raster.

#include <gtest/gtest.h>

#include "core/impressao/previsualizacao.hpp"
#include "core/impressao/raster.hpp"
#include "pdf_teste.hpp"
#include "raster_cups.hpp"
#include "tests/core/server/fixture.hpp"
#include "tests/support/cups_fixture.hpp"

namespace pratovia {
namespace {

using testing::CupsPrivado;
using testing::ModeloFila;

// Sends requests to a running server and checks both the reply and what reached the CUPS queues. A
// successful print is read back from the captured job and compared pixel by pixel with a page
// rasterised in the test. Failures have to leave the capture count at zero on the queues they
// name. The tests rely on the queues set up here: a default receipt queue, a stopped one and a raw
// one.
class RotasImpressao : public testing::SuiteComCups<RotasImpressao> {
 public:
  // The chain stops at the first step that fails. Its order matters, since a queue has to exist
  // before it can be made the default or be stopped.
  static bool preparar(CupsPrivado& cups) {
    return cups.adicionar_fila("Recibo", ModeloFila::recibo) &&
           cups.adicionar_fila("Parada", ModeloFila::recibo) &&
           cups.adicionar_fila("Bar", ModeloFila::raw) && cups.definir_predefinida("Recibo") &&
           cups.parar_fila("Parada");
  }
};

TEST_F(RotasImpressao, APrintedReceiptIsTheDitheredImageSheetBySheet) {
  testing::ServidorTeste s;
  const std::string pdf = testing::recibo_pdf();
  // Taken before the request, so that earlier captures on this queue are not mistaken for this
  // job.
  int antes = cups_->capturas("Recibo");
  // %2B is a literal plus, so copias arrives as "+2" and means two copies, while the bare + in
  // nome decodes to a space.
  auto r = s.pedir("POST", "/api/imprimir?copias=%2B2&nome=Tal%C3%A3o+7", pdf,
                   {{"Content-Type", "application/pdf"}});
  ASSERT_EQ(r.estado, 200u) << r.corpo << "\n" << cups_->registo();
  EXPECT_EQ(r.cabecalho("content-type"), "application/json");
  auto j = r.json();
  EXPECT_EQ(j["impressora"], "Recibo");
  EXPECT_EQ(j["paginas"], 6);
  EXPECT_EQ(j["larguraPx"], 576);
  EXPECT_EQ(j["dpi"], 203);
  // Parsing the JSON loses the order of the keys, so the text is checked too. It stops before the
  // value of msRender, which changes from run to run.
  EXPECT_TRUE(r.corpo.starts_with(
      "{\"impressora\":\"Recibo\",\"paginas\":6,\"larguraPx\":576,\"dpi\":203,\"msRender\":"));

  // Waits for the capture to appear, as a 200 reply does not by itself mean that the scheduler has
  // finished the job.
  auto documento = cups_->esperar_captura("Recibo", antes + 1);
  ASSERT_TRUE(documento.has_value()) << cups_->registo();
  auto folhas = testing::ler_raster_cups(*documento);
  // The expected image uses the real renderer with the dpi and width the reply reported, so a
  // difference can only arise on the way through the printing path.
  auto paginas =
      rasterizar_pdf(*plataforma::renderizador_poppler(), std::as_bytes(std::span(pdf)), 203, 576);
  ASSERT_TRUE(paginas.has_value());
  const PaginaRaster& p = (*paginas)[0];
  // Rounds up to sheets of 799 rows: a page of 1598 rows takes 2 and one of 1600 takes 3.
  const int por_copia = (p.altura + 798) / 799;
  ASSERT_EQ(folhas.size(), static_cast<std::size_t>(2 * por_copia));
  for (std::size_t i = 0; i < folhas.size(); ++i) {
    const auto& f = folhas[i];
    // The copies come as whole sets, one after the other. With 3 sheets a copy, sheet 4 is k = 1,
    // the second sheet of the second copy.
    const int k = static_cast<int>(i) % por_copia;
    // The last sheet holds only the rows left over: a page of 1600 rows gives 799, 799 and 2.
    const unsigned linhas = static_cast<unsigned>(std::min(799, p.altura - k * 799));
    EXPECT_EQ(f.cabecalho.cupsWidth, 576u);
    EXPECT_EQ(f.cabecalho.cupsHeight, linhas);
    EXPECT_EQ(f.cabecalho.HWResolution[0], 203u);
    EXPECT_EQ(f.cabecalho.HWResolution[1], 203u);
    EXPECT_EQ(f.cabecalho.cupsBitsPerPixel, 1u);
    // Differences are counted and reported once per sheet, because a full sheet has 576 × 799 =
    // 460224 pixels.
    int diferentes = 0;
    for (unsigned y = 0; y < linhas; ++y)
      for (unsigned x = 0; x < 576; ++x)
        diferentes +=
            f.preto(x, y) != pixel_preto(p, static_cast<int>(x), k * 799 + static_cast<int>(y));
    EXPECT_EQ(diferentes, 0) << "sheet " << i;
  }
}

TEST_F(RotasImpressao, FailuresAreNeverSuccess) {
  testing::ServidorTeste s;
  const std::string pdf = testing::recibo_pdf();
  // The queue exists but is stopped, so the refusal comes from the printing system and the message
  // differs from the one for an unknown printer.
  auto parada = s.pedir("POST", "/api/imprimir?impressora=Parada", pdf);
  EXPECT_EQ(parada.estado, 422u);
  EXPECT_EQ(
      parada.corpo,
      "{\"message\":\"O sistema de impressão recusou o trabalho na impressora \\\"Parada\\\".\"}");
  EXPECT_EQ(cups_->capturas("Parada"), 0);

  // A raw queue reports no resolution and no paper: nothing is sent to it.
  auto raw = s.pedir("POST", "/api/imprimir?impressora=Bar", pdf);
  EXPECT_EQ(raw.estado, 422u);
  EXPECT_EQ(raw.corpo,
            "{\"message\":\"A impressora \\\"Bar\\\" não indica a resolução nem o tamanho do "
            "papel e nada lhe foi enviado.\"}");
  EXPECT_EQ(cups_->capturas("Bar"), 0);

  auto nenhuma = s.pedir("POST", "/api/imprimir?impressora=Cozinha", pdf);
  EXPECT_EQ(nenhuma.estado, 422u);
  EXPECT_EQ(nenhuma.corpo,
            "{\"message\":\"A impressora \\\"Cozinha\\\" não existe ou não está disponível "
            "neste computador.\"}");

  // This body starts with the expected signature, so it gets as far as being opened as a PDF and
  // fails there with 422.
  auto mau = s.pedir("POST", "/api/imprimir", "%PDF-1.4 not really");
  EXPECT_EQ(mau.estado, 422u);
  EXPECT_TRUE(mau.corpo.starts_with("{\"message\":\"O ficheiro recebido não é um PDF válido ("))
      << mau.corpo;

  // The signature is matched by case: the lower-case form is turned away with 400 as not being a
  // PDF at all.
  auto texto = s.pedir("POST", "/api/imprimir", "%pdf-1.4");
  EXPECT_EQ(texto.estado, 400u);
  EXPECT_EQ(texto.corpo, "{\"message\":\"Envie o talão em PDF (corpo do pedido).\"}");

  // Query errors are answered in plain text, unlike the JSON messages of the other refusals.
  auto consulta = s.pedir("POST", "/api/imprimir?copias=dois", pdf);
  EXPECT_EQ(consulta.estado, 400u);
  EXPECT_EQ(consulta.cabecalho("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(consulta.corpo.starts_with("Failed to deserialize query string: ")) << consulta.corpo;
  auto repetida = s.pedir("POST", "/api/imprimir?copias=1&copias=2", pdf);
  EXPECT_EQ(repetida.estado, 400u);
  // Only the field's name is looked for, leaving the rest of the wording open.
  EXPECT_NE(repetida.corpo.find("copias"), std::string::npos) << repetida.corpo;

  auto metodo = s.pedir("GET", "/api/imprimir");
  EXPECT_EQ(metodo.estado, 405u);
  EXPECT_EQ(metodo.cabecalho("allow"), "POST");
}

TEST_F(RotasImpressao, ThePrinterList) {
  testing::ServidorTeste s;
  auto r = s.pedir("GET", "/api/impressoras");
  ASSERT_EQ(r.estado, 200u);
  EXPECT_EQ(r.cabecalho("content-type"), "application/json");
  // The capture folder belongs to this scheduler, so the port text has to be built at run time.
  std::string porta_recibo = "capture:" + (cups_->pasta() / "capturas" / "Recibo").string();
  std::string porta_bar = "capture:" + (cups_->pasta() / "capturas" / "Bar").string();
  std::string porta_parada = "capture:" + (cups_->pasta() / "capturas" / "Parada").string();
  // The whole body is compared, which fixes the order of keys and printers. The list is not in
  // order of creation: Bar was added after Parada but stands before it. The stopped queue is
  // listed like the others.
  EXPECT_EQ(r.corpo,
            "{\"impressoras\":[{\"driver\":\"Pratovia Recibo 80mm 203dpi\",\"nome\":\"Recibo\","
            "\"porta\":\"" +
                porta_recibo +
                "\",\"predefinida\":true,\"rede\":false},{\"driver\":\"Local Raw Printer\","
                "\"nome\":\"Bar\",\"porta\":\"" +
                porta_bar +
                "\",\"predefinida\":false,\"rede\":false},{\"driver\":\"Pratovia Recibo 80mm "
                "203dpi\",\"nome\":\"Parada\",\"porta\":\"" +
                porta_parada +
                "\",\"predefinida\":false,\"rede\":false}],\"predefinida\":\"Recibo\","
                "\"suportado\":true}");
}

TEST_F(RotasImpressao, ThePreviewsBmp) {
  testing::ServidorTeste s;
  // The second page has another size and no ink, so answering with the wrong page would show in
  // the comparison.
  std::string pdf = testing::fazer_pdf({{216, 144, {{0, 0, 216, 72}}}, {72, 72, {}}});
  auto r = s.pedir("POST", "/api/previsualizar?dpi=96&largura=200", pdf);
  ASSERT_EQ(r.estado, 200u) << r.corpo;
  EXPECT_EQ(r.cabecalho("content-type"), "image/bmp");
  // Calling the generator directly with the same values shows that the route passes the query on
  // and returns the bytes unaltered.
  auto esperado =
      gerar_previsualizacao(servicos_impressao(), std::as_bytes(std::span(pdf)), 96, 200);
  ASSERT_TRUE(esperado.has_value());
  EXPECT_EQ(r.corpo, *esperado);
  // 200 wide at 96 dpi (the page is 288 wide there): 28-byte rows.
  EXPECT_EQ((r.corpo.size() - 62) % 28, 0u);
  // Offset 18 is the low byte of the width. The cast is needed because 200 would read as -56 in a
  // signed char.
  EXPECT_EQ(static_cast<std::uint8_t>(r.corpo[18]), 200);

  auto vazio = s.pedir("POST", "/api/previsualizar", testing::fazer_pdf({}));
  EXPECT_EQ(vazio.estado, 422u);
  EXPECT_EQ(vazio.corpo, "{\"message\":\"O PDF não tem páginas.\"}");
  // One above the largest 32-bit int: the value is refused as a query error and not clamped like
  // other high resolutions.
  auto grande = s.pedir("POST", "/api/previsualizar?dpi=2147483648", pdf);
  EXPECT_EQ(grande.estado, 400u);
}

}  // namespace
}  // namespace pratovia
