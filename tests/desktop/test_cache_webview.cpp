// The web view's cache clean-up: which markers count as this version, what is deleted and
// logged, and that nothing it meets stops start-up.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/cache_webview.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/captura_log.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using teste::Ambiente;

// Runs limpar_cache_webview on real folders of a test fixture and checks what is left on disk and
// in the log. A test first changes the services it wants to fail, then builds the Aplicacao from
// them, then puts a marker and cache folders in place. Where records are checked, the capture
// opens after that set-up and just before the call, so it holds what the clean-up itself wrote.
// The marker is read back as raw bytes, so a rewrite shows even when only blanks differ.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The parent folders come first because ofstream does not create them. Binary mode keeps line ends
// and NUL bytes as given, and the temporary stream closes at the end of the statement, so the
// content is on disk before the clean-up reads it.
void escrever(const fs::path& p, std::string_view conteudo) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << conteudo;
}

fs::path perfil(const Ambiente& amb) {
  return amb.pasta_local() / "EBWebView" / "Default";
}

// Each folder gets a file inside, so the clean-up has to delete recursively: removing only an
// empty folder would fail here.
void criar_caches(const Ambiente& amb) {
  for (auto nome : PASTAS_CACHE_WEBVIEW) escrever(perfil(amb) / nome / "f_000001", "dados");
}

// Keeps the records whose target is exactly pratovia_desktop, in the order written. They are
// copies, so they stay usable after the capture is cleared.
std::vector<log::Registo> registos_desktop(const log::Captura& c) {
  std::vector<log::Registo> r;
  for (auto& x : c.registos())
    if (x.alvo == "pratovia_desktop") r.push_back(x);
  return r;
}

// With neither marker nor web view profile there is nothing to delete. The clean-up must make the
// data folder itself, and must not create the local folder while looking for caches.
TEST(CacheWebview, FirstStartCreatesTheFolderAndTheMarkerAndLogsNothing) {
  Ambiente amb;
  Aplicacao app(amb.servicos());
  log::Captura captura;
  limpar_cache_webview(app, amb.pasta_dados());
  EXPECT_TRUE(registos_desktop(captura).empty());
  EXPECT_EQ(ler(amb.pasta_dados() / "versao-webview.txt"), "0.5.0");
  EXPECT_FALSE(fs::exists(amb.pasta_local()));
}

TEST(CacheWebview, AMarkerOfThisVersionChangesNothing) {
  const std::string marcas[] = {"0.5.0",     "0.5.0\n",           "0.5.0\r\n",
                                " \t0.5.0 ", "\u00a00.5.0\u3000", "\u20280.5.0\u0085"};
  for (const auto& marca : marcas) {
    SCOPED_TRACE(marca);
    Ambiente amb;
    Aplicacao app(amb.servicos());
    escrever(amb.pasta_dados() / "versao-webview.txt", marca);
    criar_caches(amb);
    log::Captura captura;
    limpar_cache_webview(app, amb.pasta_dados());
    EXPECT_TRUE(registos_desktop(captura).empty());
    for (auto nome : PASTAS_CACHE_WEBVIEW) EXPECT_TRUE(fs::exists(perfil(amb) / nome));
    EXPECT_EQ(ler(amb.pasta_dados() / "versao-webview.txt"), marca);  // not rewritten
  }
}

TEST(CacheWebview, AnyOtherMarkerIsANewVersion) {
  using namespace std::string_literals;
  // The literals are split because a \x escape takes every hex digit after it and \0 takes
  // following octal digits: joined up, \xBF0 or \05 would be a different character. The s suffix
  // keeps the embedded NULs, where a plain literal would end at the first one and leave just 0.
  // U+200B has no width but is not a blank, so it makes the marker differ, and an empty marker
  // counts as another version too.
  const std::string marcas[] = {"0.5.0.1",
                                "v0.5.0",
                                "0.5",
                                "0.5.0-beta",
                                "0.4.9",
                                "\xEF\xBB\xBF"
                                "0.5.0",  // BOM is not blank
                                "\xff"
                                "0.5.0",
                                "0\0.\0"
                                "5\0.\0"
                                "0\0"s,  // UTF-16, no BOM
                                "\xff\xfe"
                                "0\0.\0"
                                "5\0.\0"
                                "0\0"s,  // UTF-16 with BOM
                                "0.5.0\u200b",
                                ""};
  for (const auto& marca : marcas) {
    SCOPED_TRACE(marca);
    Ambiente amb;
    Aplicacao app(amb.servicos());
    escrever(amb.pasta_dados() / "versao-webview.txt", marca);
    criar_caches(amb);
    log::Captura captura;
    limpar_cache_webview(app, amb.pasta_dados());
    for (auto nome : PASTAS_CACHE_WEBVIEW) EXPECT_FALSE(fs::exists(perfil(amb) / nome));
    // One record for each of the four folders, and none for writing the marker.
    EXPECT_EQ(registos_desktop(captura).size(), 4u);
    EXPECT_EQ(ler(amb.pasta_dados() / "versao-webview.txt"), "0.5.0");
  }
}

