// The assembled manifest and the identity values it carries.

#include "manifest/contexto.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pratovia::manifesto {
namespace {

// Keeps three states apart: a value that is absent (nullopt), one that is present but empty, and
// one that is present with content. Turning an empty list into an absent one, or the reverse,
// fails here.
TEST(Contexto, IdentidadeComAusentesVaziosEPresentes) {
  auto resultado = gerar_contexto();
  ASSERT_TRUE(resultado.has_value()) << resultado.error().mensagem;
  // The first * opens the result and the second follows the pointer it holds, so m is valid only
  // while resultado lives.
  const ApplicationManifest& m = **resultado;

  const ManifestSettings& s = m.settings;
  // Comparing with a filled optional also fails when the name is absent, so the dereference on the
  // next line runs after that case has been reported.
  EXPECT_EQ(s.product_name, std::optional<std::string>("Pratovia"));
  EXPECT_EQ(s.product_name->size(), 8u);
  EXPECT_EQ(s.version, std::optional<std::string>("0.5.0"));
  EXPECT_EQ(s.identifier, "ao.pratovia.desktop");
  EXPECT_FALSE(s.main_binary_name.has_value());
  EXPECT_FALSE(s.schema.has_value());
  EXPECT_TRUE(s.application_settings.window_descriptions.empty());
  EXPECT_FALSE(s.application_settings.csp.has_value());
  EXPECT_FALSE(s.application_settings.dev_csp.has_value());
  ASSERT_TRUE(s.frontend_settings.frontend_location.has_value());
  ASSERT_TRUE(std::holds_alternative<FrontendPath>(*s.frontend_settings.frontend_location));
  EXPECT_EQ(std::get<FrontendPath>(*s.frontend_settings.frontend_location).path, "web");
  EXPECT_EQ(s.bundle_settings.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.ico"}));
  EXPECT_EQ(s.bundle_settings.minimum_system_version, "15.0");
  ASSERT_TRUE(s.plugin_settings.has_value());  // present and empty
  EXPECT_TRUE(s.plugin_settings->empty());

  const PackageDescription& p = m.package;
  EXPECT_EQ(p.name, "Pratovia");
  EXPECT_EQ(p.version, (VersaoSemantica{0, 5, 0, {}, {}}));
  EXPECT_EQ(comparar_precedencia(p.version, *analisar_versao("0.5.0")),
            std::strong_ordering::equal);
  ASSERT_TRUE(p.authors.has_value());  // present and empty
  EXPECT_TRUE(p.authors->empty());
  // The text is spelled as UTF-8 bytes. A hex escape takes in as many hex digits as follow it, so
  // these end correctly only because a space and an 'o' come next.
  EXPECT_EQ(p.description,
            "Pratovia Desktop \xe2\x80\x94 gest\xc3\xa3o de restaurantes online e offline");
  EXPECT_EQ(p.description.size(), 61u);
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the characters.
  // The dash takes 3 bytes and the a with tilde 2, so 58 characters make 58 + 2 + 1 = 61 bytes.
  EXPECT_EQ(std::ranges::count_if(p.description, [](char c) { return (c & 0xc0) != 0x80; }), 58);
  EXPECT_TRUE(p.description.starts_with(*s.product_name));
  EXPECT_EQ(p.package_name, "pratovia-desktop");
  EXPECT_EQ(p.package_name.size(), 16u);

  EXPECT_FALSE(m.optional_bytes.has_value());
  EXPECT_FALSE(m.optional_image.has_value());
  EXPECT_FALSE(m.optional_texts.has_value());
}

TEST(Contexto, ReuneIconeTabelasConcessoesERecursos) {
  auto resultado = gerar_contexto();
  ASSERT_TRUE(resultado.has_value());
  const ApplicationManifest& m = **resultado;
  ASSERT_TRUE(m.default_window_icon.has_value());
  EXPECT_EQ(m.default_window_icon->width, 32u);
  // Four bytes per pixel: 32 x 32 x 4.
  EXPECT_EQ(m.default_window_icon->rgba.size(), 4096u);
  ASSERT_TRUE(m.authority);
  EXPECT_EQ(m.authority->plugin_tables.size(), 12u);
  EXPECT_EQ(m.authority->grants.allowed.size(), 92u);
  ASSERT_TRUE(m.assets);
  EXPECT_TRUE(m.assets->lookup("/index.html").has_value());
}

TEST(Contexto, IconeDoSistemaOuAusente) {
  // A width of 0 asks for the default, 32, while the height is taken as given; each dimension is
  // settled separately.
  auto com_48 = gerar_contexto(tabela_recursos(), {.largura_icone = 0, .altura_icone = 48});
  ASSERT_TRUE(com_48.has_value());
  ASSERT_TRUE((*com_48)->default_window_icon.has_value());
  EXPECT_EQ((*com_48)->default_window_icon->width, 32u);
  EXPECT_EQ((*com_48)->default_window_icon->height, 48u);

  // Without an icon the build goes on; everything else is as before.
  std::vector<std::string> avisos;
  // The callback writes into avisos by reference, so the vector has to outlive the call that uses
  // these options.
  OpcoesContexto opcoes{.grupo_icones = {},
                        .avisar = [&](const std::string& a) { avisos.push_back(a); }};
  auto sem = gerar_contexto(tabela_recursos(), opcoes);
  ASSERT_TRUE(sem.has_value());
  // The whole vector is compared, so a second warning would fail as well as a missing one.
  EXPECT_EQ(avisos, std::vector<std::string>{
                        "failed to load the default window icon from the application icon "
                        "resource: the icon group 32512 holds no image"});
  EXPECT_FALSE((*sem)->default_window_icon.has_value());
  EXPECT_EQ((*sem)->authority->grants.allowed.size(), 92u);
  EXPECT_EQ((*sem)->settings.identifier, "ao.pratovia.desktop");
}

}  // namespace
}  // namespace pratovia::manifesto

namespace pratovia::manifesto {
namespace {

TEST(Contexto, VersaoQueNaoAnalisaFalhaOPacote) {
  ManifestSettings s = criar_definicoes();
  // Read as numbers this would equal 0.5.0, but semantic versioning forbids leading zeros, so it
  // must be refused and the message must quote the text.
  s.version = "0.05.0";
  auto pacote = criar_pacote(s);
  ASSERT_FALSE(pacote.has_value());
  EXPECT_NE(pacote.error().mensagem.find("0.05.0"), std::string::npos);
  // An absent version is an error too, not a reason to fall back to a default.
  s.version.reset();
  EXPECT_FALSE(criar_pacote(s).has_value());
}

}  // namespace
}  // namespace pratovia::manifesto
