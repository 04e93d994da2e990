// The per-user folders from the XDG variables: absolute values only, else below the home.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/pastas_xdg.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::plataforma {
namespace {

LerVariavel com(std::map<std::string, std::string> v) {
  return [v](std::string_view nome) -> std::optional<std::string> {
    auto it = v.find(std::string(nome));
    if (it == v.end()) return std::nullopt;
    return it->second;
  };
}

// A folder of the test's own (mkdtemp makes it 0700), for the runtime variable: one that is
// not the user's own is passed over (see below).
using desktop::teste::PastaTemporaria;

TEST(PastasXdg, AbsoluteValuesWinAndOthersFallBackBelowTheHome) {
  PastaTemporaria execucao;
  struct Caso {
    std::map<std::string, std::string> ambiente;
    std::string dados, config, execucao;
  };
  const Caso casos[] = {
      {{{"HOME", "/casa/u"}}, "/casa/u/.local/share", "/casa/u/.config", "/casa/u/.cache"},
      {{{"HOME", "/casa/u"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_RUNTIME_DIR", execucao.caminho().string()},
        {"XDG_CACHE_HOME", "/k"}},
       "/d",
       "/c",
       execucao.caminho().string()},
      // Relative or empty values are ignored, as the XDG rules say.
      {{{"HOME", "/casa/u"},
        {"XDG_DATA_HOME", "relativa"},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_RUNTIME_DIR", "run"},
        {"XDG_CACHE_HOME", "/k"}},
       "/casa/u/.local/share",
       "/casa/u/.config",
       "/k"},
  };
  for (const auto& c : casos) {
    auto ler = com(c.ambiente);
    EXPECT_EQ(pasta_dados_utilizador(ler).value(), c.dados);
    EXPECT_EQ(pasta_config_utilizador(ler).value(), c.config);
    EXPECT_EQ(pasta_execucao_utilizador(ler).value(), c.execucao);
  }
  // Without HOME, the account's home folder.
  auto sem_casa = pasta_dados_utilizador(com({}));
  ASSERT_TRUE(sem_casa);
  EXPECT_TRUE(sem_casa->is_absolute());
  EXPECT_EQ(sem_casa->filename(), "share");
}

// The runtime folder holds the single-instance lock and socket and the tray's icon file: one
// that another account owns or can write in would let it pose as the running instance or
// plant links there. Only a folder of the user's own with no group or other bits is used;
// any other is passed over, with a warning, as if the variable were unset.
TEST(PastasXdg, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsersOwnWithMode0700) {
  PastaTemporaria raiz;
  const auto& r = raiz.caminho();
  namespace fs = std::filesystem;
  struct Caso {
    const char* nome;
    std::function<bool(const fs::path&)> preparar;  // false: could not be made here
    bool usada;
    const char* aviso;  // part of the warning
  };
  const Caso casos[] = {
      {"owned by another account (mode 0700)",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         return ::chown(p.c_str(), 65534, 65534) == 0;
       },
       false, "pertence a outra conta (uid 65534)"},
      {"ours, mode 0777",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all);
         return true;
       },
       false, "tem o modo 0777"},
      {"ours, mode 0750",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0750));
         return true;
       },
       false, "tem o modo 0750"},
      {"a link to a folder of ours with mode 0700",
       [&r](const fs::path& p) {
         fs::create_directory(r / "alvo");
         fs::permissions(r / "alvo", fs::perms::owner_all);
         fs::create_directory_symlink(r / "alvo", p);
         return true;
       },
       false, "não é uma pasta"},
      {"missing", [](const fs::path&) { return true; }, false, "No such file or directory"},
      {"ours, mode 0700",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         return true;
       },
       true, ""},
  };
  int i = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const fs::path pasta = r / ("execucao-" + std::to_string(i++));
    if (!c.preparar(pasta)) {
      if (std::getenv("CI") && std::string_view(std::getenv("CI")) == "true")
        FAIL() << "sem outra conta: chown needs root";
      continue;
    }
    std::string aviso;
    auto escolhida = pasta_execucao_utilizador(
        com({{"HOME", "/casa/u"}, {"XDG_RUNTIME_DIR", pasta.string()}}), &aviso);
    ASSERT_TRUE(escolhida);
    if (c.usada) {
      EXPECT_EQ(*escolhida, pasta);
      EXPECT_EQ(aviso, "");
    } else {
      EXPECT_EQ(*escolhida, "/casa/u/.cache");
      EXPECT_TRUE(aviso.starts_with("XDG_RUNTIME_DIR não usada: " + pasta.string())) << aviso;
      EXPECT_NE(aviso.find(c.aviso), std::string::npos) << aviso;
    }
  }
}

}  // namespace
}  // namespace pratovia::plataforma
