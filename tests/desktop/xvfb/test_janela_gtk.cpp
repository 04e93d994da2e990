// The WebKitGTK window in this process: pages of the program's own scheme load and draw, a
// close request the handler prevents only hides the window, and navigation reports the page.

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/janela_gtk.hpp"
#include "platform/laco_gtk.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::plataforma {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view texto) {
  return {texto.begin(), texto.end()};
}

// Runs the default main context until `condicao` holds or `prazo` passes.
bool girar_ate(std::chrono::milliseconds prazo, const std::function<bool()>& condicao) {
  // The condition is tested before the clock, so one that already holds returns at once, and again
  // at the end, to catch a change made by the last iteration.
  const auto fim = std::chrono::steady_clock::now() + prazo;
  // Iterations don't block; when nothing was dispatched the loop sleeps 5 ms, so the deadline is
  // noticed even if no event ever comes.
  while (!condicao() && std::chrono::steady_clock::now() < fim)
    g_main_context_iteration(nullptr, FALSE) || (g_usleep(5000), true);
  return condicao();
}

// Two logs carry the evidence: pedidos_ has the paths the web view asked of the scheme,
// carregadas_ the addresses the window reported as loaded. Both grow only while a test runs the
// main loop, so tests wait with girar_ate before reading them.
class JanelaGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(iniciar_gtk()); }

  void SetUp() override {
    OpcoesWeb web;
    web.esquema = "pratovia";
    web.servir = [this](std::string_view caminho) -> std::optional<RespostaEsquema> {
      pedidos_.emplace_back(caminho);
      if (caminho == "/index.html")
        return RespostaEsquema{
            // The capture test compares its middle pixel with this background; the text sits in
            // the top left corner, clear of it.
            bytes("<html><body style='margin:0;background:#d01010'>inicio</body></html>"),
            "text/html; charset=utf-8"};
      if (caminho == "/segunda.html")
        return RespostaEsquema{bytes("<html><body style='background:#10d010'></body></html>"),
                               "text/html"};
      return std::nullopt;
    };
    web.pasta_dados = pasta_.caminho() / "perfil";
    web.pasta_cache = pasta_.caminho() / "perfil" / "Cache";
    fabrica_ = std::make_unique<FabricaJanelasGtk>(std::move(web));
  }

  std::shared_ptr<Janela> criar(bool visivel) {
    DescricaoJanela d;
    d.rotulo = "principal";
    d.titulo = "Pratovia teste";
    d.url = "pratovia://localhost/index.html";
    d.largura = 640;
    d.altura = 480;
    d.largura_minima = 320;
    d.altura_minima = 240;
    d.visivel = visivel;
    auto janela = fabrica_->criar(d, [this](Janela& j, EventoJanela& e) {
      if (e.tipo == TipoEventoJanela::pagina_carregada) carregadas_.push_back(e.url);
      // impedir_ is read at each close request, so a test can lift the veto on a window that
      // already exists.
      if (e.tipo == TipoEventoJanela::pedido_fecho && impedir_) {
        e.impedir_fecho = true;
        (void)j.esconder();
      }
    });
    EXPECT_TRUE(janela);
    return *janela;
  }

  // Reaches the GTK window behind a Janela by its title, to act on it from outside. g_strcmp0
  // accepts the null title of an untitled window; the result is null when none matches.
  GtkWindow* janela_gtk(const char* titulo) {
    GList* todas = gtk_window_list_toplevels();
    GtkWindow* achada = nullptr;
    for (GList* l = todas; l; l = l->next)
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), titulo) == 0)
        achada = GTK_WINDOW(l->data);
    g_list_free(todas);
    return achada;
  }

  desktop::teste::PastaTemporaria pasta_;
  std::unique_ptr<FabricaJanelasGtk> fabrica_;
  std::vector<std::string> pedidos_;
  std::vector<std::string> carregadas_;
  bool impedir_ = true;
};

