// Saved PDFs and the file manager through the real local server.

#include <sys/stat.h>

#include "core/impressao/documentos.hpp"
#include "tests/core/exterior/rotas_fixture.hpp"

namespace pratovia {
namespace {

namespace fs = std::filesystem;
using testing::ChamadaAbridor;
using testing::ler;
using testing::RotasExterior;

// The process's file mode mask for one test, put back after it.
class Mascara {
 public:
  // umask installs the new mask and returns the old one in a single call, so no separate read is
  // needed. The mask belongs to the whole process, not to one thread.
  explicit Mascara(mode_t m) : antiga_(::umask(m)) {}
  ~Mascara() { ::umask(antiga_); }

 private:
  mode_t antiga_;
};

// gravador collects the opener calls of every request in this test, and the list at the end fixes
// their order, so adding or moving a request here means changing that list too.
TEST_F(RotasExterior, SavingPdfsOpensOrShowsThemAndTheSameNameReplacesTheFile) {
  // What most sessions start programs with: the 0600 below must be the handler's doing (under
  // 077 it would hold anyway).
  Mascara mascara(022);
  auto r = s.pedir("POST", "/api/pdf/abrir", "%PDF-1.7 primeiro");
  ASSERT_EQ(r.estado, 200u) << r.corpo;
  const fs::path primeiro = casa.faturas() / "documento.pdf";
  EXPECT_EQ(r.json(), nlohmann::json({{"caminho", primeiro.string()}}));
  EXPECT_EQ(ler(primeiro), "%PDF-1.7 primeiro");
  EXPECT_EQ(fs::status(primeiro).permissions(), fs::perms(0600)) << "readable by other accounts";
  // pasta=true turns the opener call into mostrar_item. The name documento gets the .pdf ending,
  // so it lands on the file that the nameless request made.
  r = s.pedir("POST", "/api/pdf/abrir?pasta=true&nome=documento", "%PDF-1.7 segundo");
  ASSERT_EQ(r.estado, 200u);
  const fs::path segundo = primeiro;  // the same path both times
  EXPECT_EQ(r.json(), nlohmann::json({{"caminho", segundo.string()}}));
  EXPECT_EQ(ler(primeiro), "%PDF-1.7 segundo");
  EXPECT_FALSE(fs::exists(casa.faturas() / "documento (2).pdf"));
  // The name decodes to a/b:c and both separators become underscores, so the slash cannot pick a
  // subfolder. The bare five bytes %PDF- are enough to be accepted.
  r = s.pedir("POST", "/api/pdf/abrir?nome=a%2Fb%3Ac&pasta=false", "%PDF-");
  EXPECT_EQ(r.json(), nlohmann::json({{"caminho", (casa.faturas() / "a_b_c.pdf").string()}}));

  // The value must be exactly true or false, in lower case and given once. The repeated field
  // stays last because the check after the loop reads the response it leaves in r.
  for (std::string q : {"pasta=yes", "pasta=", "pasta=1", "pasta=True", "pasta=true&pasta=false"}) {
    r = s.pedir("POST", "/api/pdf/abrir?" + q + "&nome=recusado", "%PDF-1.7");
    EXPECT_EQ(r.estado, 400u) << q;
    EXPECT_TRUE(r.corpo.starts_with("Failed to deserialize query string")) << r.corpo;
  }
  EXPECT_NE(r.corpo.find("duplicate field `pasta`"), std::string::npos) << r.corpo;
  r = s.pedir("POST", "/api/pdf/abrir?pasta=yes", "%PDF-1.7");
  EXPECT_NE(r.corpo.find("provided string was not `true` or `false`"), std::string::npos);
  // The five looped requests carried this name, so its absence shows that a bad query is refused
  // before anything is written.
  EXPECT_FALSE(fs::exists(casa.faturas() / "recusado.pdf"));

  // One byte short of the accepted %PDF- above: without the hyphen the body is refused.
  r = s.pedir("POST", "/api/pdf/abrir?nome=x", "%PDF");
  EXPECT_EQ(r.estado, 422u);
  EXPECT_EQ(r.corpo, R"({"message":"O conteúdo não é um PDF."})");

  gravador->falhar_abrir("program not found");
  r = s.pedir("POST", "/api/pdf/abrir?nome=fica", "%PDF-1.7");
  EXPECT_EQ(r.estado, 422u);
  EXPECT_EQ(r.corpo, R"({"message":"program not found"})");
  EXPECT_TRUE(fs::exists(casa.faturas() / "fica.pdf"));  // the file stays saved

  // Refused requests leave no entry, while fica.pdf has one although its opening failed.
  EXPECT_EQ(gravador->chamadas(),
            (std::vector<ChamadaAbridor>{
                {ChamadaAbridor::Tipo::abrir, primeiro.string()},
                {ChamadaAbridor::Tipo::mostrar_item, segundo.string()},
                {ChamadaAbridor::Tipo::abrir, (casa.faturas() / "a_b_c.pdf").string()},
                {ChamadaAbridor::Tipo::abrir, (casa.faturas() / "fica.pdf").string()}}));
}

TEST_F(RotasExterior, ShowingASavedFileFallsBackToTheInvoicesFolder) {
  const fs::path salvo = casa.faturas() / "f.pdf";
  fs::create_directories(casa.faturas());
  std::ofstream(salvo) << "%PDF-";
  const fs::path exportacoes = casa.programa() / "Exportações";
  fs::create_directories(exportacoes);
  std::ofstream(exportacoes / "vendas.csv") << "a;b";
  // A real file beside the program folder, so the fallback for it comes from where it lies and not
  // from its absence.
  const fs::path irmao = casa.programa().parent_path() / "Pratovia2";
  fs::create_directories(irmao);
  std::ofstream(irmao / "x.pdf") << "%PDF-";
  const std::string faturas = casa.faturas().string();

  struct Caso {
    std::string corpo;
    ChamadaAbridor esperada;
  };
  // dump() adds the quotes and escapes, so the bodies below join the path in without quotes of
  // their own.
  const std::string escapado = nlohmann::json(salvo.string()).dump();
  // An existing file under the program folder is shown, even outside Faturas. A path that leads
  // outside, directly or through "..", a deleted file, and an empty, null or absent caminho all
  // open Faturas instead.
  const std::vector<Caso> casos = {
      {R"({"caminho":)" + escapado + "}", {ChamadaAbridor::Tipo::mostrar_item, salvo.string()}},
      {R"({"caminho":)" + nlohmann::json((exportacoes / "vendas.csv").string()).dump() + "}",
       {ChamadaAbridor::Tipo::mostrar_item, (exportacoes / "vendas.csv").string()}},
      {R"({"caminho":)" + nlohmann::json((irmao / "x.pdf").string()).dump() + "}",
       {ChamadaAbridor::Tipo::abrir, faturas}},
      {R"({"caminho":)" +
           nlohmann::json((casa.faturas() / ".." / ".." / "Pratovia2" / "x.pdf").string()).dump() +
           "}",
       {ChamadaAbridor::Tipo::abrir, faturas}},
      {R"({"caminho":)" + nlohmann::json((casa.faturas() / "apagado.pdf").string()).dump() + "}",
       {ChamadaAbridor::Tipo::abrir, faturas}},
      {R"({"caminho":""})", {ChamadaAbridor::Tipo::abrir, faturas}},
      {R"({"caminho":null})", {ChamadaAbridor::Tipo::abrir, faturas}},
      {R"({})", {ChamadaAbridor::Tipo::abrir, faturas}},
  };
  std::vector<ChamadaAbridor> esperadas;
  for (const auto& c : casos) {
    auto r = s.json("POST", "/api/pdf/pasta", c.corpo);
    EXPECT_EQ(r.estado, 200u) << c.corpo;
    EXPECT_EQ(r.corpo, R"({"ok":true})");
    esperadas.push_back(c.esperada);
  }
  // Comparing the whole list also catches an extra or misplaced call, which a check per case could
  // miss.
  EXPECT_EQ(gravador->chamadas(), esperadas);

  // A failing opener gives 500 here, while the saving route answers 422.
  gravador->falhar_abrir("Permission denied (os error 13)");
  auto r = s.json("POST", "/api/pdf/pasta", "{}");
  EXPECT_EQ(r.estado, 500u);
  // The x delimiter is needed because the message contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(r.corpo, R"x({"message":"Permission denied (os error 13)"})x");
  // The body is the same valid JSON as before, so the content type alone causes the refusal.
  r = s.pedir("POST", "/api/pdf/pasta", "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.estado, 415u);
}

TEST_F(RotasExterior, InsideTheProgramFolder) {
  fs::create_directories(casa.faturas());
  std::ofstream(casa.faturas() / "f.pdf") << "%PDF-";
  const fs::path irmao = casa.programa().parent_path() / "Pratovia2";
  fs::create_directories(irmao);
  EXPECT_TRUE(dentro_da_pasta(casa.faturas() / "f.pdf"));
  EXPECT_TRUE(dentro_da_pasta(casa.programa()));
  // Dots are fine as long as the resolved path ends up inside.
  EXPECT_TRUE(dentro_da_pasta(casa.faturas() / ".." / "Faturas" / "f.pdf"));
  EXPECT_FALSE(dentro_da_pasta(irmao));
  // As text this path starts with the program folder, yet it resolves to the sibling, so comparing
  // prefixes without resolving would accept it.
  EXPECT_FALSE(dentro_da_pasta(casa.programa() / ".." / "Pratovia2"));
  EXPECT_FALSE(dentro_da_pasta(casa.programa() / ".." / ".."));
  // The place is right but the file is missing, and that alone gives false.
  EXPECT_FALSE(dentro_da_pasta(casa.faturas() / "nao-existe.pdf"));
  EXPECT_FALSE(dentro_da_pasta(""));
}

}  // namespace
}  // namespace pratovia
