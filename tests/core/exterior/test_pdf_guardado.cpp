#include "core/impressao/pdf_guardado.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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
      // Past 255 bytes a name loses characters from its end, never a part of one, nor its
      // extension.
      {repetir("€", 120), repetir("€", 83) + ".pdf"},
      {repetir("😀", 120), repetir("😀", 62) + ".pdf"},
      {"a" + repetir("€", 119), "a" + repetir("€", 83) + ".pdf"},
      {repetir("€", 100) + ".PDF", repetir("€", 83) + ".PDF"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(nome_ficheiro_seguro(c.desejado, "pdf"), c.esperado) << c.desejado;
  EXPECT_EQ(nome_ficheiro_seguro("x", "..pdf"), "x.pdf");
  EXPECT_EQ(contar_caracteres(nome_ficheiro_seguro(repetir("a", 130), "pdf")), 124u);
  for (char32_t c : std::u32string_view(U"<>:\"/\\|?*")) EXPECT_TRUE(caracter_proibido(c));
  for (char32_t c : {U'a', U'.', U' ', U'_', U'\t', U'é', U'\uFF1A', U'\u2215'})
    EXPECT_FALSE(caracter_proibido(c));
}

TEST(GravarPdf, ANameOfManyBytesPerCharacterIsShortenedAndSaved) {
  testing::PastaTemp pasta;
  for (std::string_view c : {"€", "😀", "a€"}) {
    const std::string desejado = repetir(c, 120);
    auto r = gravar_pdf_em(pasta.caminho(), "%PDF-1 longo", desejado);
    ASSERT_TRUE(r) << r.error().mensagem;
    const std::string nome = r->filename().string();
    EXPECT_LE(nome.size(), 255u) << c;
    EXPECT_TRUE(nome.ends_with(".pdf")) << nome;
    EXPECT_TRUE(utf8_valido(nome)) << c;
    EXPECT_EQ(ler(*r), "%PDF-1 longo");
  }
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

std::vector<std::string> nomes_em(const fs::path& pasta) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(pasta)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GravarPdf, TheSameNameReplacesTheFileAndGivesTheSamePath) {
  testing::PastaTemp pasta;
  for (std::string conteudo : {"%PDF-1 primeiro", "%PDF-1 segundo, mais comprido", "%PDF-1 3"}) {
    auto r = gravar_pdf_em(pasta.caminho(), conteudo, "Fatura 12.PDF");
    ASSERT_TRUE(r) << r.error().mensagem;
    EXPECT_EQ(*r, pasta.caminho() / "Fatura 12.PDF");
    EXPECT_EQ(ler(*r), conteudo);
  }
  // Nothing numbered and no temporary file left beside it.
  EXPECT_EQ(nomes_em(pasta.caminho()), std::vector<std::string>{"Fatura 12.PDF"});

  // A folder of that name cannot be replaced: the save fails naming the file.
  fs::create_directories(pasta.caminho() / "documento.pdf");
  auto r = gravar_pdf_em(pasta.caminho(), "%PDF-", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem,
            "Não foi possível gravar " + (pasta.caminho() / "documento.pdf").string());
  ASSERT_TRUE(r.error().causa);
  EXPECT_EQ(r.error().causa->mensagem, "Is a directory (os error 21)");
  EXPECT_EQ(nomes_em(pasta.caminho()),
            (std::vector<std::string>{"Fatura 12.PDF", "documento.pdf"}));
}

TEST(GravarPdf, ReadersAndSaversOfOneNameOnlyEverSeeWholeFiles) {
  testing::PastaTemp pasta;
  const fs::path caminho = pasta.caminho() / "f.pdf";
  // Large enough that a write in place would be seen half done.
  std::vector<std::string> versoes;
  for (char c : {'a', 'b', 'c'}) versoes.push_back("%PDF-" + std::string(4 << 20, c));
  ASSERT_TRUE(gravar_pdf_em(pasta.caminho(), versoes[0], "f"));

  std::atomic<int> gravadas = 0;
  std::atomic<bool> erro_gravar = false;
  {
    std::vector<std::jthread> gravadores;
    for (int g = 0; g < 2; ++g)
      gravadores.emplace_back([&, g] {
        for (int i = 0; i < 6; ++i) {
          if (!gravar_pdf_em(pasta.caminho(), versoes[1 + g], "f")) erro_gravar = true;
          ++gravadas;
        }
      });
    int lidas = 0;
    while (gravadas.load() < 12 || lidas < 3) {
      const std::string lido = ler(caminho);
      ++lidas;
      ASSERT_TRUE(std::find(versoes.begin(), versoes.end(), lido) != versoes.end())
          << "read " << lido.size() << " bytes";
    }
  }
  EXPECT_FALSE(erro_gravar.load());
  EXPECT_TRUE(ler(caminho) == versoes[1] || ler(caminho) == versoes[2]);
  EXPECT_EQ(nomes_em(pasta.caminho()), std::vector<std::string>{"f.pdf"});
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
