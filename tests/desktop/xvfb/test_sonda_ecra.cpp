// The probe of the session's display under the test's X server: Xvfb has no GPU, so its EGL
// gives Mesa's rasteriser; Wayland is asked first when both are set, as GDK does; a display that
// cannot be reached is a failure that says so.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "desktop/renderizacao.hpp"
#include "platform/sonda_gpu.hpp"

namespace pratovia::desktop {
namespace {

plataforma::LerVariavel variaveis(std::map<std::string, std::string> valores) {
  return [valores](std::string_view nome) -> std::optional<std::string> {
    auto it = valores.find(std::string(nome));
    if (it == valores.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SondaEcra, XvfbGivesTheSoftwareRasteriserAndWaylandIsAskedFirst) {
  const char* x11 = std::getenv("DISPLAY");
  ASSERT_NE(x11, nullptr);
  const auto ecra = plataforma::sondar_ecra(variaveis({{"DISPLAY", x11}}));
  ASSERT_TRUE(ecra);
  EXPECT_EQ(ecra->ecra, "X11");
  ASSERT_TRUE(ecra->renderizador) << ecra->renderizador.error();
  EXPECT_TRUE(renderizador_em_software(*ecra->renderizador)) << *ecra->renderizador;

  const auto wayland = plataforma::sondar_ecra(
      variaveis({{"DISPLAY", x11}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-0"}}));
  ASSERT_TRUE(wayland);
  EXPECT_EQ(wayland->ecra, "Wayland");
  EXPECT_EQ(wayland->renderizador,
            plataforma::Renderizador(std::unexpected(
                "sem ligação ao ecrã /nonexistent/wayland-0: No such file or directory")));

  EXPECT_EQ(plataforma::sondar_ecra(variaveis({})), std::nullopt);
}

}  // namespace
}  // namespace pratovia::desktop
