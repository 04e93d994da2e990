/*
 * Assembles one immutable manifest and hands it out as a shared pointer to const. The parts are
 * built in dependency order, settings first, then the icon, the package and the authority, and are
 * moved into the manifest only once the steps that can fail have passed. The shorter overload
 * supplies the built-in asset table and follows the same path.
 */
#include "manifest/contexto.hpp"

#include <fmt/format.h>

namespace pratovia::manifesto {

std::expected<std::shared_ptr<const ApplicationManifest>, ErroManifesto> gerar_contexto(
    AssetTable assets, const OpcoesContexto& opcoes) {
  ManifestSettings definicoes = criar_definicoes();
  auto recursos = std::make_shared<const AssetTable>(std::move(assets));

  std::optional<IconImage> icone;
  // A failed load leaves icone empty and the build goes on. With no avisar set it goes on
  // silently, since calling an empty std::function would throw.
  if (auto carregado =
          carregar_icone_padrao(opcoes.largura_icone, opcoes.altura_icone, opcoes.grupo_icones))
    icone = std::move(*carregado);
  else if (opcoes.avisar)
    opcoes.avisar(
        fmt::format("failed to load the default window icon from the application icon resource: {}",
                    carregado.error()));

  // Reads definicoes, so it must run before the settings are moved into the manifest.
  auto pacote = criar_pacote(definicoes);
  if (!pacote) return std::unexpected(ErroManifesto{pacote.error().mensagem});

  AccessAuthority autoridade;
  autoridade.plugin_tables = construir_mapa_plugins();
  // The grants are built from the plugin tables, so those must be filled first.
  auto concessoes = construir_concessoes(autoridade.plugin_tables);
  if (!concessoes) return std::unexpected(ErroManifesto{concessoes.error().mensagem});
  autoridade.grants = std::move(*concessoes);

  auto manifesto = std::make_shared<ApplicationManifest>();
  manifesto->settings = std::move(definicoes);
  manifesto->package = std::move(*pacote);
  manifesto->default_window_icon = std::move(icone);
  manifesto->authority = std::make_shared<const AccessAuthority>(std::move(autoridade));
  manifesto->assets = std::move(recursos);
  return std::shared_ptr<const ApplicationManifest>(std::move(manifesto));
}

std::expected<std::shared_ptr<const ApplicationManifest>, ErroManifesto> gerar_contexto(
    const OpcoesContexto& opcoes) {
  return gerar_contexto(tabela_recursos(), opcoes);
}

}  // namespace pratovia::manifesto
