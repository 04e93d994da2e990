#include <gtest/gtest.h>

#include <string>

#include "core/texto.hpp"

namespace pratovia {
namespace {

std::string repetir(std::string_view s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Texto, CortarContaCaracteresNaoBytes) {
  const std::string reticencias = "\xE2\x80\xA6";
  struct Caso {
    const char* nome;
    std::string entrada;
    std::string esperado;
  };
  const Caso casos[] = {
      {"vazio", "", ""},
      {"600 ASCII", repetir("a", 600), repetir("a", 600)},
      {"601 ASCII", repetir("a", 601), repetir("a", 600) + reticencias},
      {"600 de dois bytes", repetir("\xC3\xA9", 600), repetir("\xC3\xA9", 600)},
      {"601 de dois bytes", repetir("\xC3\xA9", 601), repetir("\xC3\xA9", 600) + reticencias},
      {"quatro bytes", repetir("\xF0\x9F\x98\x80", 700),
       repetir("\xF0\x9F\x98\x80", 600) + reticencias},
      {"ja cortado", repetir("a", 600) + reticencias, repetir("a", 600) + reticencias},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(cortar_texto(c.entrada), c.esperado) << c.nome;
    EXPECT_EQ(cortar_texto(cortar_texto(c.entrada)), c.esperado) << c.nome;
  }
  EXPECT_EQ(contar_caracteres(repetir("a", 600) + reticencias), 601u);
}

TEST(Texto, MaiusculasPeloMapeamentoCompleto) {
  EXPECT_EQ(maiusculas("post"), "POST");
  EXPECT_EQ(maiusculas("PaTcH"), "PATCH");
  EXPECT_EQ(maiusculas("stra\xC3\x9F"
                       "e"),
            "STRASSE");                                             // ß -> SS
  EXPECT_EQ(maiusculas("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");  // été
  EXPECT_EQ(maiusculas("i"), "I");  // root locale: no Turkish dotted I
  EXPECT_EQ(maiusculas(""), "");
  EXPECT_EQ(maiusculas("1-_/ \xE2\x80\xA6"), "1-_/ \xE2\x80\xA6");
  // A text that grows a lot still fits: each "ŉ" (U+0149) becomes two characters.
  EXPECT_EQ(maiusculas(repetir("\xC5\x89", 50)), repetir("\xCA\xBCN", 50));
  EXPECT_EQ(minusculas("PDF.\xC3\x89"), "pdf.\xC3\xA9");
}

TEST(Texto, BrancoPelaPropriedadeWhiteSpace) {
  struct Caso {
    const char* nome;
    std::string texto;
    bool branco;
  };
  const Caso casos[] = {
      {"vazio", "", true},
      {"espacos e controlos", " \t\n\v\f\r", true},
      {"U+0085", "\xC2\x85", true},
      {"U+00A0", "\xC2\xA0", true},
      {"U+1680", "\xE1\x9A\x80", true},
      {"U+2000..U+200A", "\xE2\x80\x80\xE2\x80\x8A", true},
      {"U+2028 U+2029", "\xE2\x80\xA8\xE2\x80\xA9", true},
      {"U+202F U+205F", "\xE2\x80\xAF\xE2\x81\x9F", true},
      {"U+3000", "\xE3\x80\x80", true},
      {"U+200B", "\xE2\x80\x8B", false},
      {"U+FEFF", "\xEF\xBB\xBF", false},
      {"U+180E", "\xE1\xA0\x8E", false},
      {"letra", "  a  ", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(em_branco(c.texto), c.branco) << c.nome;

  EXPECT_EQ(aparar_espacos("\xE3\x80\x80 a b\xC2\x85\t"), "a b");
  EXPECT_EQ(aparar_espacos("\xE2\x80\x8B"
                           "a"),
            "\xE2\x80\x8B"
            "a");
  EXPECT_EQ(aparar_espacos(" "), "");
}

TEST(Texto, Utf8InvalidoReparado) {
  struct Caso {
    const char* nome;
    std::string entrada;
    std::string esperado;
  };
  const std::string s = "\xEF\xBF\xBD";
  const Caso casos[] = {
      {"valido", "ol\xC3\xA1 \xF0\x9F\x98\x80", "ol\xC3\xA1 \xF0\x9F\x98\x80"},
      {"byte solto",
       "a\xFF"
       "b",
       "a" + s + "b"},
      {"continuacao solta", "\x80", s},
      {"sequencia truncada", "a\xE2\x82", "a" + s},
      {"sobrelonga", "\xC0\xAF", s + s},
      {"substituto", "\xED\xA0\x80", s + s + s},
      {"acima de U+10FFFF", "\xF4\x90\x80\x80", s + s + s + s},
      {"truncada seguida de ASCII", "\xE2\x82z", s + "z"},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(tornar_utf8_valido(c.entrada), c.esperado) << c.nome;
    EXPECT_EQ(utf8_valido(c.entrada), c.entrada == c.esperado) << c.nome;
    EXPECT_TRUE(utf8_valido(tornar_utf8_valido(c.entrada))) << c.nome;
  }
  // The other helpers never cut inside a sequence or lose bad bytes silently.
  EXPECT_EQ(maiusculas("a\xFF"), "A" + s);
}

}  // namespace
}  // namespace pratovia
