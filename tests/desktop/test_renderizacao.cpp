// How the window's web view draws: the choice from what the machine's render nodes and display
// give to draw with, Mesa's own software switches and PRATOVIA_RENDERIZACAO; the probes that
// ask them, in children of their own; and the render nodes as the system lists them.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>

#include "desktop/renderizacao.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using plataforma::NoRenderizacao;
using plataforma::Renderizador;
using Variaveis = std::vector<std::pair<std::string, std::string>>;

// The map is captured by value, so the returned lookup stays valid after the caller's map is gone.
// A name not in the map gives nullopt, which is not the same answer as a variable set to an empty
// string.
ConsultaAmbiente ambiente(std::map<std::string, std::string> valores) {
  return [valores](std::string_view nome) -> std::optional<std::string> {
    auto it = valores.find(std::string(nome));
    if (it == valores.end()) return std::nullopt;
    return it->second;
  };
}

// What a machine offers, as the probes would find it: each node's answer by its path, and the
// display's. Counts what was asked.
struct Maquina {
  // A path with no entry here answers with the error "sem resposta", so a case need only list the
  // nodes it expects to be asked.
  std::map<std::string, Renderizador> nos;
  // Empty means there is no display to ask, which is different from a display whose probe fails:
  // the first leaves a GPU choice standing, the second turns it to software.
  std::optional<plataforma::SondaEcra> ecra;
};

// Both probes hold references to the machine and the list, so these must outlive the returned
// value.
SondasDesenho sondas(const Maquina& maquina, std::vector<std::string>& perguntas) {
  return {
      .no =
          [&maquina, &perguntas](const NoRenderizacao& no) {
            // Noted before the lookup, so a node without a scripted answer still shows up in the
            // list.
            perguntas.push_back(no.caminho.string());
            auto it = maquina.nos.find(no.caminho.string());
            // The explicit Renderizador gives both arms of the conditional the same type.
            return it == maquina.nos.end() ? Renderizador(std::unexpected("sem resposta"))
                                           : it->second;
          },
      .ecra =
          [&maquina, &perguntas] {
            // The display goes into the same list as the nodes, so one comparison checks the order
            // across both kinds of probe.
            perguntas.push_back("ecrã");
            return maquina.ecra;
          },
  };
}

