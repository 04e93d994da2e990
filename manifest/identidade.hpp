#pragma once

// The program's identity and the settings block the desktop shell is configured with.

#include "manifest/semver.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pratovia::manifesto {

// Identity values. The identifier also names the per-user data folders.
inline constexpr std::string_view NOME_PRODUTO = "Pratovia";
inline constexpr std::string_view VERSAO = "0.5.0";
inline constexpr std::string_view IDENTIFICADOR_APLICACAO = "ao.pratovia.desktop";
inline constexpr std::string_view PASTA_FRONTEND = "web";
inline constexpr std::string_view NOME_PACOTE = "pratovia-desktop";
inline constexpr std::string_view DESCRICAO =
    "Pratovia Desktop \u2014 gest\u00e3o de restaurantes online e offline";
inline constexpr std::string_view AUTORES = "";

// A window the shell would open by itself; the program opens its one window itself, so
// the settings carry none.
struct WindowDescription {
  std::string label;
  std::string url;
};

// A content-security policy: one policy text or named directives.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::string>>;

struct ApplicationSettings {
  std::vector<WindowDescription> window_descriptions;
  std::optional<ContentSecurityPolicy> csp;
  std::optional<ContentSecurityPolicy> dev_csp;
  bool with_global_api = false;
  bool freeze_prototype = false;
};

// Where the front-end files come from: an address, one folder, or several files.
struct FrontendAddress {
  std::string url;
};
struct FrontendPath {
  std::string path;
};
struct FrontendPaths {
  std::vector<std::string> paths;
};
using FrontendLocation = std::variant<FrontendAddress, FrontendPath, FrontendPaths>;

struct FrontendSettings {
  std::optional<FrontendLocation> frontend_location;
  std::optional<std::string> dev_url;
  std::vector<std::string> watch_paths;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  bool devtools = false;
  bool remove_unused_commands = true;
};

struct BundleSettings {
  bool active = false;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> resources;
  std::optional<std::string> copyright;
  std::optional<std::string> category;
  std::string minimum_system_version;
};

struct ManifestSettings {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  // Two optional texts the program leaves absent.
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  ApplicationSettings application_settings;
  FrontendSettings frontend_settings;
  BundleSettings bundle_settings;
  std::optional<std::map<std::string, nlohmann::json>> plugin_settings;
};

struct PackageDescription {
  std::string name;
  VersaoSemantica version;
  // Constant text living as long as the program.
  std::optional<std::string_view> authors;
  std::string_view description;
  std::string_view package_name;
};

// The settings block with the program's own values and the shell's defaults elsewhere.
ManifestSettings criar_definicoes();

// The package description; its version is the parse of the settings' version text, which
// is the one place a build of the manifest can fail.
std::expected<PackageDescription, ErroVersao> criar_pacote(const ManifestSettings& definicoes);

}  // namespace pratovia::manifesto
