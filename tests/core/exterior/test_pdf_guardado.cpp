#include "core/impressao/pdf_guardado.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/impressao/explorador.hpp"
#include "core/texto.hpp"
#include "tests/core/exterior/fixture.hpp"
#include "tests/support/abridor_gravador.hpp"

namespace pratovia {
namespace {

namespace fs = std::filesystem;
using testing::AbridorGravador;
using testing::AbridorInstalado;
using testing::ChamadaAbridor;

std::string repetir(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::string ler(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

TEST(NomeFicheiroSeguro, Table) {
  struct Caso {
    std::string desejado;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {"", "documento.pdf"},
      {"   ", "documento.pdf"},
      {"\u3000\u00a0", "documento.pdf"},
      {"...", "documento.pdf"},
      {"..", "documento.pdf"},
      {"a/b:c", "a_b_c.pdf"},
      {"<>:\"/\\|?*", "_________.pdf"},
      {"duas\tpalavras", "duas_palavras.pdf"},
      {"linha\nnova\r", "linha_nova_.pdf"},
      {"c1\xc2\x85x\x7f", "c1_x_.pdf"},  // NEL and DEL are control characters
      {"Fatura 12.PDF", "Fatura 12.PDF"},
      {"Fatura 12.pdf", "Fatura 12.pdf"},
      {"fatura.pdf.txt", "fatura.pdf.txt.pdf"},
      {".pdf", "pdf.pdf"},
      {" . abc . ", " abc .pdf"},
      {"../../etc/passwd", "_.._etc_passwd.pdf"},
      {"Relatório — Março", "Relatório — Março.pdf"},
      {"ÉTÉ.PDF", "ÉTÉ.PDF"},
      {repetir("a", 130), repetir("a", 120) + ".pdf"},
      {repetir("é", 120), repetir("é", 120) + ".pdf"},
      {repetir("é", 121), repetir("é", 120) + ".pdf"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(nome_ficheiro_seguro(c.desejado, "pdf"), c.esperado) << c.desejado;
  EXPECT_EQ(nome_ficheiro_seguro("x", "..pdf"), "x.pdf");
  EXPECT_EQ(contar_caracteres(nome_ficheiro_seguro(repetir("a", 130), "pdf")), 124u);
  for (char32_t c : std::u32string_view(U"<>:\"/\\|?*")) EXPECT_TRUE(caracter_proibido(c));
  for (char32_t c : {U'a', U'.', U' ', U'_', U'\t', U'é', U'\uFF1A', U'\u2215'})
    EXPECT_FALSE(caracter_proibido(c));
}

TEST(GravarPdf, RefusesWhatIsNotAPdfBeforeTouchingTheDisk) {
  testing::PastaTemp pasta;
  const fs::path faturas = pasta.caminho() / "nao-criada";
  for (std::string bytes : {"", "%PDF", "%pdf-1.7", " %PDF-1.7", "PDF-1.7"}) {
    auto r = gravar_pdf_em(faturas, bytes, "x");
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().mensagem, "O conteúdo não é um PDF.");
  }
  EXPECT_FALSE(fs::exists(faturas));
}

TEST(GravarPdf, ANameInUseGetsTheNextFreeNumber) {
  testing::PastaTemp pasta;
  auto primeiro = gravar_pdf_em(pasta.caminho(), "%PDF-1 primeiro", "Fatura 12.PDF");
  ASSERT_TRUE(primeiro) << primeiro.error().mensagem;
  EXPECT_EQ(*primeiro, pasta.caminho() / "Fatura 12.PDF");
  auto segundo = gravar_pdf_em(pasta.caminho(), "%PDF-1 segundo", "Fatura 12.PDF");
  ASSERT_TRUE(segundo);
  EXPECT_EQ(*segundo, pasta.caminho() / "Fatura 12 (2).PDF");
  auto terceiro = gravar_pdf_em(pasta.caminho(), "%PDF-1 terceiro", "Fatura 12.PDF");
  EXPECT_EQ(*terceiro, pasta.caminho() / "Fatura 12 (3).PDF");
  EXPECT_EQ(ler(*primeiro), "%PDF-1 primeiro");
  EXPECT_EQ(ler(*segundo), "%PDF-1 segundo");
  EXPECT_EQ(ler(*terceiro), "%PDF-1 terceiro");
  // A folder of that name is in use too.
  fs::create_directories(pasta.caminho() / "documento.pdf");
  EXPECT_EQ(*gravar_pdf_em(pasta.caminho(), "%PDF-", ""), pasta.caminho() / "documento (2).pdf");
}

TEST(GravarPdf, AFolderThatCannotBeWrittenIsReportedWithThePath) {
  testing::PastaTemp pasta;
  const fs::path ausente = pasta.caminho() / "nao-existe";
  auto r = gravar_pdf_em(ausente, "%PDF-1.7", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem, "Não foi possível gravar " + (ausente / "a.pdf").string());
  ASSERT_TRUE(r.error().causa);
  EXPECT_EQ(r.error().causa->mensagem, "No such file or directory (os error 2)");
}

TEST(Explorador, OpenChecksTheFileShowDoesNot) {
  auto gravador = std::make_shared<AbridorGravador>();
  AbridorInstalado instalado(gravador);
  testing::PastaTemp pasta;
  const fs::path ficheiro = pasta.caminho() / "fatura 1.pdf";
  std::ofstream(ficheiro) << "%PDF-";
  const fs::path ausente = pasta.caminho() / "apagado.pdf";

  ASSERT_TRUE(abrir_no_explorador(ficheiro));
  ASSERT_TRUE(abrir_no_explorador(pasta.caminho()));
  auto r = abrir_no_explorador(ausente);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem, "O ficheiro já não existe: " + ausente.string());
  ASSERT_TRUE(mostrar_no_explorador(ausente));

  EXPECT_EQ(gravador->chamadas(),
            (std::vector<ChamadaAbridor>{{ChamadaAbridor::Tipo::abrir, ficheiro.string()},
                                         {ChamadaAbridor::Tipo::abrir, pasta.caminho().string()},
                                         {ChamadaAbridor::Tipo::mostrar_item, ausente.string()}}));

  gravador->falhar_abrir("program not found");
  gravador->falhar_mostrar("Permission denied (os error 13)");
  EXPECT_EQ(abrir_no_explorador(ficheiro).error().mensagem, "program not found");
  EXPECT_EQ(mostrar_no_explorador(ficheiro).error().mensagem, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace pratovia