// Each row scripts an environment, a node list and a machine, then checks four results: the mode,
// the variables to set, the reason and the exact probes made.
TEST(Renderizacao, TheGpuPathOnlyWhereANodeAndTheDisplayGiveAHardwareRenderer) {
  const std::string intel = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
  // This name contains "LLVM 15.0.6", just as the llvmpipe one below does, yet its cases expect
  // the GPU path. Telling software renderers by "LLVM" alone would fail them.
  const std::string amd = "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)";
  const std::string llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
  const std::string r128 = "/dev/dri/renderD128", r129 = "/dev/dri/renderD129";
  const std::vector<NoRenderizacao> gpu = {{r128, "i915"}};
  const std::vector<NoRenderizacao> virtio = {{r128, "virtio_gpu"}};
  const std::vector<NoRenderizacao> so_vgem = {{r128, "vgem"}};
  const std::vector<NoRenderizacao> vgem_e_gpu = {{r128, "vgem"}, {r129, "amdgpu"}};
  const std::vector<NoRenderizacao> dois = {{r128, "i915"}, {r129, "amdgpu"}};
  const Maquina intel_sem_ecra = {{{r128, intel}}, std::nullopt};
  const Maquina sem_acesso = {{{r128, std::unexpected("sem acesso: Permission denied")}}, {}};
  // The one variable expected whenever the mode is software, whether detection, Mesa's switches or
  // the setting led there. In GPU mode the list must be empty.
  const Variaveis sem_composicao = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  struct Caso {
    std::string nome;
    std::map<std::string, std::string> valores;
    std::vector<NoRenderizacao> nos;
    Maquina maquina;
    ModoRenderizacao modo;
    std::string razao;                   // the reason, or its start when it ends in "…"
    std::vector<std::string> perguntas;  // what was probed, in order
  };
  // The rows fix an order of precedence: a known PRATOVIA_RENDERIZACAO value, then Mesa's
  // switches, then the nodes in list order up to the first hardware renderer, then the display.
  // With renderD128 refused and renderD129 answering as AMD, the probes are r128, r129, "ecrã",
  // and the reason names only the accepted node and the display. When no node is usable, the
  // reason joins every refusal with "; " instead.
  const std::vector<Caso> casos = {
      {"no render node",
       {},
       {},
       {},
       ModoRenderizacao::software,
       "sem GPU: nenhum nó de renderização em /dev/dri",
       {}},
      {"a GPU, no display to ask",
       {},
       gpu,
       intel_sem_ecra,
       ModoRenderizacao::gpu,
       r128 + " (i915): " + intel,
       {r128, "ecrã"}},
      {"a driver not known",
       {},
       {{r128, ""}},
       intel_sem_ecra,
       ModoRenderizacao::gpu,
       r128 + ": " + intel,
       {r128, "ecrã"}},
      {"vgem only: not asked", {}, so_vgem, {}, ModoRenderizacao::software, "sem GPU: …", {}},
      {"vgem and a GPU",
       {},
       vgem_e_gpu,
       {{{r129, amd}}, std::nullopt},
       ModoRenderizacao::gpu,
       r129 + " (amdgpu): " + amd,
       {r129, "ecrã"}},
      {"the node may not be opened",
       {},
       gpu,
       sem_acesso,
       ModoRenderizacao::software,
       r128 + " (i915): sem acesso: Permission denied",
       {r128}},
      {"the node opens, EGL fails",
       {},
       gpu,
       {{{r128, std::unexpected("eglInitialize falhou (erro EGL 0x3001)")}}, {}},
       ModoRenderizacao::software,
       r128 + " (i915): eglInitialize falhou (erro EGL 0x3001)",
       {r128}},
      {"a virtual GPU without 3D: llvmpipe",
       {},
       virtio,
       {{{r128, llvmpipe}}, {}},
       ModoRenderizacao::software,
       r128 + " (virtio_gpu): " + llvmpipe,
       {r128}},
      {"softpipe",
       {},
       virtio,
       {{{r128, "softpipe"}}, {}},
       ModoRenderizacao::software,
       r128 + " (virtio_gpu): softpipe",
       {r128}},
      {"swrast, in capitals",
       {},
       gpu,
       {{{r128, "Mesa SWRAST"}}, {}},
       ModoRenderizacao::software,
       r128 + " (i915): Mesa SWRAST",
       {r128}},
      {"a hung probe",
       {},
       gpu,
       {{{r128, std::unexpected("a sonda não respondeu em 10 s")}}, {}},
       ModoRenderizacao::software,
       r128 + " (i915): a sonda não respondeu em 10 s",
       {r128}},
      {"a GPU, the display on llvmpipe (an X server without DRI3)",
       {},
       gpu,
       {{{r128, intel}}, plataforma::SondaEcra{"X11", llvmpipe}},
       ModoRenderizacao::software,
       "ecrã X11: " + llvmpipe,
       {r128, "ecrã"}},
      {"a GPU, the display's EGL fails",
       {},
       gpu,
       {{{r128, intel}},
        plataforma::SondaEcra{"Wayland",
                              std::unexpected("eglInitialize falhou (erro EGL 0x3001)")}},
       ModoRenderizacao::software,
       "ecrã Wayland: eglInitialize falhou (erro EGL 0x3001)",
       {r128, "ecrã"}},
      {"a GPU, the display on it",
       {},
       gpu,
       {{{r128, intel}}, plataforma::SondaEcra{"Wayland", intel}},
       ModoRenderizacao::gpu,
       r128 + " (i915): " + intel + "; ecrã Wayland: " + intel,
       {r128, "ecrã"}},
      {"the first node unusable, the second a GPU",
       {},
       dois,
       {{{r128, std::unexpected("sem acesso: Permission denied")}, {r129, amd}},
        plataforma::SondaEcra{"X11", amd}},
       ModoRenderizacao::gpu,
       r129 + " (amdgpu): " + amd + "; ecrã X11: " + amd,
       {r128, r129, "ecrã"}},
      {"the first node a GPU: the second not asked",
       {},
       dois,
       {{{r128, intel}}, std::nullopt},
       ModoRenderizacao::gpu,
       r128 + " (i915): " + intel,
       {r128, "ecrã"}},
      {"no node usable: each named, the display not asked",
       {},
       dois,
       {{{r128, std::unexpected("sem acesso: Permission denied")}, {r129, llvmpipe}},
        plataforma::SondaEcra{"X11", amd}},
       ModoRenderizacao::software,
       r128 + " (i915): sem acesso: Permission denied; " + r129 + " (amdgpu): " + llvmpipe,
       {r128, r129}},
      {"Mesa forced to software",
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
       gpu,
       intel_sem_ecra,
       ModoRenderizacao::software,
       "LIBGL_ALWAYS_SOFTWARE",
       {}},
      {"Mesa's switch off",
       {{"LIBGL_ALWAYS_SOFTWARE", "0"}},
       gpu,
       intel_sem_ecra,
       ModoRenderizacao::gpu,
       r128 + " (i915): " + intel,
       {r128, "ecrã"}},
      {"llvmpipe asked for",
       {{"GALLIUM_DRIVER", "llvmpipe"}},
       gpu,
       intel_sem_ecra,
       ModoRenderizacao::software,
       "GALLIUM_DRIVER=llvmpipe",
       {}},
      {"setting gpu without a GPU",
       {{"PRATOVIA_RENDERIZACAO", "gpu"}},
       {},
       {},
       ModoRenderizacao::gpu,
       "PRATOVIA_RENDERIZACAO=gpu",
       {}},
      {"setting gpu over an unusable node",
       {{"PRATOVIA_RENDERIZACAO", "gpu"}},
       gpu,
       sem_acesso,
       ModoRenderizacao::gpu,
       "PRATOVIA_RENDERIZACAO=gpu",
       {}},
      {"setting gpu over Mesa's switch",
       {{"PRATOVIA_RENDERIZACAO", "gpu"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}},
       gpu,
       intel_sem_ecra,
       ModoRenderizacao::gpu,
       "PRATOVIA_RENDERIZACAO=gpu",
       {}},
      {"setting software with a GPU",
       {{"PRATOVIA_RENDERIZACAO", "software"}},
       gpu,
       intel_sem_ecra,
       ModoRenderizacao::software,
       "PRATOVIA_RENDERIZACAO=software",
       {}},
      {"setting not known: detection",
       {{"PRATOVIA_RENDERIZACAO", "GPU"}},
       {},
       {},
       ModoRenderizacao::software,
       "sem GPU: …",
       {}},
  };
  for (const auto& c : casos) {
    // Fresh for each case, otherwise the probes of earlier rows would add up and break the
    // comparison at the end of the loop.
    std::vector<std::string> perguntas;
    const auto escolha =
        escolher_renderizacao(ambiente(c.valores), c.nos, sondas(c.maquina, perguntas));
    EXPECT_EQ(escolha.modo, c.modo) << c.nome;
    // The expected variables follow from the expected mode, so the table has no column for them.
    EXPECT_EQ(escolha.variaveis,
              c.modo == ModoRenderizacao::software ? sem_composicao : Variaveis{})
        << c.nome;
    // The mark is cut by its size in bytes, as "…" takes three in UTF-8: "sem GPU: …" is 12 bytes
    // long and leaves the 9 of "sem GPU: " to match as a prefix.
    if (c.razao.ends_with("…"))
      EXPECT_TRUE(
          escolha.razao.starts_with(c.razao.substr(0, c.razao.size() - std::string("…").size())))
          << c.nome << ": " << escolha.razao;
    else
      EXPECT_EQ(escolha.razao, c.razao) << c.nome;
    // An empty expected list proves that the choice was made without starting a probe at all, as
    // with a setting or a Mesa switch.
    EXPECT_EQ(perguntas, c.perguntas) << c.nome;
  }
}

