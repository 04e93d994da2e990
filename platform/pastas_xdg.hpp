#pragma once

// The per-user folders of the XDG base directory rules. Windows keeps roaming and local
// application data apart; here both are the data home. A relative value of an XDG variable is
// ignored, as the rules say.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pratovia::plataforma {

// An environment lookup: the variable's value, or nothing when it is not set.
using LerVariavel = std::function<std::optional<std::string>(std::string_view nome)>;

LerVariavel variaveis_do_processo();

// $HOME, else the home folder of the user's account.
std::expected<std::filesystem::path, std::string> pasta_pessoal(
    const LerVariavel& ler = variaveis_do_processo());

// $XDG_DATA_HOME, else ~/.local/share.
std::expected<std::filesystem::path, std::string> pasta_dados_utilizador(
    const LerVariavel& ler = variaveis_do_processo());

// $XDG_CONFIG_HOME, else ~/.config.
std::expected<std::filesystem::path, std::string> pasta_config_utilizador(
    const LerVariavel& ler = variaveis_do_processo());

// $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME, else ~/.cache: where per-session files such as the
// single-instance lock and socket and the tray's icon file live. $XDG_RUNTIME_DIR is used only
// when it is the user's own, as the XDG rules ask of it (pasta_execucao_propria): a folder that
// another account can write in would let that account pose as the running instance or plant
// links where the program writes. When it is passed over, `aviso` (when given) says why.
std::expected<std::filesystem::path, std::string> pasta_execucao_utilizador(
    const LerVariavel& ler = variaveis_do_processo(), std::string* aviso = nullptr);

// Nothing when `pasta` is a folder (not a symbolic link) owned by the process's user with no
// group or other bits; else why not.
std::expected<void, std::string> pasta_execucao_propria(const std::filesystem::path& pasta);

}  // namespace pratovia::plataforma
