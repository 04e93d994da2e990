// The program's Documents folder: the XDG lookup, the folder's creation, the inside test.

#include <gtest/gtest.h>

#include <fstream>

#include "ambiente.hpp"
#include "core/impressao/documentos.hpp"
#include "platform/pasta_documentos.hpp"

namespace pratovia {
namespace {

namespace fs = std::filesystem;
using testing::DocumentosEm;
using testing::PastaTemporariaImpressao;

// The text and the home folder are both passed in, so the parser is tested without touching the
// disk or the real user's settings.
TEST(PastaDocumentosXdg, ReadsUserDirsLikeXdgUserDir) {
  const fs::path casa = "/home/ana";
  struct Caso {
    std::string texto;
    std::optional<fs::path> pasta;
  };
  // When the key is assigned twice the last one wins: A then B gives /home/ana/B. `$HOME` and
  // `${HOME}` expand only as a whole name, so `$HOMEX/y` yields nothing. A relative path, an empty
  // value and a missing key yield nothing too, and escaped quotes lose their backslash.
  std::vector<Caso> casos = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n", "/home/ana/Documentos"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
       "/home/ana/Docs"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"${HOME}/D\"\n", "/home/ana/D"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "/home/ana/My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "/home/ana/B"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/ana"},
      {"XDG_DOCUMENTS_DIR=\"relativo/docs\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEX/y\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/M\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos)
    EXPECT_EQ(plataforma::ler_user_dirs(c.texto, casa), c.pasta) << c.texto;
}

// The second argument takes the value of XDG_CONFIG_HOME; an empty one makes the lookup read
// .config under the given home.
TEST(PastaDocumentosXdg, ConfigFolderAndTheHomeFallback) {
  PastaTemporariaImpressao t;
  fs::path casa = t.caminho() / "casa";
  fs::create_directories(casa / ".config");
  // No user-dirs.dirs: the home folder.
  EXPECT_EQ(plataforma::pasta_documentos_xdg(casa.string(), ""), casa);
  { std::ofstream(casa / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"; }
  // The stream above is a temporary that closes at the end of its statement, so the text is on
  // disk before this lookup reads it.
  EXPECT_EQ(plataforma::pasta_documentos_xdg(casa.string(), ""), casa / "Docs");
  // XDG_CONFIG_HOME wins over ~/.config; a relative one is ignored.
  fs::create_directories(t.caminho() / "cfg");
  { std::ofstream(t.caminho() / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/x/y\"\n"; }
  EXPECT_EQ(plataforma::pasta_documentos_xdg(casa.string(), (t.caminho() / "cfg").string()),
            fs::path("/x/y"));
  // Falling back to .config gives casa / "Docs"; had the relative "cfg" been used, the answer
  // could not come from that file.
  EXPECT_EQ(plataforma::pasta_documentos_xdg(casa.string(), "cfg"), casa / "Docs");
}

// pasta_documentos takes only the sub-folder's name; the DocumentosEm object decides which
// Documents folder it works under. Docs does not exist yet, so the missing parents have to be
// created as well.
TEST(PastaDocumentos, CreatesTheProgramsFolderAndItsSubFolders) {
  PastaTemporariaImpressao t;
  DocumentosEm docs(t.caminho() / "Docs");
  auto faturas = pasta_documentos("Faturas");
  ASSERT_TRUE(faturas.has_value()) << faturas.error().texto();
  EXPECT_EQ(*faturas, t.caminho() / "Docs" / "Pratovia" / "Faturas");
  EXPECT_TRUE(fs::is_directory(*faturas));
  auto raiz = pasta_documentos("");
  ASSERT_TRUE(raiz.has_value());
  // An empty sub-folder name gives the program's own folder with a trailing slash. Comparing
  // strings keeps that slash part of the check.
  EXPECT_EQ(raiz->string(), (t.caminho() / "Docs" / "Pratovia").string() + "/");
  auto exportacoes = pasta_documentos("Exportações");
  ASSERT_TRUE(exportacoes.has_value());
  EXPECT_TRUE(fs::is_directory(t.caminho() / "Docs" / "Pratovia" / "Exportações"));

  // A plain file where the folder should be.
  { std::ofstream(t.caminho() / "Docs" / "Pratovia" / "Ficheiro") << "x"; }
  auto e = pasta_documentos("Ficheiro");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().texto(),
            "Não foi possível criar " + (t.caminho() / "Docs" / "Pratovia" / "Ficheiro").string());
  // The text names only the path that failed; the underlying reason travels separately in causa.
  EXPECT_NE(e.error().causa, nullptr);

  // docs is still in scope here, so the newer object has to take precedence over it. With no
  // Documents folder at all the error has its own text and names no path.
  DocumentosEm nenhuma(std::nullopt);
  auto n = pasta_documentos("Faturas");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().texto(), "Não foi possível encontrar a pasta Documentos");
}

TEST(DentroDaPasta, ResolvesPathsThroughTheFileSystem) {
  PastaTemporariaImpressao t;
  DocumentosEm docs(t.caminho() / "Docs");
  fs::path prog = t.caminho() / "Docs" / "Pratovia";
  // These calls also prepare the disk: an ofstream does not create missing folders, so the files
  // below need them first.
  ASSERT_TRUE(pasta_documentos("Faturas").has_value());
  ASSERT_TRUE(pasta_documentos("Exportações").has_value());
  { std::ofstream(prog / "Faturas" / "a.pdf") << "%PDF-"; }
  { std::ofstream(prog / "Exportações" / "b.csv") << "x"; }
  // Pratovia2 begins with the same letters as Pratovia, so a plain comparison of string prefixes
  // would wrongly accept its files.
  fs::create_directories(t.caminho() / "Docs" / "Pratovia2");
  { std::ofstream(t.caminho() / "Docs" / "Pratovia2" / "c.pdf") << "x"; }
  // The two links point opposite ways: fuga is spelled inside but leads out to the temporary root,
  // while atalho.pdf is spelled outside but leads to a file inside. The answer follows the target,
  // not the spelling.
  fs::create_directory_symlink(t.caminho(), prog / "fuga");
  fs::create_symlink(prog / "Faturas" / "a.pdf", t.caminho() / "atalho.pdf");
  struct Caso {
    fs::path caminho;
    bool dentro;
  };
  // The folder itself counts as inside. A file that does not exist is refused even when its path
  // lies inside, and Faturas/../../Pratovia2 climbs out to Docs/Pratovia2.
  std::vector<Caso> casos = {
      {prog / "Faturas" / "a.pdf", true},
      {prog / "Exportações" / "b.csv", true},
      {prog, true},
      {prog / "Faturas" / ".." / "Exportações" / "b.csv", true},
      {t.caminho() / "atalho.pdf", true},  // a link to a file inside
      {prog / "Faturas" / "nao-existe.pdf", false},
      {t.caminho() / "Docs" / "Pratovia2" / "c.pdf", false},
      {prog / "Faturas" / ".." / ".." / "Pratovia2" / "c.pdf", false},
      {prog / "fuga" / "Docs" / "Pratovia2" / "c.pdf", false},
      {"", false},
  };
  for (const auto& c : casos) EXPECT_EQ(dentro_da_pasta(c.caminho), c.dentro) << c.caminho;
}

}  // namespace
}  // namespace pratovia
