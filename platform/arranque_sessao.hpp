#pragma once

// Start with the session: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop)
// that starts the program with its start arguments when the user logs in.
//
//   ArranqueXdg arranque(*pasta_config_utilizador() / "autostart", "ao.pratovia.desktop",
//                        "Pratovia", "/usr/bin/pratovia-desktop", {"--minimizado"});
//   if (arranque.ativo().value_or(false)) arranque.desativar();

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pratovia::plataforma {

class ArranqueSessao {
 public:
  virtual ~ArranqueSessao() = default;
  virtual std::expected<bool, std::string> ativo() = 0;
  virtual std::expected<void, std::string> ativar() = 0;
  virtual std::expected<void, std::string> desativar() = 0;
};

// One argument of an Exec= line: quoted and escaped by the desktop-entry rules (the quoting
// rules of the Exec key, then the escapes of a string value), "%" doubled. Fails on a
// control character, which the format cannot carry.
std::expected<std::string, std::string> argumento_exec(std::string_view argumento);

// The whole entry's text.
std::expected<std::string, std::string> texto_entrada_arranque(
    std::string_view nome, const std::filesystem::path& programa,
    const std::vector<std::string>& argumentos);

class ArranqueXdg final : public ArranqueSessao {
 public:
  ArranqueXdg(std::filesystem::path pasta_autostart, std::string nome_ficheiro, std::string nome,
              std::filesystem::path programa, std::vector<std::string> argumentos);

  std::filesystem::path caminho_entrada() const;
  // Enabled when the entry exists and is not marked hidden.
  std::expected<bool, std::string> ativo() override;
  // Writes the entry atomically: a temporary file in the same folder, then a rename.
  std::expected<void, std::string> ativar() override;
  // Removes the entry; an absent entry is success.
  std::expected<void, std::string> desativar() override;

 private:
  std::filesystem::path pasta_;
  std::string nome_ficheiro_, nome_;
  std::filesystem::path programa_;
  std::vector<std::string> argumentos_;
};

// The running program's own path (/proc/self/exe), else `argv0` made absolute.
std::filesystem::path caminho_programa(std::string_view argv0);

}  // namespace pratovia::plataforma