TEST(CacheWebview, EachDeletedFolderIsLoggedInOrderWithItsDebugPath) {
  Ambiente amb;
  Aplicacao app(amb.servicos());
  // No marker is written, so a missing one also counts as a new version once a profile exists.
  // Only one cache folder is made, next to a folder that is not on the list and has to survive.
  escrever(perfil(amb) / "Code Cache" / "js" / "index", "x");
  escrever(perfil(amb) / "Outra" / "x", "fica");
  log::Captura captura;
  limpar_cache_webview(app, amb.pasta_dados());

  auto r = registos_desktop(captura);
  // The cache folders that do not exist are passed over without a record.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nivel, log::Nivel::info);
  EXPECT_EQ(r[0].mensagem, "cache do WebView2 limpa (nova versão)");
  ASSERT_EQ(r[0].campos.size(), 1u);
  EXPECT_EQ(r[0].campos[0].nome, "alvo");
  // The quotes are written out here instead of calling texto_depuracao, so the logged form is
  // checked independently of that function.
  EXPECT_EQ(log::texto_valor(r[0].campos[0].valor),
            "\"" + (perfil(amb) / "Code Cache").string() + "\"");
  EXPECT_FALSE(fs::exists(perfil(amb) / "Code Cache"));
  EXPECT_TRUE(fs::exists(perfil(amb) / "Outra" / "x"));
  EXPECT_EQ(ler(amb.pasta_dados() / "versao-webview.txt"), "0.5.0");
}

TEST(CacheWebview, AFolderThatCannotBeDeletedIsLoggedAndTheRestGoesOn) {
  Ambiente amb;
  auto servicos = amb.servicos();
  // Copied before the member is replaced; calling the member from inside the lambda would make it
  // call itself.
  auto real = servicos.ficheiros.remover_tudo;
  std::vector<std::string> tentadas;
  servicos.ficheiros.remover_tudo = [&](const fs::path& p) -> std::expected<void, std::string> {
    tentadas.push_back(p.filename().string());
    if (p.filename() == "Cache") return std::unexpected("Permission denied");
    return real(p);
  };
  Aplicacao app(std::move(servicos));
  criar_caches(amb);
  log::Captura captura;
  limpar_cache_webview(app, amb.pasta_dados());

  // The refusal of the first folder does not stop the other three, and the order of the attempts
  // is fixed.
  EXPECT_EQ(tentadas,
            (std::vector<std::string>{"Cache", "Code Cache", "GPUCache", "Service Worker"}));
  auto r = registos_desktop(captura);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].nivel, log::Nivel::aviso);
  EXPECT_EQ(r[0].mensagem, "não foi possível limpar a cache do WebView2");
  ASSERT_EQ(r[0].campos.size(), 2u);
  EXPECT_EQ(r[0].campos[0].nome, "erro");
  // The error text is logged bare, while the path beside it is in quoted debug form.
  EXPECT_EQ(log::texto_valor(r[0].campos[0].valor), "Permission denied");
  EXPECT_EQ(r[0].campos[1].nome, "alvo");
  EXPECT_EQ(log::texto_valor(r[0].campos[1].valor), texto_depuracao(perfil(amb) / "Cache"));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(r[i].nivel, log::Nivel::info);
  EXPECT_TRUE(fs::exists(perfil(amb) / "Cache"));
  EXPECT_FALSE(fs::exists(perfil(amb) / "GPUCache"));
  // The marker is written in spite of the failure. That is why the second run below tries nothing
  // although Cache is still there.
  EXPECT_EQ(ler(amb.pasta_dados() / "versao-webview.txt"), "0.5.0");

  // The next start of the same version leaves the folder alone.
  captura.limpar();
  tentadas.clear();
  limpar_cache_webview(app, amb.pasta_dados());
  EXPECT_TRUE(tentadas.empty());
  EXPECT_TRUE(registos_desktop(captura).empty());
}

TEST(CacheWebview, AnUnresolvableLocalFolderDeletesNothingButWritesTheMarker) {
  Ambiente amb;
  auto servicos = amb.servicos();
  // Only the service fails. The fixture still knows the folder, so the caches can be created and
  // shown to be untouched, and the failure leaves no record.
  servicos.pasta_local = []() -> std::expected<fs::path, std::string> {
    return std::unexpected("sem pasta local");
  };
  Aplicacao app(std::move(servicos));
  criar_caches(amb);
  log::Captura captura;
  limpar_cache_webview(app, amb.pasta_dados());
  EXPECT_TRUE(registos_desktop(captura).empty());
  for (auto nome : PASTAS_CACHE_WEBVIEW) EXPECT_TRUE(fs::exists(perfil(amb) / nome));
  EXPECT_EQ(ler(amb.pasta_dados() / "versao-webview.txt"), "0.5.0");
}

TEST(CacheWebview, AMarkerThatCannotBeWrittenIsIgnored) {
  Ambiente amb;
  auto servicos = amb.servicos();
  // A failed write neither stops the clean-up nor undoes it. As no marker is left, the next start
  // would count as a new version and clean again.
  servicos.ficheiros.escrever = [](const fs::path&, std::string_view) { return false; };
  Aplicacao app(std::move(servicos));
  criar_caches(amb);
  limpar_cache_webview(app, amb.pasta_dados());
  EXPECT_FALSE(fs::exists(perfil(amb) / "Cache"));
  EXPECT_FALSE(fs::exists(amb.pasta_dados() / "versao-webview.txt"));
}

// Backslashes and double quotes each gain a backslash and the whole is put in quotes, so a path
// with neither only gains the outer pair.
TEST(CacheWebview, DebugFormEscapesBackslashesAndQuotes) {
  EXPECT_EQ(texto_depuracao(R"(C:\Users\a "b")"), R"("C:\\Users\\a \"b\"")");
  EXPECT_EQ(texto_depuracao("/tmp/x"), "\"/tmp/x\"");
}

}  // namespace
}  // namespace pratovia::desktop
