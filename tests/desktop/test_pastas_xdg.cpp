// The per-user folders from the XDG variables: absolute values only, else below the home.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/pastas_xdg.hpp"

namespace pratovia::plataforma {
namespace {

LerVariavel com(std::map<std::string, std::string> v) {
  return [v](std::string_view nome) -> std::optional<std::string> {
    auto it = v.find(std::string(nome));
    if (it == v.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PastasXdg, AbsoluteValuesWinAndOthersFallBackBelowTheHome) {
  struct Caso {
    std::map<std::string, std::string> ambiente;
    std::string dados, config, cache;
  };
  const Caso casos[] = {
      {{{"HOME", "/casa/u"}}, "/casa/u/.local/share", "/casa/u/.config", "/casa/u/.cache"},
      {{{"HOME", "/casa/u"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_CACHE_HOME", "/k"}},
       "/d",
       "/c",
       "/k"},
      // Relative or empty values are ignored, as the XDG rules say.
      {{{"HOME", "/casa/u"},
        {"XDG_DATA_HOME", "relativa"},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_CACHE_HOME", "relativa"}},
       "/casa/u/.local/share",
       "/casa/u/.config",
       "/casa/u/.cache"},
  };
  for (const auto& c : casos) {
    auto ler = com(c.ambiente);
    EXPECT_EQ(pasta_dados_utilizador(ler).value(), c.dados);
    EXPECT_EQ(pasta_config_utilizador(ler).value(), c.config);
    EXPECT_EQ(pasta_cache_utilizador(ler).value(), c.cache);
  }
  // Without HOME, the account's home folder.
  auto sem_casa = pasta_dados_utilizador(com({}));
  ASSERT_TRUE(sem_casa);
  EXPECT_TRUE(sem_casa->is_absolute());
  EXPECT_EQ(sem_casa->filename(), "share");
}

}  // namespace
}  // namespace pratovia::plataforma