// The real probe, on nodes no GL driver takes: a regular file, the null device, a path that is
// not there. None may pass for a GPU.
TEST(Renderizacao, ANodeNoDriverTakesDrawsInSoftware) {
  teste::PastaTemporaria pasta;
  const fs::path ficheiro = pasta.caminho() / "renderD128";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // probe opens the file.
  std::ofstream(ficheiro) << "não é um nó";
  for (const fs::path& caminho :
       {ficheiro, fs::path("/dev/null"), pasta.caminho() / "renderD129"}) {
    // Each path is given the driver name "i915", so a refusal has to come from probing the node
    // and not from its driver.
    const auto escolha =
        escolher_renderizacao(ambiente({}), {{caminho, "i915"}}, sondas_do_processo());
    EXPECT_EQ(escolha.modo, ModoRenderizacao::software) << caminho << ": " << escolha.razao;
    // Only the start is compared, because the error after it depends on how each path fails.
    EXPECT_TRUE(escolha.razao.starts_with(caminho.string() + " (i915): ")) << escolha.razao;
  }
  // The path was never created, so the text after "sem acesso: " is the system's message for
  // ENOENT.
  EXPECT_EQ(plataforma::sondar_no(pasta.caminho() / "renderD129"),
            Renderizador(std::unexpected("sem acesso: No such file or directory")));
}

