#include "manifest/semver.hpp"

#include <gtest/gtest.h>

namespace pratovia::manifesto {
namespace {

TEST(Semver, AnalisaNucleoPreLancamentoECompilacao) {
  struct Caso {
    const char* texto;
    VersaoSemantica esperada;
  };
  const Caso casos[] = {
      {"0.5.0", {0, 5, 0, {}, {}}},
      {"1.2.3", {1, 2, 3, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0-0a", {1, 0, 0, {"0a"}, {}}},  // alphanumeric: a leading zero is fine
      {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
      {"1.0.0+001", {1, 0, 0, {}, {"001"}}},  // build identifiers may start with 0
      {"1.0.0-rc.1+build-1", {1, 0, 0, {"rc", "1"}, {"build-1"}}},
      {"18446744073709551615.0.0", {UINT64_MAX, 0, 0, {}, {}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    auto v = analisar_versao(c.texto);
    ASSERT_TRUE(v.has_value()) << v.error().mensagem;
    EXPECT_EQ(*v, c.esperada);
    EXPECT_EQ(texto_versao(*v), c.texto);
  }
}

TEST(Semver, RecusaTextosInvalidos) {
  for (const char* texto : {"",
                            "0",
                            "0.5",
                            "0.5.0.0",
                            "01.5.0",
                            "0.05.0",
                            "0.5.00",
                            "v0.5.0",
                            " 0.5.0",
                            "0.5.0 ",
                            "0.5.x",
                            "0..0",
                            "-1.0.0",
                            "1.0.0-",
                            "1.0.0+",
                            "1.0.0-a..b",
                            "1.0.0-01",
                            "1.0.0-alpha.01",
                            "1.0.0+a..b",
                            "1.0.0-al_pha",
                            "1.0.0+b\xc3\xa9",
                            "1.0.0-+a",
                            "18446744073709551616.0.0",
                            "1.0.0+a+b"}) {
    SCOPED_TRACE(texto);
    auto v = analisar_versao(texto);
    EXPECT_FALSE(v.has_value());
    if (!v) {
      EXPECT_NE(v.error().mensagem.find(texto), std::string::npos);
    }
  }
}

TEST(Semver, PrecedenciaDoPadrao) {
  const char* ordem[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordem); ++i) {
    SCOPED_TRACE(ordem[i]);
    auto a = *analisar_versao(ordem[i]);
    auto b = *analisar_versao(ordem[i + 1]);
    EXPECT_EQ(comparar_precedencia(a, b), std::strong_ordering::less);
    EXPECT_EQ(comparar_precedencia(b, a), std::strong_ordering::greater);
  }
  // Build metadata takes no part.
  EXPECT_EQ(comparar_precedencia(*analisar_versao("0.5.0+abc"), *analisar_versao("0.5.0")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace pratovia::manifesto
