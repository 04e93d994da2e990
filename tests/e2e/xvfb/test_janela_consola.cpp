// The program's window as the user sees it on the console page, with operations waiting in the
// queue: the picture is taken from the X server (the window's own pixels, as a screenshot
// tool would take them) and kept as a test artefact.

// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// clang-format on

#include <cstdio>
#include <set>

#include "tests/core/consola/navegador_teste.hpp"
#include "tests/e2e/xvfb/programa_e2e.hpp"
#include "tests/support/fake_cloud.hpp"

namespace pratovia::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace teste = desktop::teste;

// The X id of the top-level window with this name, from xwininfo.
std::optional<unsigned long> janela_x(const std::string& nome) {
  const std::string comando = "xwininfo -name '" + nome + "' 2>/dev/null";
  FILE* p = ::popen(comando.c_str(), "r");
  if (!p) return std::nullopt;
  std::string texto;
  char bloco[512];
  while (std::fgets(bloco, sizeof bloco, p)) texto += bloco;
  ::pclose(p);
  const auto i = texto.find("Window id: ");
  if (i == std::string::npos) return std::nullopt;
  return std::strtoul(texto.c_str() + i + 11, nullptr, 16);
}

struct Captura {
  int largura = 0, altura = 0;
  std::size_t cores = 0;
  double claros =
      0;  // share of near-white pixels: the console page's panels, not the navy start page
};

// Takes the window's pixels from the X server and writes them as PNG.
std::optional<Captura> fotografar_janela(unsigned long id, const fs::path& png) {
  GdkDisplay* ecra = gdk_display_get_default();
  if (!ecra) return std::nullopt;
  GdkWindow* janela = gdk_x11_window_foreign_new_for_display(ecra, id);
  if (!janela) return std::nullopt;
  Captura c{gdk_window_get_width(janela), gdk_window_get_height(janela)};
  GdkPixbuf* imagem = gdk_pixbuf_get_from_window(janela, 0, 0, c.largura, c.altura);
  g_object_unref(janela);
  if (!imagem) return std::nullopt;
  fs::create_directories(png.parent_path());
  const bool gravada = gdk_pixbuf_save(imagem, png.c_str(), "png", nullptr, nullptr);
  std::set<std::uint32_t> cores;
  std::size_t claros = 0, todos = 0;
  const int passo = gdk_pixbuf_get_rowstride(imagem), canais = gdk_pixbuf_get_n_channels(imagem);
  const guchar* dados = gdk_pixbuf_get_pixels(imagem);
  for (int y = 0; y < c.altura; y += 3)
    for (int x = 0; x < c.largura; x += 3) {
      const guchar* px = dados + y * passo + x * canais;
      cores.insert(static_cast<std::uint32_t>(px[0] << 16 | px[1] << 8 | px[2]));
      ++todos;
      if (px[0] > 225 && px[1] > 225 && px[2] > 225) ++claros;
    }
  c.cores = cores.size();
  c.claros = todos ? static_cast<double>(claros) / static_cast<double>(todos) : 0;
  g_object_unref(imagem);
  if (!gravada) return std::nullopt;
  return c;
}

TEST(JanelaConsola, TheWindowOnTheConsolePageWithAQueueIsKeptAsAnArtefact) {
  teste::adotar_orfaos();
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no X display";
  PastaTemporaria casa;
  testing::FakeCloud cloud;
  cloud.go_offline();  // the queue stays
  OpcoesPrograma opcoes;
  opcoes.cloud_url = cloud.url();
  // No dashboard package: the window falls back to the console page at once.
  opcoes.extra["PRATOVIA_APP"] = (casa.caminho() / "sem-painel").string();
  // The program's own capture of its window, taken once the page there lists the last
  // operation queued below, with the page's text beside it.
  opcoes.extra["PRATOVIA_CAPTURA_JANELA"] = (casa.caminho() / "janela.png").string();
  opcoes.extra["PRATOVIA_CAPTURA_TEXTO"] = "/api/stock/baixa";
  ProgramaE2E p(casa.caminho(), std::move(opcoes));
  ASSERT_TRUE(p.iniciar()) << p.diagnostico();

  const std::vector<std::pair<std::string, std::string>> operacoes = {
      {"/api/pedidos", "pedido"},   {"/api/faturas", "fatura"},    {"/api/mesas/7/abrir", "mesa"},
      {"/api/clientes", "cliente"}, {"/api/stock/baixa", "stock"},
  };
  for (const auto& [rota, entidade] : operacoes) {
    const auto r = p.enfileirar({{"tipo", "criar"},
                                 {"entidade", entidade},
                                 {"rota", rota},
                                 {"payload", {{"total", 1250}}}});
    ASSERT_TRUE(r && r->estado == 201);
  }
  ASSERT_TRUE(teste::esperar_ate(PRAZO_ARRANQUE, [&] {
    return teste::estado_janela_x("Pratovia") == "IsViewable";
  })) << p.diagnostico();
  const auto id = janela_x("Pratovia");
  ASSERT_TRUE(id);
  // The page polls the queue every five seconds; the program's capture waits until the window
  // has drawn the queue. What the window itself shows:
  ASSERT_TRUE(teste::esperar_ate(PRAZO_ARRANQUE, [&] {
    return p.saida().find("captura da janela guardada") != std::string::npos;
  })) << p.diagnostico();
  EXPECT_EQ(p.saida().find("não mostrou o texto esperado"), std::string::npos) << p.saida();
  const std::string na_janela = teste::ler_ficheiro(casa.caminho() / "janela.txt");
  for (const auto& [rota, entidade] : operacoes)
    EXPECT_NE(na_janela.find(rota), std::string::npos) << rota << " not in the window:\n"
                                                       << na_janela;

  const fs::path artefacto = fs::path(TEST_BINARY_DIR) / "artefactos" / "janela-consola.png";
  const auto captura = fotografar_janela(*id, artefacto);
  ASSERT_TRUE(captura) << "the window could not be read from the X server";
  EXPECT_GE(captura->largura, 1024);
  EXPECT_GE(captura->altura, 680);
  EXPECT_GT(captura->cores, 50u) << "the window is blank";
  EXPECT_GT(captura->claros, 0.4) << "the window is not on the console page";
  std::printf("[ artefact ] %s (%dx%d)\n", artefacto.c_str(), captura->largura, captura->altura);

  // The console route of the same running program in a browser engine of the test's own: the
  // page lists the waiting operations.
  testing::NavegadorTeste navegador(1280, 820);
  const std::string consola = "http://127.0.0.1:" + std::to_string(p.porta()) + "/";
  ASSERT_TRUE(navegador.carregar(consola, 20s));
  EXPECT_TRUE(
      navegador.esperar("document.body.innerText.includes('/api/mesas/7/abrir') && "
                        "document.body.innerText.includes('/api/stock/baixa')",
                        15s))
      << navegador.avaliar("document.body.innerText").value_or("?");
  const fs::path pagina = fs::path(TEST_BINARY_DIR) / "artefactos" / "consola-programa.png";
  EXPECT_TRUE(navegador.fotografar(pagina));
  std::printf("[ artefact ] %s\n", pagina.c_str());
  EXPECT_TRUE(p.terminar()) << p.diagnostico();
  EXPECT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{});
  teste::restantes_apos(5s);
}

}  // namespace
}  // namespace pratovia::e2e
