#pragma once

// The user's Documents folder, as `xdg-user-dir DOCUMENTS` finds it: XDG_DOCUMENTS_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs), read here rather than by
// running anything; without it, the home folder. Nothing is cached: every call reads again.
//
// The program asks through the process-wide localizador_documentos(), which tests replace with
// a LocalizadorFixo.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pratovia::plataforma {

class LocalizadorDocumentos {
 public:
  virtual ~LocalizadorDocumentos() = default;
  // The Documents folder, else the home folder; nothing when neither is known.
  virtual std::optional<std::filesystem::path> pasta_documentos() const = 0;
};

// The XDG rule over the given home folder and configuration folder (either may be empty: the
// home folder then comes from the user database, the configuration folder from the home).
std::optional<std::filesystem::path> pasta_documentos_xdg(std::string_view home,
                                                          std::string_view config_home);

// The value of XDG_DOCUMENTS_DIR in the text of a user-dirs.dirs file, "$HOME" expanded; the
// last assignment wins; nothing when it is absent, empty or not an absolute path.
std::optional<std::filesystem::path> ler_user_dirs(std::string_view texto,
                                                   const std::filesystem::path& home);

// Reads $HOME and $XDG_CONFIG_HOME at each call.
std::shared_ptr<const LocalizadorDocumentos> localizador_xdg();

class LocalizadorFixo final : public LocalizadorDocumentos {
 public:
  explicit LocalizadorFixo(std::optional<std::filesystem::path> pasta) : pasta_(std::move(pasta)) {}
  std::optional<std::filesystem::path> pasta_documentos() const override { return pasta_; }

 private:
  std::optional<std::filesystem::path> pasta_;
};

// The localizer the program uses (localizador_xdg() until replaced).
std::shared_ptr<const LocalizadorDocumentos> localizador_documentos();
// Replaces it and returns the one it replaced (tests put that back when they end).
std::shared_ptr<const LocalizadorDocumentos> substituir_localizador_documentos(
    std::shared_ptr<const LocalizadorDocumentos> novo);

}  // namespace pratovia::plataforma
