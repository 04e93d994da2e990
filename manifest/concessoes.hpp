#pragma once

// The commands granted to the window "principal", the access authority the shell holds,
// and the one question the web-view bridge asks of it: may this page call this command?

#include "manifest/acesso.hpp"
#include "manifest/padrao.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pratovia::manifesto {

inline constexpr std::string_view JANELA_PRINCIPAL = "principal";

// Calls from the program's own content (the pages served from the asset table). Remote
// contexts are not used by this program and so are not modelled.
struct ContextoLocal {
  bool operator==(const ContextoLocal&) const = default;
};
using GrantContext = std::variant<ContextoLocal>;

struct CommandGrant {
  GrantContext caller_context;
  std::vector<PadraoRotulo> window_patterns;
  std::vector<PadraoRotulo> webview_patterns;
  std::optional<std::uint64_t> scope_ref;

  bool operator==(const CommandGrant&) const = default;
};

struct ScopeValue {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  bool operator==(const ScopeValue&) const = default;
};

struct GrantTable {
  MapaOrdenado<std::vector<CommandGrant>> allowed;
  MapaOrdenado<std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeValue> command_scopes;
  MapaOrdenado<ScopeValue> global_scopes;
  bool app_table_declared = false;
};

struct AccessAuthority {
  PluginMap plugin_tables;
  GrantTable grants;
};

// "plugin:", the plug-in name (the table key without "core:"), "|", the command name.
std::string chave_comando(std::string_view plugin, std::string_view comando);

// Resolves the "core" bundle "default" through each "core:" table's bundle "default" to
// the commands they allow, and grants each of them once to the window "principal".
std::expected<GrantTable, ErroPadrao> construir_concessoes(const PluginMap& plugins);

// The scheme the shell serves the asset table under, and the start page's address there.
inline constexpr std::string_view ESQUEMA_PROPRIO = "pratovia";
inline constexpr std::string_view URL_PAGINA_INICIAL = "pratovia://localhost/index.html";

// The program's own origins for the local HTTP API's origin rule: its custom scheme and the
// host form some web views use for it.
inline constexpr std::array<std::string_view, 2> ORIGENS_PROPRIAS = {"pratovia://localhost",
                                                                     "http://pratovia.localhost"};

// The program's own content for the command grants: only what this shell serves from the
// asset table, under its custom scheme. Whatever answers on http://pratovia.localhost (port 80
// of this computer) is not the program's.
inline constexpr std::string_view ORIGEM_CONTEUDO_PROPRIO = "pratovia://localhost";

// The program's own web-view commands, answered by the desktop shell itself.
inline constexpr std::array<std::string_view, 6> COMANDOS_DESKTOP = {
    "desktop_estado", "desktop_sincronizar",     "desktop_enfileirar",
    "desktop_porta",  "desktop_porta_dashboard", "desktop_caminho_dados"};

// The origin ("scheme://host[:port]") of an absolute URL: scheme and host in lower case,
// the port left out when it is the scheme's default. Nothing for URLs without a host.
std::optional<std::string> origem_de_url(std::string_view url);

struct PedidoComando {
  std::string_view comando;                      // "plugin:window|title" or "desktop_estado"
  std::string_view janela;                       // label of the calling window
  std::string_view url_pagina;                   // the calling document's; empty: unknown
  std::optional<std::uint16_t> porta_dashboard;  // once the dashboard answers
};

struct ErroAcesso {
  std::string mensagem;  // "Command {} not allowed by ACL"
};

// A shell plug-in command ("plugin:...") is allowed only from the program's own pages
// (ORIGEM_CONTEUDO_PROPRIO) in a window that a grant names. The six desktop commands are
// allowed from the program's own pages and from the running dashboard's exact origin
// (http://localhost:<port> and http://127.0.0.1:<port>). Other names pass from the program's
// own pages only (the dispatcher then answers that it does not know them). Everything else,
// a call of unknown origin (no address) included, is refused.
std::expected<void, ErroAcesso> verificar_permissao(const AccessAuthority& autoridade,
                                                    const PedidoComando& pedido);

}  // namespace pratovia::manifesto
