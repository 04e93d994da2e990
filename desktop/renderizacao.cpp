#include "desktop/renderizacao.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/log/log.hpp"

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

}  // namespace

EscolhaRenderizacao escolher_renderizacao(const ConsultaAmbiente& ambiente,
                                          const std::vector<plataforma::NoRenderizacao>& nos) {
  const auto pedido = ambiente(VARIAVEL_RENDERIZACAO);
  if (pedido == "gpu") return {ModoRenderizacao::gpu, "PRATOVIA_RENDERIZACAO=gpu", {}};
  if (pedido == "software") return em_software("PRATOVIA_RENDERIZACAO=software");
  if (ativa(ambiente("LIBGL_ALWAYS_SOFTWARE"))) return em_software("LIBGL_ALWAYS_SOFTWARE");
  if (const auto driver = ambiente("GALLIUM_DRIVER"); driver == "llvmpipe" || driver == "softpipe")
    return em_software(fmt::format("GALLIUM_DRIVER={}", *driver));
  for (const auto& no : nos) {
    // vgem shares buffers and draws nothing: Mesa draws in software on it.
    if (no.driver == "vgem") continue;
    return {ModoRenderizacao::gpu,
            no.driver.empty() ? no.caminho.string()
                              : fmt::format("{} ({})", no.caminho.string(), no.driver),
            {}};
  }
  return em_software("sem GPU: nenhum nó de renderização em /dev/dri");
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