// The child a probe runs in: its answer comes through whole; one that ends without answering or
// hangs is a failure that says so, and is gone (killed and reaped) when the probe returns.
TEST(Renderizacao, AProbesChildAnswersOrIsBoundedKilledAndReaped) {
  // Long enough that an answer cut short on its way from the child would no longer compare equal.
  const std::string longo(3000, 'r');
  EXPECT_EQ(plataforma::sondar_em_filho([&] { return Renderizador(longo); }), Renderizador(longo));
  // A failure found by the child must arrive as an error with its text intact, not as a renderer
  // name.
  EXPECT_EQ(plataforma::sondar_em_filho(
                [] { return Renderizador(std::unexpected("eglInitialize falhou")); }),
            Renderizador(std::unexpected("eglInitialize falhou")));
  // SIGKILL cannot be caught, so the child ends with no chance to answer and the message must come
  // from how it ended. The return after it only satisfies the return type; if it were reached,
  // "nunca" would fail the comparison.
  EXPECT_EQ(plataforma::sondar_em_filho([]() -> Renderizador {
              ::raise(SIGKILL);
              return "nunca";
            }),
            Renderizador(std::unexpected("a sonda terminou com o sinal 9 (SIGKILL)")));

  teste::PastaTemporaria pasta;
  // The hung child never answers, so it leaves its process id in a file for the checks below.
  const fs::path ficheiro_pid = pasta.caminho() / "pid";
  const auto inicio = std::chrono::steady_clock::now();
  const auto preso = plataforma::sondar_em_filho(
      [&]() -> Renderizador {
        // Written and closed within this statement, before the child blocks for good.
        std::ofstream(ficheiro_pid) << ::getpid();
        // pause returns once a signal handler has run, so the loop keeps the child hung even then.
        for (;;) ::pause();
      },
      std::chrono::milliseconds(3000));
  // The limit given is 3 s; the remaining 7 s are slack for a slow machine, while a probe that
  // waited on the child would never get here.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
  // The message states the limit that was passed in, 3000 ms as "3 s".
  EXPECT_EQ(preso, Renderizador(std::unexpected("a sonda não respondeu em 3 s")));
  // Stays 0 if the file is missing. The assertion below matters for the kill too: process id 0
  // would address the test's own process group and succeed.
  pid_t pid = 0;
  std::ifstream(ficheiro_pid) >> pid;
  ASSERT_GT(pid, 0) << "the child never ran";
  errno = 0;
  // Signal 0 delivers nothing and only checks that the process exists. A zombie still counts as
  // existing, so ESRCH requires the child to have been reaped as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the hung child is still there (or a zombie)";
}

TEST(Renderizacao, RenderNodesAreListedWithTheirDrivers) {
  teste::PastaTemporaria pasta;
  const fs::path dri = pasta.caminho() / "dri", drm = pasta.caminho() / "drm";
  fs::create_directories(dri);
  // renderD129 is created before renderD128 and the result must still be sorted by name; card0
  // must be left out. Plain empty files are enough, since listing does not open a device.
  for (const char* nome : {"card0", "renderD129", "renderD128"}) std::ofstream(dri / nome);
  // Only renderD128 gets an entry here, which leaves renderD129 as the node whose driver cannot be
  // found.
  fs::create_directories(drm / "renderD128" / "device");
  fs::create_directories(pasta.caminho() / "drivers" / "virtio_gpu");
  // The driver's name is the last part of the link's target, here "virtio_gpu".
  fs::create_symlink(pasta.caminho() / "drivers" / "virtio_gpu",
                     drm / "renderD128" / "device" / "driver");
  const auto nos = plataforma::nos_renderizacao(dri, drm);
  ASSERT_EQ(nos.size(), 2u);
  EXPECT_EQ(nos[0].caminho, dri / "renderD128");
  EXPECT_EQ(nos[0].driver, "virtio_gpu");
  EXPECT_EQ(nos[1].caminho, dri / "renderD129");
  // A node without a driver link is still listed, with an empty name; the choice then gives its
  // path in the reason without brackets.
  EXPECT_EQ(nos[1].driver, "");
  // A folder that does not exist gives an empty list rather than an error, the same input as the
  // "no render node" case.
  EXPECT_TRUE(plataforma::nos_renderizacao(pasta.caminho() / "nenhuma", drm).empty());
}

}  // namespace
}  // namespace pratovia::desktop
