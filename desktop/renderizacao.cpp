#include "desktop/renderizacao.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/texto.hpp"

namespace pratovia::desktop {

namespace {

constexpr std::string_view ALVO_RENDERIZACAO = "pratovia_desktop";

// Mesa takes any value but "0" and "false" as a yes.
bool ativa(const std::optional<std::string>& valor) {
  return valor && !valor->empty() && *valor != "0" && *valor != "false";
}

EscolhaRenderizacao em_software(std::string razao) {
  // WebKit's switch for the non-composited mode: no GL context, no GPU painting threads.
  return {ModoRenderizacao::software, std::move(razao), {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}};
}

std::string nome_no(const plataforma::NoRenderizacao& no) {
  return no.driver.empty() ? no.caminho.string()
                           : fmt::format("{} ({})", no.caminho.string(), no.driver);
}

}  // namespace

SondasDesenho sondas_do_processo() {
  return {
      .no = [](const plataforma::NoRenderizacao& no) { return plataforma::sondar_no(no.caminho); },
      .ecra = [] { return plataforma::sondar_ecra(); },
  };
}

bool renderizador_em_software(std::string_view renderizador) {
  const std::string nome = minusculas(renderizador);
  for (std::string_view software : {"llvmpipe", "softpipe", "swrast"})
    if (nome.find(software) != std::string::npos) return true;
  return false;
}

EscolhaRenderizacao escolher_renderizacao(const ConsultaAmbiente& ambiente,
                                          const std::vector<plataforma::NoRenderizacao>& nos,
                                          const SondasDesenho& sondas) {
  const auto pedido = ambiente(VARIAVEL_RENDERIZACAO);
  if (pedido == "gpu") return {ModoRenderizacao::gpu, "PRATOVIA_RENDERIZACAO=gpu", {}};
  if (pedido == "software") return em_software("PRATOVIA_RENDERIZACAO=software");
  if (ativa(ambiente("LIBGL_ALWAYS_SOFTWARE"))) return em_software("LIBGL_ALWAYS_SOFTWARE");
  if (const auto driver = ambiente("GALLIUM_DRIVER"); driver == "llvmpipe" || driver == "softpipe")
    return em_software(fmt::format("GALLIUM_DRIVER={}", *driver));

  // A node with a driver's name may still give Mesa's rasteriser: each is asked, in order,
  // until one gives a GPU.
  std::string sem_gpu;
  std::optional<std::string> com_gpu;
  for (const auto& no : nos) {
    // vgem shares buffers and draws nothing: Mesa draws in software on it.
    if (no.driver == "vgem") continue;
    const auto renderizador = sondas.no(no);
    const std::string resultado =
        fmt::format("{}: {}", nome_no(no), renderizador ? *renderizador : renderizador.error());
    if (renderizador && !renderizador_em_software(*renderizador)) {
      com_gpu = resultado;
      break;
    }
    sem_gpu += fmt::format("{}{}", sem_gpu.empty() ? "" : "; ", resultado);
  }
  if (!com_gpu)
    return em_software(sem_gpu.empty() ? "sem GPU: nenhum nó de renderização em /dev/dri"
                                       : sem_gpu);

  // WebKit composites with the display's EGL, which may still be llvmpipe (an X server
  // without DRI3).
  const auto ecra = sondas.ecra();
  if (!ecra) return {ModoRenderizacao::gpu, *com_gpu, {}};
  const std::string resultado =
      fmt::format("ecrã {}: {}", ecra->ecra,
                  ecra->renderizador ? *ecra->renderizador : ecra->renderizador.error());
  if (!ecra->renderizador || renderizador_em_software(*ecra->renderizador))
    return em_software(resultado);
  return {ModoRenderizacao::gpu, fmt::format("{}; {}", *com_gpu, resultado), {}};
}

std::string aplicar_renderizacao(const EscolhaRenderizacao& escolha) {
  std::string definidas;
  for (const auto& [nome, valor] : escolha.variaveis) {
    // The user's own setting of WebKit's variable stands.
    if (std::getenv(nome.c_str()) == nullptr) ::setenv(nome.c_str(), valor.c_str(), 0);
    definidas +=
        fmt::format("{}{}={}", definidas.empty() ? "" : " ", nome, std::getenv(nome.c_str()));
  }
  return definidas;
}

void registar_renderizacao(const EscolhaRenderizacao& escolha, const std::string& ambiente) {
  log::info(ALVO_RENDERIZACAO, MENSAGEM_RENDERIZACAO,
            {{"modo", escolha.modo == ModoRenderizacao::gpu ? "gpu" : "software"},
             {"razao", escolha.razao},
             {"ambiente", ambiente}});
}

}  // namespace pratovia::desktop
