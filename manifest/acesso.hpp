#pragma once

// Access data of the shell's plug-ins: which commands exist, the allow and deny rule of
// each, and the default bundle of each plug-in. Built once from constant lists.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pratovia::manifesto {

// Maps ordered by unsigned bytes (a key before its extensions), as std::string compares.
template <typename V>
using MapaOrdenado = std::map<std::string, V, std::less<>>;

struct AccessRule {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> allow_scope;
  std::optional<std::vector<nlohmann::json>> deny_scope;
  std::optional<std::vector<std::string>> platforms;
  std::uint64_t version = 0;

  bool operator==(const AccessRule&) const = default;
};

struct AccessBundle {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;

  bool operator==(const AccessBundle&) const = default;
};

struct PluginAccessTable {
  std::optional<AccessBundle> default_bundle;
  std::optional<nlohmann::json> global_scope_schema;
  MapaOrdenado<AccessRule> rules;
  MapaOrdenado<AccessBundle> bundles;

  bool operator==(const PluginAccessTable&) const = default;
};

using PluginMap = MapaOrdenado<PluginAccessTable>;

// Inserts under `chave`; a key already present keeps its text and gets the new value, and
// the value it held is given back.
template <typename V>
std::optional<V> inserir(MapaOrdenado<V>& mapa, std::string chave, V valor) {
  auto it = mapa.find(chave);
  if (it == mapa.end()) {
    mapa.emplace(std::move(chave), std::move(valor));
    return std::nullopt;
  }
  V antigo = std::move(it->second);
  it->second = std::move(valor);
  return antigo;
}

// The name of the shell-version query of "core:app". It sorts between
// "supports_multiple_windows" and "version", where the app table keeps it.
inline constexpr std::string_view COMANDO_VERSAO_SHELL = "versao_shell";

// "allow-" or "deny-" and the command name with every "_" turned into "-".
std::string identificador_regra(std::string_view prefixo, std::string_view comando);

// The source lists of one plug-in's table: its key, the members of its bundle "default"
// in stored order, and its commands in byte order.
struct DadosTabela {
  std::string_view chave;
  std::span<const std::string_view> membros;
  std::span<const std::string_view> comandos;
};

// The twelve tables' lists, in build order ("autostart" first, "notification" last).
std::span<const DadosTabela> dados_tabelas();

// One table: the bundle "default" and two rules per command by the naming rule.
PluginAccessTable construir_tabela(const DadosTabela& dados);

// The plug-in map with its twelve tables.
PluginMap construir_mapa_plugins();

}  // namespace pratovia::manifesto
