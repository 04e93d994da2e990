// The icon of the window "principal" in the real GTK window: as GTK holds it for the window and
// as the program's default, and as the X server holds it for task switchers (_NET_WM_ICON), it
// is the manifest's picture, pixel for pixel, at each size the program has.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <map>
#include <vector>

#include "desktop/janela.hpp"
#include "manifest/contexto.hpp"
#include "manifest/icone.hpp"
#include "platform/janela_gtk.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop {
namespace {

using namespace std::chrono_literals;
// Side -> the pixels, red, green, blue, alpha.
using Imagens = std::map<std::uint32_t, std::vector<std::uint8_t>>;

Imagens de_pixbufs(GList* lista) {
  Imagens r;
  for (GList* l = lista; l; l = l->next) {
    auto* p = GDK_PIXBUF(l->data);
    EXPECT_EQ(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(p), 4);
    const int lado = gdk_pixbuf_get_width(p), passo = gdk_pixbuf_get_rowstride(p);
    const guchar* dados = gdk_pixbuf_read_pixels(p);
    std::vector<std::uint8_t>& px = r[static_cast<std::uint32_t>(lado)];
    for (int y = 0; y < lado; ++y)
      px.insert(px.end(), dados + y * passo, dados + y * passo + lado * 4);
  }
  return r;
}

// _NET_WM_ICON: for each image its width, its height, then its pixels as ARGB, one per item.
Imagens de_propriedade_x(const std::vector<unsigned long>& itens) {
  Imagens r;
  std::size_t i = 0;
  while (i + 2 <= itens.size()) {
    const auto w = static_cast<std::uint32_t>(itens[i]),
               h = static_cast<std::uint32_t>(itens[i + 1]);
    i += 2;
    EXPECT_EQ(w, h);
    if (i + std::size_t{w} * h > itens.size()) {
      ADD_FAILURE() << "the property ends inside the " << w << " image";
      break;
    }
    std::vector<std::uint8_t>& px = r[w];
    for (std::size_t k = 0; k < std::size_t{w} * h; ++k, ++i) {
      const auto argb = static_cast<std::uint32_t>(itens[i]);
      px.insert(px.end(),
                {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                 static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
    }
  }
  return r;
}

// Bytes asked of the X server: more than the seven images take (about 360 KiB as 32-bit items).
constexpr gulong MAXIMO_PROPRIEDADE = 4 << 20;

std::vector<unsigned long> propriedade_icone(GdkWindow* janela) {
  GdkAtom tipo = nullptr;
  gint formato = 0, tamanho = 0;
  guchar* dados = nullptr;
  std::vector<unsigned long> itens;
  const bool lida = gdk_property_get(janela, gdk_atom_intern_static_string("_NET_WM_ICON"),
                                     gdk_atom_intern_static_string("CARDINAL"), 0,
                                     MAXIMO_PROPRIEDADE, FALSE, &tipo, &formato, &tamanho, &dados);
  if (lida && formato == 32) {
    // Items of 32 bits come as longs.
    const auto* v = reinterpret_cast<const unsigned long*>(dados);
    itens.assign(v, v + static_cast<std::size_t>(tamanho) / sizeof(unsigned long));
  }
  g_free(dados);
  return itens;
}

GtkWindow* janela_com_nome(const char* nome) {
  GList* todas = gtk_window_list_toplevels();
  GtkWindow* achada = nullptr;
  for (GList* l = todas; l; l = l->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), nome) == 0)
      achada = GTK_WINDOW(l->data);
  g_list_free(todas);
  return achada;
}

bool girar_ate(std::chrono::milliseconds prazo, const std::function<bool()>& condicao) {
  const auto fim = std::chrono::steady_clock::now() + prazo;
  while (!condicao() && std::chrono::steady_clock::now() < fim)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  return condicao();
}

TEST(IconeJanela, ThePrincipalWindowShowsTheManifestsIconAtEachSize) {
  ASSERT_TRUE(plataforma::iniciar_gtk());
  teste::Ambiente amb;
  auto contexto = manifesto::gerar_contexto();
  ASSERT_TRUE(contexto);
  ASSERT_TRUE((*contexto)->default_window_icon);
  auto servicos = amb.servicos();
  servicos.contexto = *contexto;
  plataforma::OpcoesWeb web;
  web.esquema = "pratovia";
  web.servir = [](std::string_view) { return std::nullopt; };
  web.pasta_dados = amb.pasta.caminho() / "perfil";
  web.pasta_cache = amb.pasta.caminho() / "perfil" / "Cache";
  servicos.janelas = std::make_shared<plataforma::FabricaJanelasGtk>(std::move(web));
  Aplicacao app(servicos);
  auto janela = criar_janela_principal(app, false);
  ASSERT_TRUE(janela);

  // The manifest's: its default window icon (32 × 32) and the icon group's other images.
  Imagens esperadas;
  const auto& padrao = *(*contexto)->default_window_icon;
  esperadas[padrao.width] = padrao.rgba;
  for (std::uint32_t lado : manifesto::TAMANHOS_ICONE)
    if (lado != padrao.width) esperadas[lado] = manifesto::desenhar_icone(lado).rgba;
  ASSERT_EQ(esperadas.size(), 7u);

  GtkWindow* w = janela_com_nome("principal");
  ASSERT_NE(w, nullptr);
  GList* proprios = gtk_window_get_icon_list(w);
  EXPECT_TRUE(de_pixbufs(proprios) == esperadas) << "the window's own icon list differs";
  g_list_free(proprios);
  GList* padroes = gtk_window_get_default_icon_list();
  EXPECT_TRUE(de_pixbufs(padroes) == esperadas) << "the default icon list differs";
  g_list_free(padroes);

  // What the X server holds for the window, once it is on the screen.
  std::vector<unsigned long> itens;
  ASSERT_TRUE(girar_ate(30s, [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
    itens = propriedade_icone(gdk);
    return !itens.empty();
  }));
  const Imagens no_servidor = de_propriedade_x(itens);
  std::vector<std::uint32_t> lados;
  for (const auto& [lado, px] : no_servidor) {
    lados.push_back(lado);
    EXPECT_TRUE(px == esperadas[lado]) << "the X server's " << lado << " image differs";
  }
  EXPECT_EQ(lados, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
  (*janela)->destruir();
}

}  // namespace
}  // namespace pratovia::desktop
