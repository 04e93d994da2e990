// What the real program leaves on disk is its user's alone, whatever the umask it was started
// with: every folder and file it creates has no group or other bits, and folders of its own
// that an earlier version left open are closed at the next start, while the user's own
// folders stay as they are.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/desktop/xvfb/programa.hpp"

namespace pratovia::desktop::teste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PRAZO_ARRANQUE = 60s;  // the sanitizer build starts slowly

bool tem(const fs::path& ficheiro, std::string_view texto) {
  return ler_ficheiro(ficheiro).find(texto) != std::string::npos;
}

unsigned modo(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Every path below `raiz` (and `raiz` itself) whose mode gives anything to group or others.
std::vector<std::string> abertos(const fs::path& raiz) {
  std::vector<std::string> saida;
  if (modo(raiz) & 077) saida.push_back(raiz.string());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(raiz, ec), fim; !ec && it != fim; it.increment(ec)) {
    if (it->is_symlink(ec) || it->is_socket(ec)) continue;
    const unsigned m = modo(it->path());
    if (m & 077) saida.push_back(it->path().string() + " " + std::to_string(m));
  }
  return saida;
}

class UmaskAberta : public ::testing::Test {
 protected:
  void SetUp() override {
    adotar_orfaos();
    antiga_ = ::umask(022);  // what most sessions start programs with
    porta_ = porta_livre();
    ASSERT_NE(porta_, 0);
    ambiente_ = ambiente_programa(casa_.caminho(), porta_);
    fs::create_directories(casa_.caminho() / ".config");
    std::ofstream(casa_.caminho() / ".config" / "user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";
    fs::create_directories(documentos());
    fs::permissions(documentos(), fs::perms(0755));
  }
  void TearDown() override {
    restantes_apos(0ms);
    ::umask(antiga_);
  }

  fs::path documentos() const { return casa_.caminho() / "Documentos"; }
  fs::path dados() const { return casa_.caminho() / ".local/share/ao.pratovia.desktop"; }

  // Starts the program, waits for its window's page, saves a PDF through the server, and
  // ends it.
  void correr() {
    const Processo p = lancar(ambiente_, {}, casa_.caminho(), "programa");
    ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE,
                                 [&] { return tem(p.saida, "captura da janela guardada"); }));
    // The viewer may not open in the test's session; the file is saved all the same.
    const auto resposta = pedir(porta_, "POST", "/api/pdf/abrir?nome=fatura", "%PDF-1.7 fatura",
                                std::chrono::seconds(20));
    const int estado = resposta ? resposta->first : 0;
    EXPECT_TRUE(estado == 200 || estado == 422) << estado;
    EXPECT_TRUE(fs::exists(documentos() / "Pratovia" / "Faturas" / "fatura.pdf"));
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    ASSERT_TRUE(esperar_saida(p.pid, 20s));
    restantes_apos(30s);
  }

  PastaTemporaria casa_;
  std::uint16_t porta_ = 0;
  std::map<std::string, std::string> ambiente_;
  mode_t antiga_ = 022;
};

TEST_F(UmaskAberta, EverythingTheProgramCreatesIsItsUsersAlone) {
  correr();
  ASSERT_TRUE(fs::exists(dados() / "pratovia.zorv"));
  ASSERT_TRUE(fs::exists(dados() / "EBWebView"));
  ASSERT_TRUE(fs::exists(dados() / "dashboard.log"));
  // The XDG base folders it had to create, its data, the web view's and the saved PDF.
  EXPECT_EQ(abertos(casa_.caminho() / ".local"), std::vector<std::string>{});
  EXPECT_EQ(abertos(casa_.caminho() / ".cache"), std::vector<std::string>{});
  EXPECT_EQ(abertos(documentos() / "Pratovia"), std::vector<std::string>{});
  EXPECT_EQ(modo(documentos() / "Pratovia" / "Faturas" / "fatura.pdf"), 0600u);
  // The user's own folders are not ours to change.
  EXPECT_EQ(modo(documentos()), 0755u);
}

TEST_F(UmaskAberta, FoldersOfItsOwnLeftOpenByAnEarlierVersionAreClosedAtTheNextStart) {
  const std::vector<fs::path> proprias = {dados(),
                                          dados() / "EBWebView",
                                          dados() / "EBWebView" / "Default",
                                          documentos() / "Pratovia",
                                          documentos() / "Pratovia" / "Faturas",
                                          documentos() / "Pratovia" / "Exportações"};
  for (const auto& p : proprias) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(0755));
  }
  // Not the program's: a folder the user keeps beside its own.
  fs::create_directories(documentos() / "Outros");
  fs::permissions(documentos() / "Outros", fs::perms(0755));
  correr();
  for (const auto& p : proprias) EXPECT_EQ(modo(p), 0700u) << p;
  EXPECT_EQ(modo(documentos() / "Outros"), 0755u);
  EXPECT_EQ(modo(documentos()), 0755u);
}

}  // namespace
}  // namespace pratovia::desktop::teste
