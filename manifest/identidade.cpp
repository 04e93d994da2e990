/*
 * Turns the identity constants into the settings block, then derives the package description from
 * that block. Name and version are read back from the settings rather than from the constants, so
 * a changed settings object carries through; the other package fields come straight from the
 * constants.
 */
#include "manifest/identidade.hpp"

namespace pratovia::manifesto {

ManifestSettings criar_definicoes() {
  ManifestSettings d;
  d.product_name = std::string(NOME_PRODUTO);
  d.version = std::string(VERSAO);
  d.identifier = std::string(IDENTIFICADOR_APLICACAO);
  d.frontend_settings.frontend_location = FrontendPath{std::string(PASTA_FRONTEND)};
  d.bundle_settings.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                    "icons/icon.ico"};
  d.bundle_settings.minimum_system_version = "15.0";
  // Makes the plugin settings present but empty, which is distinct from absent.
  d.plugin_settings.emplace();
  return d;
}

std::expected<PackageDescription, ErroVersao> criar_pacote(const ManifestSettings& definicoes) {
  // A copy of the version text, parsed and then dropped.
  std::string copia = definicoes.version.value_or(std::string());
  auto versao = analisar_versao(copia);
  if (!versao) return std::unexpected(versao.error());
  return PackageDescription{
      .name = definicoes.product_name.value_or(std::string()),
      .version = std::move(*versao),
      .authors = AUTORES,
      .description = DESCRICAO,
      .package_name = NOME_PACOTE,
  };
}

}  // namespace pratovia::manifesto
