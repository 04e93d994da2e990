#pragma once

// How the window's web view draws. WebKitGTK 2.50 paints a page with Skia on the GPU (two
// SkiaGPUWorker threads) and composites it on the ThreadedCompositor thread, each with a GL
// context. Where Mesa cannot draw on a GPU it runs those contexts on its software rasteriser
// (llvmpipe, in swrast_dri.so), where page processes have been seen to crash in those threads.
// There the web view draws without compositing: Skia paints on the CPU and no GL context is
// made. A render node in /dev/dri is no proof of a GPU (a remote session may not open it, a
// virtual GPU may have no 3D, no driver may take it), so each one but vgem is asked, in a child
// process, for the renderer of an OpenGL ES context on it; and the session's display too (X11
// or Wayland), whose EGL WebKit composites with: an X server without DRI3 gives llvmpipe even
// beside a usable node. WebKit's own choice stands only when a node and the display (when there
// is one) both give a hardware renderer. PRATOVIA_RENDERIZACAO overrides the detection, and
// then, like Mesa's software switches or a machine without a node, no probe runs.
//
//   auto escolha = escolher_renderizacao(ambiente_do_processo(), plataforma::nos_renderizacao(),
//                                        sondas_do_processo());  // before any thread runs
//   const auto ambiente = aplicar_renderizacao(escolha);
//   ...
//   registar_renderizacao(escolha, ambiente);
//
// The log says `desenho da janela modo=gpu|software razao=… ambiente=…`, the reason naming the
// node, its driver and what failed or which renderer it gave (`/dev/dri/renderD128 (i915): sem
// acesso: Permission denied`, `… (virtio_gpu): llvmpipe (LLVM 15.0.6, 256 bits)`), or the
// display's (`ecrã X11: llvmpipe …`).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/estado/configuracao.hpp"
#include "platform/janela_gtk.hpp"
#include "platform/sonda_gpu.hpp"

namespace pratovia::desktop {

inline constexpr std::string_view VARIAVEL_RENDERIZACAO = "PRATOVIA_RENDERIZACAO";
inline constexpr std::string_view MENSAGEM_RENDERIZACAO = "desenho da janela";

enum class ModoRenderizacao {
  gpu,       // WebKit's own: GPU painting and compositing
  software,  // no compositing mode, painting on the CPU
};

struct EscolhaRenderizacao {
  ModoRenderizacao modo = ModoRenderizacao::gpu;
  std::string razao;  // why, for the log
  // The environment WebKit reads for it, set before it starts its processes.
  std::vector<std::pair<std::string, std::string>> variaveis;
};

// What the machine offers to draw with, asked only when nothing else decides.
struct SondasDesenho {
  // The renderer of a context on the node, or what failed.
  std::function<plataforma::Renderizador(const plataforma::NoRenderizacao&)> no;
  // The session display's; nullopt when there is none to ask.
  std::function<std::optional<plataforma::SondaEcra>()> ecra;
};

// The real probes, each in a forked child (platform/sonda_gpu.hpp).
SondasDesenho sondas_do_processo();

// Mesa's software rasterisers, by the renderer's name (llvmpipe, softpipe, swrast).
bool renderizador_em_software(std::string_view renderizador);

// PRATOVIA_RENDERIZACAO "gpu" or "software" decides; otherwise (unset, or any other value)
// software when Mesa is told to draw in software (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER
// llvmpipe or softpipe), when no render node but vgem gives a hardware renderer (the nodes are
// asked in order until one does), or when the display, asked once a node did, gives a software
// renderer or fails.
EscolhaRenderizacao escolher_renderizacao(const ConsultaAmbiente& ambiente,
                                          const std::vector<plataforma::NoRenderizacao>& nos,
                                          const SondasDesenho& sondas);

// Sets the choice's variables in the process environment, leaving alone any the user set. Only
// while no other thread runs (setenv). The variables as they now stand ("NOME=valor …").
std::string aplicar_renderizacao(const EscolhaRenderizacao& escolha);

// The log record of the choice, with what aplicar_renderizacao answered; written once the start
// goes on (a second launch, handed over, writes nothing).
void registar_renderizacao(const EscolhaRenderizacao& escolha, const std::string& ambiente);

}  // namespace pratovia::desktop
