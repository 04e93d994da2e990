/*
 * Finds the per-user data, configuration and cache folders through a lookup the caller supplies.
 * Each of the three hands its variable and its fallback to one helper, which takes an absolute
 * value as it stands and otherwise appends the fallback to the home folder. The home folder comes
 * from HOME or, failing that, the account database. Paths are only worked out here: nothing is
 * created or looked for on disk.
 */
#include "platform/pastas_xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pratovia::plataforma {

LerVariavel variaveis_do_processo() {
  return [](std::string_view nome) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* valor = std::getenv(std::string(nome).c_str());
    if (valor == nullptr) return std::nullopt;
    return std::string(valor);
  };
}

namespace {

// Unset, empty and relative values all count as absent: XDG_CACHE_HOME=cache with HOME=/home/u
// leads to /home/u/.cache.
std::optional<std::filesystem::path> absoluta(const LerVariavel& ler, std::string_view nome) {
  auto valor = ler(nome);
  if (!valor || valor->empty()) return std::nullopt;
  std::filesystem::path p(*valor);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::expected<std::filesystem::path, std::string> abaixo_da_pessoal(const LerVariavel& ler,
                                                                    std::string_view variavel,
                                                                    const char* relativa) {
  if (auto p = absoluta(ler, variavel)) return *p;
  auto casa = pasta_pessoal(ler);
  if (!casa) return std::unexpected(casa.error());
  return *casa / relativa;
}

}  // namespace

std::expected<std::filesystem::path, std::string> pasta_pessoal(const LerVariavel& ler) {
  if (auto p = absoluta(ler, "HOME")) return *p;
  long tamanho = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest; 16384 bytes are used then.
  std::vector<char> memoria(tamanho > 0 ? static_cast<std::size_t>(tamanho) : 16384);
  passwd conta{};
  passwd* encontrada = nullptr;
  // getpwuid_r also returns 0 when the account has no entry, leaving `encontrada` null. pw_dir
  // points into `memoria`, so the path is copied out before that goes.
  if (getpwuid_r(getuid(), &conta, memoria.data(), memoria.size(), &encontrada) == 0 &&
      encontrada != nullptr && encontrada->pw_dir != nullptr && encontrada->pw_dir[0] == '/')
    return std::filesystem::path(encontrada->pw_dir);
  return std::unexpected("não foi possível encontrar a pasta pessoal do utilizador");
}

std::expected<std::filesystem::path, std::string> pasta_dados_utilizador(const LerVariavel& ler) {
  return abaixo_da_pessoal(ler, "XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> pasta_config_utilizador(const LerVariavel& ler) {
  return abaixo_da_pessoal(ler, "XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> pasta_cache_utilizador(const LerVariavel& ler) {
  return abaixo_da_pessoal(ler, "XDG_CACHE_HOME", ".cache");
}

}  // namespace pratovia::plataforma
