#pragma once

// The application manifest: everything the desktop shell is built from, made once at
// start-up on the manifest thread and read-only afterwards.

#include "manifest/concessoes.hpp"
#include "manifest/icone.hpp"
#include "manifest/identidade.hpp"
#include "manifest/recursos.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pratovia::manifesto {

struct ApplicationManifest {
  ManifestSettings settings;
  PackageDescription package;
  std::optional<std::vector<std::uint8_t>> optional_bytes;
  std::optional<IconImage> default_window_icon;
  std::optional<IconImage> optional_image;
  std::shared_ptr<const AccessAuthority> authority;
  std::shared_ptr<const AssetTable> assets;
  std::optional<std::vector<std::string_view>> optional_texts;
};

// The system's large-icon size, the icon group to load the default window icon from, and
// where the warning goes when it cannot be loaded (the shell hands it to its log).
struct OpcoesContexto {
  int largura_icone = 32;
  int altura_icone = 32;
  std::span<const std::uint32_t> grupo_icones = TAMANHOS_ICONE;
  std::function<void(const std::string& aviso)> avisar = {};
};

struct ErroManifesto {
  std::string mensagem;
};

// Builds the whole manifest. A version text or label pattern that does not parse ends the
// build with that error and nothing built is kept; the caller treats it as fatal. An icon
// that cannot be loaded only leaves `default_window_icon` absent, after `avisar` is told
// "failed to load the default window icon from the application icon resource: {}".
std::expected<std::shared_ptr<const ApplicationManifest>, ErroManifesto> gerar_contexto(
    AssetTable assets, const OpcoesContexto& opcoes = {});

// The same with the program's own asset table.
std::expected<std::shared_ptr<const ApplicationManifest>, ErroManifesto> gerar_contexto(
    const OpcoesContexto& opcoes = {});

}  // namespace pratovia::manifesto
