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

// $XDG_CACHE_HOME, else ~/.cache. (The runtime folder's stand-in is found as GLib finds it, which
// takes relative values too: pasta_execucao.hpp.)
std::expected<std::filesystem::path, std::string> pasta_cache_utilizador(
    const LerVariavel& ler = variaveis_do_processo());

}  // namespace pratovia::plataforma
