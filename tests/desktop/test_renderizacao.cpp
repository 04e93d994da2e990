// How the window's web view draws: the choice from the machine's render nodes, Mesa's own
// software switches and PRATOVIA_RENDERIZACAO; and the render nodes as the system lists them.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "desktop/renderizacao.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using plataforma::NoRenderizacao;
using Variaveis = std::vector<std::pair<std::string, std::string>>;

ConsultaAmbiente ambiente(std::map<std::string, std::string> valores) {
  return [valores](std::string_view nome) -> std::optional<std::string> {
    auto it = valores.find(std::string(nome));
    if (it == valores.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Renderizacao, SoftwareWithoutAGpuWebKitsOwnWithOneAndTheSettingOverridesBoth) {
  const std::vector<NoRenderizacao> gpu = {{"/dev/dri/renderD128", "i915"}};
  const std::vector<NoRenderizacao> so_vgem = {{"/dev/dri/renderD128", "vgem"}};
  const std::vector<NoRenderizacao> vgem_e_gpu = {{"/dev/dri/renderD128", "vgem"},
                                                  {"/dev/dri/renderD129", "amdgpu"}};
  const Variaveis sem_composicao = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  struct Caso {
    std::string nome;
    std::map<std::string, std::string> valores;
    std::vector<NoRenderizacao> nos;
    ModoRenderizacao modo;
  };
  const std::vector<Caso> casos = {
      {"no render node", {}, {}, ModoRenderizacao::software},
      {"a GPU", {}, gpu, ModoRenderizacao::gpu},
      {"a driver not known", {}, {{"/dev/dri/renderD128", ""}}, ModoRenderizacao::gpu},
      {"vgem only", {}, so_vgem, ModoRenderizacao::software},
      {"vgem and a GPU", {}, vgem_e_gpu, ModoRenderizacao::gpu},
      {"Mesa forced to software",
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
       gpu,
       ModoRenderizacao::software},
      {"Mesa's switch off", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, gpu, ModoRenderizacao::gpu},
      {"llvmpipe asked for", {{"GALLIUM_DRIVER", "llvmpipe"}}, gpu, ModoRenderizacao::software},
      {"setting gpu without a GPU", {{"PRATOVIA_RENDERIZACAO", "gpu"}}, {}, ModoRenderizacao::gpu},
      {"setting gpu over Mesa's switch",
       {{"PRATOVIA_RENDERIZACAO", "gpu"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}},
       gpu,
       ModoRenderizacao::gpu},
      {"setting software with a GPU",
       {{"PRATOVIA_RENDERIZACAO", "software"}},
       gpu,
       ModoRenderizacao::software},
      {"setting not known: detection",
       {{"PRATOVIA_RENDERIZACAO", "GPU"}},
       {},
       ModoRenderizacao::software},
  };
  for (const auto& c : casos) {
    const auto escolha = escolher_renderizacao(ambiente(c.valores), c.nos);
    EXPECT_EQ(escolha.modo, c.modo) << c.nome;
    EXPECT_EQ(escolha.variaveis,
              c.modo == ModoRenderizacao::software ? sem_composicao : Variaveis{})
        << c.nome;
    EXPECT_FALSE(escolha.razao.empty()) << c.nome;
  }
}

TEST(Renderizacao, RenderNodesAreListedWithTheirDrivers) {
  teste::PastaTemporaria pasta;
  const fs::path dri = pasta.caminho() / "dri", drm = pasta.caminho() / "drm";
  fs::create_directories(dri);
  for (const char* nome : {"card0", "renderD129", "renderD128"}) std::ofstream(dri / nome);
  fs::create_directories(drm / "renderD128" / "device");
  fs::create_directories(pasta.caminho() / "drivers" / "virtio_gpu");
  fs::create_symlink(pasta.caminho() / "drivers" / "virtio_gpu",
                     drm / "renderD128" / "device" / "driver");
  const auto nos = plataforma::nos_renderizacao(dri, drm);
  ASSERT_EQ(nos.size(), 2u);
  EXPECT_EQ(nos[0].caminho, dri / "renderD128");
  EXPECT_EQ(nos[0].driver, "virtio_gpu");
  EXPECT_EQ(nos[1].caminho, dri / "renderD129");
  EXPECT_EQ(nos[1].driver, "");
  EXPECT_TRUE(plataforma::nos_renderizacao(pasta.caminho() / "nenhuma", drm).empty());
}

}  // namespace
}  // namespace pratovia::desktop
