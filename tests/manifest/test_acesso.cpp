// The plug-in access tables and the grants of the window "principal", checked against the
// lists as the shell documents them (written out here, not taken from the code).

#include "manifest/acesso.hpp"
#include "manifest/concessoes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace pratovia::manifesto {
namespace {

// Splits on whitespace with operator>>, so runs of spaces, or one at either end, add no empty
// words. The long lists below depend on this: they are adjacent string literals joined into one,
// and the space kept at the end of each piece is what separates its last word from the first word
// of the next. An empty text gives an empty vector, which is how a table without commands is
// written.
std::vector<std::string> palavras(const std::string& texto) {
  std::istringstream in(texto);
  std::vector<std::string> r;
  for (std::string w; in >> w;) r.push_back(w);
  return r;
}

// Expected contents of one access table, as plain text. membros holds the members of the default
// bundle in the order the bundle keeps them, spelled as rule names with hyphens. comandos holds
// the command names with underscores, sorted by byte value and without repeats, because the
// expected rules are generated from it in that order. A command left out of membros still has its
// rules: core:app has 16 commands but only 8 members.
struct TabelaEsperada {
  std::string chave;
  std::string membros;
  std::string comandos;
};

// The entries stand in the byte order of their keys, because the keys of the map are compared with
// this sequence position by position. A new table goes in at its sorted place, and the fixed
// totals in the first test have to move with it. "core" has no commands of its own; its nine
// members name the default bundles of the core:* tables.
const std::vector<TabelaEsperada> TABELAS = {
    {"autostart", "allow-enable allow-disable allow-is-enabled", "disable enable is_enabled"},
    {"core",
     "core:path:default core:event:default core:window:default core:webview:default "
     "core:app:default core:image:default core:resources:default core:menu:default "
     "core:tray:default",
     ""},
    {"core:app",
     "allow-version allow-name allow-versao-shell allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener allow-supports-multiple-windows",
     "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers "
     "identifier name register_listener remove_data_store remove_listener set_app_theme "
     "set_dock_visibility supports_multiple_windows versao_shell version"},
    {"core:event", "allow-listen allow-unlisten allow-emit allow-emit-to",
     "emit emit_to listen unlisten"},
    {"core:image", "allow-new allow-from-bytes allow-from-path allow-rgba allow-size",
     "from_bytes from_path new rgba size"},
    {"core:menu",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at "
     "allow-items allow-get allow-popup allow-create-default allow-set-as-app-menu "
     "allow-set-as-window-menu allow-text allow-set-text allow-is-enabled allow-set-enabled "
     "allow-set-accelerator allow-set-as-windows-menu-for-nsapp "
     "allow-set-as-help-menu-for-nsapp allow-is-checked allow-set-checked allow-set-icon",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"core:path",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname "
     "allow-extname allow-basename allow-is-absolute",
     "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"core:resources", "allow-close", "close"},
    {"core:tray",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu "
     "allow-set-tooltip allow-set-title allow-set-visible allow-set-temp-dir-path "
     "allow-set-icon-as-template allow-set-icon-with-as-template "
     "allow-set-show-menu-on-left-click",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
     "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip "
     "set_visible"},
    {"core:webview",
     "allow-get-all-webviews allow-webview-position allow-webview-size "
     "allow-internal-toggle-devtools",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide webview_position webview_show "
     "webview_size"},
    {"core:window",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position "
     "allow-inner-size allow-outer-size allow-is-fullscreen allow-is-minimized "
     "allow-is-maximized allow-is-focused allow-is-decorated allow-is-resizable "
     "allow-is-maximizable allow-is-minimizable allow-is-closable allow-is-visible "
     "allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier "
     "allow-internal-toggle-maximize",
     "activity_name available_monitors center close create current_monitor cursor_position "
     "destroy get_all_windows hide inner_position inner_size internal_toggle_maximize "
     "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "maximize minimize monitor_from_point outer_position outer_size primary_monitor "
     "request_user_attention scale_factor scene_identifier set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable "
     "set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events "
     "set_max_size set_maximizable set_min_size set_minimizable set_overlay_icon "
     "set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize"},
    {"notification",
     "allow-is-permission-granted allow-request-permission allow-notify "
     "allow-register-action-types allow-register-listener allow-remove-listener allow-cancel "
     "allow-get-pending allow-remove-active allow-get-active allow-check-permissions "
     "allow-show allow-batch allow-list-channels allow-delete-channel allow-create-channel "
     "allow-permission-state",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types "
     "register_listener remove_active remove_listener request_permission show"},
};

// The naming rule, written independently of the code under test.
std::string hifenizado(std::string comando) {
  // The caller adds the prefix afterwards: get_by_id becomes get-by-id here and then
  // allow-get-by-id. Both '_' and '-' sort below the lower-case letters, so for these names the
  // replacement keeps the order, and sorted commands give sorted rule names.
  std::ranges::replace(comando, '_', '-');
  return comando;
}

TEST(TabelasAcesso, MapaTemAsDozeTabelasPorOrdemDeBytes) {
  // Collecting the keys by iteration and comparing whole vectors checks the order as well as the
  // set, so a missing, extra or misplaced table fails.
  PluginMap mapa = construir_mapa_plugins();
  std::vector<std::string> chaves;
  for (const auto& [chave, tabela] : mapa) chaves.push_back(chave);
  std::vector<std::string> esperadas;
  for (const auto& t : TABELAS) esperadas.push_back(t.chave);
  EXPECT_EQ(chaves, esperadas);  // "core" before "core:app", "core:window" before "notification"

  // Commands are counted from the expected lists, rules and members from the map. The fixed totals
  // therefore catch an edit that changes the lists here and the tables under test in the same way.
  std::size_t comandos = 0, regras = 0, membros = 0;
  for (const auto& [chave, tabela] : mapa) {
    regras += tabela.rules.size();
    membros += tabela.default_bundle->members.size();
  }
  for (const auto& t : TABELAS) comandos += palavras(t.comandos).size();
  EXPECT_EQ(comandos, 185u);
  // Two rules per command, one allow and one deny: 2 x 185.
  EXPECT_EQ(regras, 370u);
  // The 9 members of "core", 3 of autostart, 17 of notification and 92 of the core:* tables. The
  // last number is also the number of granted commands checked further down.
  EXPECT_EQ(membros, 121u);
}

TEST(TabelasAcesso, CadaTabelaSegueARegraDeNomes) {
  PluginMap mapa = construir_mapa_plugins();
  for (const auto& esperada : TABELAS) {
    SCOPED_TRACE(esperada.chave);
    auto it = mapa.find(esperada.chave);
    ASSERT_NE(it, mapa.end());
    const PluginAccessTable& tabela = it->second;
    std::vector<std::string> comandos = palavras(esperada.comandos);

    // Commands given in byte order, without repeats.
    EXPECT_TRUE(std::ranges::is_sorted(comandos));
    // adjacent_find sees only neighbouring repeats, so it proves there are none at all only
    // together with the sorted order checked just before.
    EXPECT_EQ(std::ranges::adjacent_find(comandos), comandos.end());

    // A fatal check, because the lines that follow read through the optional.
    ASSERT_TRUE(tabela.default_bundle.has_value());
    EXPECT_EQ(tabela.default_bundle->identifier, "default");
    EXPECT_EQ(tabela.default_bundle->description, "");
    EXPECT_EQ(tabela.default_bundle->members, palavras(esperada.membros));
    EXPECT_FALSE(tabela.global_scope_schema.has_value());
    EXPECT_TRUE(tabela.bundles.empty());

    // Rules in stored order: every allow rule, then every deny rule, one command each.
    std::vector<AccessRule> esperadas;
    // The outer loop runs over the prefixes, so all the allow rules come before the first deny
    // rule. For core:resources the expected sequence is allow-close, deny-close; for "core" it is
    // empty.
    for (std::string prefixo : {"allow-", "deny-"}) {
      for (const auto& c : comandos) {
        AccessRule r;
        // The conditional below picks which of the two lists receives the command, and the other
        // stays empty. Since whole rules are compared later, a rule that carried its command on
        // both sides would fail.
        r.identifier = prefixo + hifenizado(c);
        (prefixo == "allow-" ? r.allow_commands : r.deny_commands) = {c};
        esperadas.push_back(r);
      }
    }
    // Has to stop the test on a mismatch: the loop below indexes esperadas by position while it
    // walks the table's rules, and a longer table would run past the end.
    ASSERT_EQ(tabela.rules.size(), esperadas.size());
    std::size_t i = 0;
    for (const auto& [chave, regra] : tabela.rules) {
      // The key and the identifier inside the rule hold the same name twice; a rule stored under
      // another name would be found by one and reported as the other.
      EXPECT_EQ(chave, regra.identifier);
      EXPECT_EQ(regra, esperadas[i]);  // no description, scope or platforms; version 0
      ++i;
    }

    // Members of a plug-in's own table name its allow rules, never a deny rule.
    if (esperada.chave != "core") {
      // "core" is left out because its members, such as core:path:default, name bundles of other
      // tables, and its own rule list is empty.
      for (const auto& m : tabela.default_bundle->members) {
        ASSERT_TRUE(tabela.rules.contains(m)) << m;
        EXPECT_TRUE(m.starts_with("allow-")) << m;
      }
    }
  }
}

// Many command names are contained in others: emit in emit_to, set_icon in set_icon_as_template,
// toggle_maximize in internal_toggle_maximize. Each case looks up one rule by its exact name and
// requires that it holds exactly its own command, so a rule that also took in the longer name
// would fail.
TEST(TabelasAcesso, ComandosContidosNoutrosSaoRegrasSeparadas) {
  PluginMap mapa = construir_mapa_plugins();
  struct Caso {
    const char* tabela;
    const char* regra;
    const char* comando;
  };
  for (auto [t, r, c] :
       {Caso{"autostart", "allow-is-enabled", "is_enabled"},
        Caso{"core:event", "allow-emit", "emit"}, Caso{"core:menu", "allow-remove", "remove"},
        Caso{"core:path", "allow-resolve", "resolve"},
        Caso{"core:tray", "allow-set-icon", "set_icon"},
        Caso{"core:window", "allow-set-focus", "set_focus"},
        Caso{"core:window", "allow-toggle-maximize", "toggle_maximize"},
        Caso{"notification", "deny-is-permission-granted", "is_permission_granted"}}) {
    SCOPED_TRACE(r);
    const AccessRule& regra = mapa.at(t).rules.at(r);
    // The prefix of the identifier decides which list to read; the last case is the one that takes
    // the deny side.
    const auto& lista =
        regra.identifier.starts_with("allow-") ? regra.allow_commands : regra.deny_commands;
    EXPECT_EQ(lista, std::vector<std::string>{c});
  }
  // The shell-version query sorts where the app table keeps it.
  EXPECT_LT(std::string_view("supports_multiple_windows"), COMANDO_VERSAO_SHELL);
  // The two names share "vers" and differ at the next byte, where 'a' sorts before 'i'.
  EXPECT_LT(COMANDO_VERSAO_SHELL, std::string_view("version"));
}

// inserir has two outcomes: an empty optional when the key is new, and the value it displaced when
// the key was taken. The second call must both hand back the old rule and leave the new one in the
// map.
TEST(TabelasAcesso, InserirSubstituiEDevolveOAntigo) {
  MapaOrdenado<AccessRule> regras;
  AccessRule a, b;
  // The rules share an identifier and differ only in their command, so the comparisons below can
  // tell which of them was returned and which was stored.
  a.identifier = b.identifier = "allow-x";
  a.allow_commands = {"x"};
  b.allow_commands = {"y"};
  EXPECT_FALSE(inserir(regras, "allow-x", a).has_value());
  auto devolvido = inserir(regras, "allow-x", b);
  ASSERT_TRUE(devolvido.has_value());
  EXPECT_EQ(*devolvido, a);
  // Still one entry: the second insertion replaced the value under the key and added nothing
  // beside it.
  ASSERT_EQ(regras.size(), 1u);
  EXPECT_EQ(regras.at("allow-x"), b);
}

// The commands the window may call, in byte order. A key is "plugin:", the table's name without
// its "core:" prefix, "|" and the command with underscores: the member allow-get-by-id of
// core:tray gives plugin:tray|get_by_id. There are no keys for autostart and notification, because
// "core" does not list their bundles, although both tables have a default bundle with members.
const char* const CHAVES_CONCEDIDAS[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|versao_shell",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Resolves the unmodified tables and checks each grant, then the complete key list, then that the
// other parts of the result are empty.
TEST(Concessoes, NoventaEDuasChavesSoParaAJanelaPrincipal) {
  auto concessoes = construir_concessoes(construir_mapa_plugins());
  ASSERT_TRUE(concessoes.has_value());
  std::vector<std::string> chaves;
  for (const auto& [chave, lista] : concessoes->allowed) {
    chaves.push_back(chave);
    SCOPED_TRACE(chave);
    // Fatal, since the next line reads the first element. One grant per command also means that no
    // command was reached twice through the bundles.
    ASSERT_EQ(lista.size(), 1u);
    const CommandGrant& g = lista[0];
    // The grant applies to callers in the local context, with no scope attached and no webview
    // pattern; the window pattern is what restricts it.
    EXPECT_TRUE(std::holds_alternative<ContextoLocal>(g.caller_context));
    EXPECT_FALSE(g.scope_ref.has_value());
    EXPECT_TRUE(g.webview_patterns.empty());
    ASSERT_EQ(g.window_patterns.size(), 1u);
    EXPECT_EQ(g.window_patterns[0].texto, "principal");
    EXPECT_TRUE(corresponde(g.window_patterns[0], "principal"));
    // The pattern has to match the whole label. If it matched as a prefix, a window labelled
    // "principal2" would receive the same commands.
    EXPECT_FALSE(corresponde(g.window_patterns[0], "principal2"));
  }
  // Compared as a sequence, so the grants must also iterate in the byte order of their keys.
  EXPECT_EQ(chaves,
            std::vector<std::string>(std::begin(CHAVES_CONCEDIDAS), std::end(CHAVES_CONCEDIDAS)));
  EXPECT_TRUE(concessoes->denied.empty());
  EXPECT_TRUE(concessoes->command_scopes.empty());
  EXPECT_TRUE(concessoes->global_scopes.empty());
  EXPECT_FALSE(concessoes->app_table_declared);
}

TEST(Concessoes, SeguemOsMembrosDosPacotesDefaultDoCore) {
  // A changed bundle changes the grants: they are resolved, not a second list.
  PluginMap mapa = construir_mapa_plugins();
  // The rule already exists in the table but is not a member of the bundle, so adding its name is
  // enough to grant the command. It is separate from allow-internal-toggle-maximize, which the
  // bundle has from the start.
  mapa.at("core:window").default_bundle->members.push_back("allow-toggle-maximize");
  // Only the reference from "core" goes; the core:tray table and its bundle stay in the map. That
  // shows a table's commands are granted through the members of "core" and not because the table
  // exists.
  std::erase(mapa.at("core").default_bundle->members, "core:tray:default");
  auto concessoes = construir_concessoes(mapa);
  ASSERT_TRUE(concessoes.has_value());
  EXPECT_TRUE(concessoes->allowed.contains("plugin:window|toggle_maximize"));
  EXPECT_FALSE(concessoes->allowed.contains("plugin:tray|new"));
  // One command gained and the 12 members of core:tray lost: 92 + 1 - 12 = 81.
  EXPECT_EQ(concessoes->allowed.size(), 92u + 1 - 12);
}

}  // namespace
}  // namespace pratovia::manifesto