TEST_F(JanelaGtk, TheStartPageOfTheOwnSchemeLoadsAndDraws) {
  auto janela = criar(true);
  ASSERT_TRUE(girar_ate(30s, [&] { return !carregadas_.empty(); }));
  EXPECT_EQ(carregadas_[0], "pratovia://localhost/index.html");
  EXPECT_EQ(pedidos_[0], "/index.html");
  EXPECT_TRUE(janela->visivel());
  // The condition never holds, so this runs the loop for the full half second; its false result
  // means nothing.
  girar_ate(500ms, [] { return false; });  // let it paint

  const auto destino = pasta_.caminho() / "captura.png";
  std::optional<ResultadoJanela> feito;
  // The answer comes through the main loop: an empty feito means not answered yet, and only a
  // filled one tells success from failure.
  janela->capturar_png(destino, [&](ResultadoJanela r) { feito = r; });
  ASSERT_TRUE(girar_ate(20s, [&] { return feito.has_value(); }));
  ASSERT_TRUE(*feito) << feito->error();
  cairo_surface_t* s = cairo_image_surface_create_from_png(destino.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(s);
  std::uint32_t centro;
  const int x = cairo_image_surface_get_width(s) / 2, y = cairo_image_surface_get_height(s) / 2;
  // A row starts at y × stride, since rows may be padded beyond width × 4 bytes, and the pixel
  // lies x × 4 further on. It is copied out before the surface, which owns the data, is destroyed.
  std::memcpy(&centro,
              cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4, 4);
  cairo_surface_destroy(s);
  // The top byte is alpha or unused, depending on the surface format, so only the 24 colour bits
  // are compared.
  EXPECT_EQ(centro & 0xffffff, 0xd01010u);

  ASSERT_TRUE(janela->navegar("pratovia://localhost/segunda.html"));
  // The start page is already the first entry, hence two.
  ASSERT_TRUE(girar_ate(30s, [&] { return carregadas_.size() >= 2; }));
  EXPECT_EQ(carregadas_[1], "pratovia://localhost/segunda.html");
  EXPECT_EQ(janela->url_atual(), "pratovia://localhost/segunda.html");
  janela->destruir();
}

// Sent elsewhere while its first page is still loading, the window finishes that page first
// (WebKit can otherwise lose both loads), then makes only the last navigation asked for; the
// page it left at once is not reported.
TEST_F(JanelaGtk, NavigationsAskedForDuringTheFirstLoadWaitForItAndOnlyTheLastIsMade) {
  auto janela = criar(true);
  // Both calls succeed at once although neither load has begun; the second address replaces the
  // first.
  ASSERT_TRUE(janela->navegar("pratovia://localhost/terceira.html"));
  ASSERT_TRUE(janela->navegar("pratovia://localhost/segunda.html"));
  ASSERT_TRUE(girar_ate(30s, [&] { return !carregadas_.empty(); }));
  // Comparing the whole list also shows that the start page, though requested, was not reported.
  EXPECT_EQ(carregadas_, std::vector<std::string>{"pratovia://localhost/segunda.html"});
  EXPECT_EQ(janela->url_atual(), "pratovia://localhost/segunda.html");
  // Gives the place of a path's first request, so comparing two places compares their order, and
  // end() means it was never requested.
  const auto pos = [&](std::string_view c) { return std::ranges::find(pedidos_, c); };
  EXPECT_LT(pos("/index.html"), pos("/segunda.html"));
  EXPECT_EQ(pos("/terceira.html"), pedidos_.end());
  janela->destruir();
}

TEST_F(JanelaGtk, APreventedCloseOnlyHidesTheWindow) {
  auto janela = criar(true);
  GtkWindow* w = janela_gtk("Pratovia teste");
  ASSERT_NE(w, nullptr);
  // Asks for a close as the title bar's button would; the request is handled in the main loop,
  // hence the wait that follows.
  gtk_window_close(w);
  ASSERT_TRUE(girar_ate(5s, [&] { return !janela->visivel(); }));
  EXPECT_TRUE(janela->mostrar());
  EXPECT_TRUE(janela->visivel());
  EXPECT_TRUE(janela->desminimizar());
  EXPECT_TRUE(janela->focar());

  // Without the handler's veto the window closes; later operations report it.
  impedir_ = false;
  gtk_window_close(w);
  // visivel() is false for a hidden window as well; the failing mostrar below is what shows that
  // this one is gone.
  ASSERT_TRUE(girar_ate(5s, [&] { return !janela->visivel(); }));
  EXPECT_FALSE(janela->mostrar());
  EXPECT_FALSE(janela->navegar("pratovia://localhost/index.html"));
}

TEST_F(JanelaGtk, AHiddenWindowIsCreatedUnseen) {
  auto janela = criar(false);
  EXPECT_FALSE(janela->visivel());
  // The page has to load although the window has not been shown yet.
  ASSERT_TRUE(girar_ate(30s, [&] { return !carregadas_.empty(); }));
  EXPECT_TRUE(janela->mostrar());
  EXPECT_TRUE(janela->visivel());
  janela->destruir();
}

TEST(LacoGtk, TasksPostedFromOtherThreadsRunOnTheMainThreadInOrder) {
  ASSERT_TRUE(iniciar_gtk());
  LacoGtk laco;
  std::vector<int> ordem;
  std::thread::id onde;
  // Blocks until sair, whose argument it returns, so the locals captured by reference are still
  // alive when the tasks run.
  const int codigo = laco.correr([&] {
    std::thread([&] {
      // i is captured by value because the task may run after the loop has moved on.
      for (int i = 0; i < 5; ++i) laco.publicar([&, i] { ordem.push_back(i); });
      // Holds the worker thread until the task has run, so onde is set before the loop is told to
      // end.
      EXPECT_TRUE(executar_e_esperar(laco, [&] { onde = std::this_thread::get_id(); }));
      // Posted last: tasks run in order, so the five pushes are done before the loop stops.
      laco.publicar([&] { laco.sair(7); });
    }).detach();
  });
  EXPECT_EQ(codigo, 7);
  EXPECT_EQ(ordem, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(onde, std::this_thread::get_id());
  EXPECT_FALSE(laco.publicar([] {}));  // the loop has ended
}

}  // namespace
}  // namespace pratovia::plataforma
