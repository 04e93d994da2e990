#pragma once

// How the window's web view draws. WebKitGTK 2.50 paints a page with Skia on the GPU (two
// SkiaGPUWorker threads) and composites it on the ThreadedCompositor thread, each with a GL
// context. Without a GPU, Mesa runs those contexts on its software rasteriser (llvmpipe, in
// swrast_dri.so), where page processes have been seen to crash in those threads. There the
// web view draws without compositing: Skia paints on the CPU and no GL context is made.
// With a GPU, WebKit's own choice stands. PRATOVIA_RENDERIZACAO overrides the detection.
//
//   auto escolha = escolher_renderizacao(ambiente_do_processo(), plataforma::nos_renderizacao());
//   const auto ambiente = aplicar_renderizacao(escolha);  // before any thread runs
//   ...
//   registar_renderizacao(escolha, ambiente);

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/estado/configuracao.hpp"
#include "platform/janela_gtk.hpp"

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

// PRATOVIA_RENDERIZACAO "gpu" or "software" decides; otherwise (unset, or any other value)
// software when Mesa is told to draw in software (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER
// llvmpipe or softpipe) or no render node has a GPU driver behind it (none, or only vgem).
EscolhaRenderizacao escolher_renderizacao(const ConsultaAmbiente& ambiente,
                                          const std::vector<plataforma::NoRenderizacao>& nos);

// Sets the choice's variables in the process environment, leaving alone any the user set. Only
// while no other thread runs (setenv). The variables as they now stand ("NOME=valor …").
std::string aplicar_renderizacao(const EscolhaRenderizacao& escolha);

// The log record of the choice, with what aplicar_renderizacao answered; written once the start
// goes on (a second launch, handed over, writes nothing).
void registar_renderizacao(const EscolhaRenderizacao& escolha, const std::string& ambiente);

}  // namespace pratovia::desktop
