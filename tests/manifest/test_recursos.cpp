// The embedded start page: its table, its lookup and how the shell serves it.

#include "manifest/recursos.hpp"

#include "manifest/pagina_inicial_br.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace pratovia::manifesto {
namespace {

std::string texto(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

TEST(Recursos, TabelaTemSoAPaginaInicialComprimida) {
  AssetTable t = tabela_recursos();
  auto entradas = t.list_entries();
  ASSERT_EQ(entradas.size(), 1u);
  EXPECT_EQ(entradas[0].key, "/index.html");
  auto pagina = t.lookup("/index.html");
  ASSERT_TRUE(pagina.has_value());
  // Stored compressed in the program image, referred to rather than copied.
  EXPECT_EQ(entradas[0].stored.data(), gerado::pagina_inicial_br);
  EXPECT_EQ(entradas[0].stored.size(), gerado::pagina_inicial_br_tamanho);
  EXPECT_LT(entradas[0].stored.size(), pagina->size() / 2);
  EXPECT_EQ(pagina->size(), gerado::pagina_inicial_tamanho);
  // The stream header asks for a 22-bit window, and its first meta-block is the last one
  // and not empty: the page is one final meta-block.
  EXPECT_EQ(entradas[0].stored[0] & 0x0f, 0x0b);
  EXPECT_EQ(entradas[0].stored[0] & 0x30, 0x10);
  // The decoded page is the source file byte for byte.
  std::ifstream fonte(std::string(TEST_SOURCE_DIR) + "/../../web/index.html", std::ios::binary);
  ASSERT_TRUE(fonte);
  std::string esperado((std::istreambuf_iterator<char>(fonte)), std::istreambuf_iterator<char>());
  EXPECT_EQ(texto(*pagina), esperado);
  EXPECT_TRUE(t.hashes_for_page("/index.html").empty());
  EXPECT_TRUE(t.hashes_for_page("/outra").empty());
}

TEST(Recursos, ChavesComparamByteABytes) {
  AssetTable t = tabela_recursos();
  for (const char* chave : {"index.html", "/", "", "/INDEX.HTML", "/Index.html", "/index.html/",
                            "/index.htm", "//index.html"}) {
    SCOPED_TRACE(chave);
    EXPECT_FALSE(t.lookup(chave).has_value());
  }
  EXPECT_FALSE(t.lookup(std::string_view("/index.html\0", 12)).has_value());
}

TEST(Recursos, PaginaInicialTemOsTextosESemScript) {
  auto pagina = tabela_recursos().lookup("/index.html");
  ASSERT_TRUE(pagina.has_value());
  std::string html = texto(*pagina);
  EXPECT_TRUE(html.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(html.ends_with("</html>\n"));
  for (const char* esperado :
       {"<html lang=\"pt-AO\">", "<meta charset=\"utf-8\">",
        "content=\"width=device-width, initial-scale=1\"",
        "<title>Pratovia \u00b7 a iniciar</title>",
        "<div class=\"grelha\" aria-hidden=\"true\"></div>",
        "<div class=\"logo\" aria-hidden=\"true\"><i></i></div>",
        "<h1>A preparar o seu Pratovia</h1>",
        "<p>A abrir o armazenamento local e a ligar a impress\u00e3o directa. Mesmo sem "
        "internet, o que fizer fica guardado neste computador.</p>",
        "<div class=\"barra\" aria-hidden=\"true\"><span></span></div>",
        "<small id=\"estado\">A iniciar</small>", "text-transform: uppercase",
        "@keyframes respirar", "@keyframes correr", "#001242"}) {
    EXPECT_NE(html.find(esperado), std::string::npos) << esperado;
  }
  // A static page: no script, no other file, no form, no link.
  for (const char* proibido : {"<script", "javascript:", "<link", "<img", "<form", "<a ", "<iframe",
                               "url(", "@import", "src=", "href="}) {
    EXPECT_EQ(html.find(proibido), std::string::npos) << proibido;
  }
  EXPECT_EQ(html.find('\r'), std::string::npos);  // LF line ends
}

TEST(Recursos, FluxoDanificadoNaoDescodifica) {
  auto stored = tabela_recursos().list_entries()[0].stored;
  std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
  ASSERT_TRUE(descomprimir_brotli(bytes).has_value());

  std::vector<std::uint8_t> truncado(bytes.begin(), bytes.begin() + bytes.size() / 2);
  EXPECT_FALSE(descomprimir_brotli(truncado).has_value());

  std::vector<std::uint8_t> com_lixo = bytes;
  com_lixo.push_back(0x00);
  EXPECT_FALSE(descomprimir_brotli(com_lixo).has_value());

  std::vector<std::uint8_t> lixo(64, 0xff);
  EXPECT_FALSE(descomprimir_brotli(lixo).has_value());

  // A damaged entry in a table answers like a missing one.
  AssetEntry entrada{"/index.html", truncado};
  AssetTable danificada{.entries = std::span(&entrada, 1), .shared_hashes = {}, .page_hashes = {}};
  EXPECT_FALSE(danificada.lookup("/index.html").has_value());
  EXPECT_FALSE(servir_pagina(danificada, "/").has_value());
}

TEST(Recursos, CaminhosDoPedidoCaemNaPaginaInicial) {
  // A second page shows which attempt answered.
  static const std::uint8_t vazio_br[] = {0x06};  // Brotli stream of the empty text
  AssetEntry entradas[] = {tabela_recursos().list_entries()[0],
                           {"/painel/index.html", vazio_br},
                           {"/sobre.html", vazio_br},
                           {"/a b.html", vazio_br}};
  AssetTable t{.entries = entradas, .shared_hashes = {}, .page_hashes = {}};
  ASSERT_TRUE(t.lookup("/sobre.html").has_value());

  struct Caso {
    const char* caminho;
    const char* chave;
  };
  for (auto [caminho, chave] :
       {Caso{"/", "/index.html"}, Caso{"", "/index.html"}, Caso{"/index.html", "/index.html"},
        Caso{"index.html", "/index.html"}, Caso{"/index", "/index.html"},
        Caso{"/sobre", "/sobre.html"}, Caso{"/sobre/", "/sobre.html"},
        Caso{"/sobre.html", "/sobre.html"}, Caso{"/painel", "/painel/index.html"},
        Caso{"/painel/", "/painel/index.html"}, Caso{"/a%20b", "/a b.html"},
        Caso{"/%73obre", "/sobre.html"}, Caso{"/100%", "/index.html"},
        Caso{"/nao/existe", "/index.html"}, Caso{"/../../etc/passwd", "/index.html"},
        Caso{"/SOBRE", "/index.html"}}) {
    SCOPED_TRACE(caminho);
    auto servida = servir_pagina(t, caminho);
    ASSERT_TRUE(servida.has_value());
    EXPECT_EQ(servida->chave, chave);
    EXPECT_EQ(servida->conteudo, *t.lookup(chave));
  }
  EXPECT_EQ(tipo_conteudo("/index.html"), "text/html; charset=utf-8");

  // Without the start page the fallbacks run out.
  AssetTable sem_inicial{
      .entries = std::span(entradas + 1, 3), .shared_hashes = {}, .page_hashes = {}};
  EXPECT_FALSE(servir_pagina(sem_inicial, "/nao/existe").has_value());
}

}  // namespace
}  // namespace pratovia::manifesto
