/*
 * Holds, as constant lists, the default-bundle members and the command names of twelve plug-ins,
 * and turns them into the access map that the grant code reads. Each plug-in has one entry in
 * TABELAS. construir_mapa_plugins walks those entries, and construir_tabela copies the members
 * into the bundle "default" and derives an allow and a deny rule from each command. Members and
 * rules are tied only by spelling: a member must equal the identifier that identificador_regra
 * makes from a command of the same plug-in. The exception is "core", whose members point to other
 * tables.
 */
#include "manifest/acesso.hpp"

#include <array>

namespace pratovia::manifesto {

namespace {

using sv = std::string_view;

// "autostart": the start-with-Windows plug-in.
constexpr std::array<sv, 3> AUTOSTART_MEMBROS = {"allow-enable", "allow-disable",
                                                 "allow-is-enabled"};
// Both lists cover the same three commands, so the default bundle allows the whole plug-in:
// "is_enabled" here pairs with "allow-is-enabled" above. CORE_MEMBROS does not name this plug-in,
// so construir_concessoes makes no grant from its bundle.
constexpr std::array<sv, 3> AUTOSTART_COMANDOS = {"disable", "enable", "is_enabled"};

// "core": only gathers the default bundles of the nine "core:" plug-ins.
constexpr std::array<sv, 9> CORE_MEMBROS = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// Half of the sixteen app commands are default members. "allow-versao-shell" is written out by
// hand while the command list takes COMANDO_VERSAO_SHELL, so a new value for that constant needs
// the same change here; otherwise regra_allow finds no rule for the member and the program aborts.
constexpr std::array<sv, 8> APP_MEMBROS = {
    "allow-version",         "allow-name",
    "allow-versao-shell",    "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows"};
// Commands without a member above, such as "exit", "app_hide" and "remove_data_store", still get
// their two rules, but construir_concessoes makes no grant for them and verificar_permissao then
// refuses them.
constexpr std::array<sv, 16> APP_COMANDOS = {"app_hide",
                                             "app_show",
                                             "bundle_type",
                                             "default_window_icon",
                                             "exit",
                                             "fetch_data_store_identifiers",
                                             "identifier",
                                             "name",
                                             "register_listener",
                                             "remove_data_store",
                                             "remove_listener",
                                             "set_app_theme",
                                             "set_dock_visibility",
                                             "supports_multiple_windows",
                                             COMANDO_VERSAO_SHELL,
                                             "version"};

// Members keep this order in the bundle, while the command lists are in byte order. The grants do
// not depend on the member order, because construir_concessoes sorts the finished keys.
constexpr std::array<sv, 4> EVENT_MEMBROS = {"allow-listen", "allow-unlisten", "allow-emit",
                                             "allow-emit-to"};
// All four commands are default members: "emit_to" pairs with "allow-emit-to".
constexpr std::array<sv, 4> EVENT_COMANDOS = {"emit", "emit_to", "listen", "unlisten"};

// Every image command is a default member, so this table leads to five grant keys, for example
// "plugin:image|from_bytes".
constexpr std::array<sv, 5> IMAGE_MEMBROS = {"allow-new", "allow-from-bytes", "allow-from-path",
                                             "allow-rgba", "allow-size"};
// Names need to be unique only within one list. "new" also stands in the menu and tray lists, but
// each plug-in has its own rule map and chave_comando puts the plug-in name into the grant key, so
// they do not collide.
constexpr std::array<sv, 5> IMAGE_COMANDOS = {"from_bytes", "from_path", "new", "rgba", "size"};

// Covers all 22 menu commands. "allow-set-as-window-menu" and
// "allow-set-as-windows-menu-for-nsapp" belong to two different commands, so the exact spelling
// matters when editing.
constexpr std::array<sv, 22> MENU_MEMBROS = {"allow-new",
                                             "allow-append",
                                             "allow-prepend",
                                             "allow-insert",
                                             "allow-remove",
                                             "allow-remove-at",
                                             "allow-items",
                                             "allow-get",
                                             "allow-popup",
                                             "allow-create-default",
                                             "allow-set-as-app-menu",
                                             "allow-set-as-window-menu",
                                             "allow-text",
                                             "allow-set-text",
                                             "allow-is-enabled",
                                             "allow-set-enabled",
                                             "allow-set-accelerator",
                                             "allow-set-as-windows-menu-for-nsapp",
                                             "allow-set-as-help-menu-for-nsapp",
                                             "allow-is-checked",
                                             "allow-set-checked",
                                             "allow-set-icon"};
// The stated length must follow the number of names. One name too many does not compile, but one
// too few leaves an empty string_view at the end, which construir_tabela would turn into the rules
// "allow-" and "deny-".
constexpr std::array<sv, 22> MENU_COMANDOS = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};

// Lookups compare whole identifiers, so "allow-resolve" does not cover "resolve_directory"; each
// of the two needs its own member.
constexpr std::array<sv, 8> PATH_MEMBROS = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};
// These eight names become sixteen rules, from "allow-basename" to "deny-resolve-directory".
constexpr std::array<sv, 8> PATH_COMANDOS = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};

// The window table has a command "close" too, but no default member for it. As a result
// "plugin:resources|close" is granted and "plugin:window|close" is not.
constexpr std::array<sv, 1> RESOURCES_MEMBROS = {"allow-close"};
constexpr std::array<sv, 1> RESOURCES_COMANDOS = {"close"};

// All twelve tray commands are default members. "set_icon" is thus granted for the tray and,
// through its own list, for the menu, but not for the window, whose members leave it out.
constexpr std::array<sv, 12> TRAY_MEMBROS = {"allow-new",
                                             "allow-get-by-id",
                                             "allow-remove-by-id",
                                             "allow-set-icon",
                                             "allow-set-menu",
                                             "allow-set-tooltip",
                                             "allow-set-title",
                                             "allow-set-visible",
                                             "allow-set-temp-dir-path",
                                             "allow-set-icon-as-template",
                                             "allow-set-icon-with-as-template",
                                             "allow-set-show-menu-on-left-click"};
// A new command needs its name here to get rules, and a member above if the default bundle is to
// allow it. Forgetting the member only leaves the command without a grant; a member without its
// command makes construir_concessoes abort.
constexpr std::array<sv, 12> TRAY_COMANDOS = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};

// Only four of the eighteen webview commands are in the default bundle. Adding a member here
// widens what the window "principal" may call, with no other change needed.
constexpr std::array<sv, 4> WEBVIEW_MEMBROS = {"allow-get-all-webviews", "allow-webview-position",
                                               "allow-webview-size",
                                               "allow-internal-toggle-devtools"};
// The fourteen commands without a member, among them "create_webview", "print" and
// "webview_close", exist as rules but get no grant.
constexpr std::array<sv, 18> WEBVIEW_COMANDOS = {"clear_all_browsing_data",
                                                 "create_webview",
                                                 "create_webview_window",
                                                 "get_all_webviews",
                                                 "internal_toggle_devtools",
                                                 "print",
                                                 "reparent",
                                                 "set_webview_auto_resize",
                                                 "set_webview_background_color",
                                                 "set_webview_focus",
                                                 "set_webview_position",
                                                 "set_webview_size",
                                                 "set_webview_zoom",
                                                 "webview_close",
                                                 "webview_hide",
                                                 "webview_position",
                                                 "webview_show",
                                                 "webview_size"};

// Names 28 of the 79 window commands, largely those that read state. "internal_toggle_maximize" is
// a member while "toggle_maximize" is not, so a page gets only the first of the two through the
// default bundle.
constexpr std::array<sv, 28> WINDOW_MEMBROS = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize"};
// The longest list: 79 names give 158 rules. The 51 names without a default member include
// "close", "hide", "set_size" and "start_dragging"; each of them needs a member above before
// construir_concessoes grants it.
constexpr std::array<sv, 79> WINDOW_COMANDOS = {"activity_name",
                                                "available_monitors",
                                                "center",
                                                "close",
                                                "create",
                                                "current_monitor",
                                                "cursor_position",
                                                "destroy",
                                                "get_all_windows",
                                                "hide",
                                                "inner_position",
                                                "inner_size",
                                                "internal_toggle_maximize",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "maximize",
                                                "minimize",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "request_user_attention",
                                                "scale_factor",
                                                "scene_identifier",
                                                "set_always_on_bottom",
                                                "set_always_on_top",
                                                "set_background_color",
                                                "set_badge_count",
                                                "set_badge_label",
                                                "set_closable",
                                                "set_content_protected",
                                                "set_cursor_grab",
                                                "set_cursor_icon",
                                                "set_cursor_position",
                                                "set_cursor_visible",
                                                "set_decorations",
                                                "set_effects",
                                                "set_enabled",
                                                "set_focus",
                                                "set_focusable",
                                                "set_fullscreen",
                                                "set_fullscreen_on_monitor",
                                                "set_icon",
                                                "set_ignore_cursor_events",
                                                "set_max_size",
                                                "set_maximizable",
                                                "set_min_size",
                                                "set_minimizable",
                                                "set_overlay_icon",
                                                "set_position",
                                                "set_progress_bar",
                                                "set_resizable",
                                                "set_shadow",
                                                "set_simple_fullscreen",
                                                "set_size",
                                                "set_size_constraints",
                                                "set_skip_taskbar",
                                                "set_theme",
                                                "set_title",
                                                "set_title_bar_style",
                                                "set_visible_on_all_workspaces",
                                                "show",
                                                "start_dragging",
                                                "start_resize_dragging",
                                                "theme",
                                                "title",
                                                "toggle_maximize",
                                                "unmaximize",
                                                "unminimize"};

// Covers all seventeen commands, but the bundle stays out of the grants: construir_concessoes
// starts from the "core" members, and none of them leads to "notification".
constexpr std::array<sv, 17> NOTIFICATION_MEMBROS = {"allow-is-permission-granted",
                                                     "allow-request-permission",
                                                     "allow-notify",
                                                     "allow-register-action-types",
                                                     "allow-register-listener",
                                                     "allow-remove-listener",
                                                     "allow-cancel",
                                                     "allow-get-pending",
                                                     "allow-remove-active",
                                                     "allow-get-active",
                                                     "allow-check-permissions",
                                                     "allow-show",
                                                     "allow-batch",
                                                     "allow-list-channels",
                                                     "allow-delete-channel",
                                                     "allow-create-channel",
                                                     "allow-permission-state"};
// "register_listener" and "remove_listener" are also app commands. They are granted there under
// "plugin:app|", which does not open the notification commands of the same name.
constexpr std::array<sv, 17> NOTIFICATION_COMANDOS = {"batch",
                                                      "cancel",
                                                      "check_permissions",
                                                      "create_channel",
                                                      "delete_channel",
                                                      "get_active",
                                                      "get_pending",
                                                      "is_permission_granted",
                                                      "list_channels",
                                                      "notify",
                                                      "permission_state",
                                                      "register_action_types",
                                                      "register_listener",
                                                      "remove_active",
                                                      "remove_listener",
                                                      "request_permission",
                                                      "show"};

// The spans and keys point at constants with static storage, so they stay valid for the whole run.
// "core" has an empty command list, so its table holds the bundle and no rules. Each "core:" key
// must equal a CORE_MEMBROS entry without ":default": "core:tray:default" is looked up as
// "core:tray". A mismatch makes construir_concessoes abort.
const std::array<DadosTabela, 12> TABELAS = {{
    {"autostart", AUTOSTART_MEMBROS, AUTOSTART_COMANDOS},
    {"core", CORE_MEMBROS, {}},
    {"core:app", APP_MEMBROS, APP_COMANDOS},
    {"core:event", EVENT_MEMBROS, EVENT_COMANDOS},
    {"core:image", IMAGE_MEMBROS, IMAGE_COMANDOS},
    {"core:menu", MENU_MEMBROS, MENU_COMANDOS},
    {"core:path", PATH_MEMBROS, PATH_COMANDOS},
    {"core:resources", RESOURCES_MEMBROS, RESOURCES_COMANDOS},
    {"core:tray", TRAY_MEMBROS, TRAY_COMANDOS},
    {"core:webview", WEBVIEW_MEMBROS, WEBVIEW_COMANDOS},
    {"core:window", WINDOW_MEMBROS, WINDOW_COMANDOS},
    {"notification", NOTIFICATION_MEMBROS, NOTIFICATION_COMANDOS},
}};

// Makes a rule that names exactly one command, in one of its two lists, and leaves the other list
// empty. regra_allow relies on this when it accepts only rules with a single allowed command.
// Description, scopes and platforms stay unset and the version stays 0.
AccessRule regra(std::string_view prefixo, std::string_view comando) {
  AccessRule r;
  r.identifier = identificador_regra(prefixo, comando);
  // Any prefix other than exactly "allow-" produces a deny rule. The command keeps its underscores
  // here: "deny-" with "set_icon" gives the identifier "deny-set-icon" and the denied command
  // "set_icon".
  if (prefixo == "allow-")
    r.allow_commands.emplace_back(comando);
  else
    r.deny_commands.emplace_back(comando);
  return r;
}

}  // namespace

// The conversion loses information, since "a_b" and "a-b" give the same identifier. That is why
// the grant code reads the command from the rule's allow_commands and does not rebuild it from the
// identifier.
std::string identificador_regra(std::string_view prefixo, std::string_view comando) {
  std::string id(prefixo);
  // Only the command is converted; the prefix is taken as it stands. "allow-" with "is_enabled"
  // becomes "allow-is-enabled".
  for (char c : comando) id.push_back(c == '_' ? '-' : c);
  return id;
}

// Returns a view of TABELAS, not a copy, so the caller owns nothing and nothing has to be
// released.
std::span<const DadosTabela> dados_tabelas() {
  return TABELAS;
}

// Copies every name into strings of its own, so the result does not depend on the lifetime of
// `dados`. Members are not checked against the rules here; a misspelt one in a "core:" table comes
// to light when construir_concessoes resolves it. The bundle goes into default_bundle only, and
// `bundles` stays empty.
PluginAccessTable construir_tabela(const DadosTabela& dados) {
  PluginAccessTable tabela;
  tabela.default_bundle = AccessBundle{
      .identifier = "default",
      .description = "",
      .members = {dados.membros.begin(), dados.membros.end()},
  };
  // All allow rules, then all deny rules: ascending identifier order.
  for (std::string_view prefixo : {"allow-", "deny-"}) {
    // The order holds after conversion because the names use only lower-case letters and "_", and
    // both "_" and "-" sort before those letters. The map would sort the rules in any case, so
    // correct lookups do not depend on it.
    for (std::string_view comando : dados.comandos) {
      AccessRule r = regra(prefixo, comando);
      // The key is copied before the rule is moved. Passing r.identifier and std::move(r) in the
      // same call would leave open which parameter is set up first, and the key could then be read
      // from an emptied rule.
      std::string chave = r.identifier;
      // The returned old value is ignored: a command listed twice would replace its rule with an
      // equal one, without any notice.
      inserir(tabela.rules, std::move(chave), std::move(r));
    }
  }
  // A plug-in with three commands, such as "autostart", ends up with six rules here, and "core"
  // with none.
  return tabela;
}

// Builds a fresh, independent map on each call, so a caller that needs it repeatedly should keep
// the result. The twelve tables hold 370 rules in all, two for each of 185 commands.
PluginMap construir_mapa_plugins() {
  PluginMap mapa;
  // The keys are distinct, so no table replaces another. A repeated key in TABELAS would silently
  // keep only the later table.
  for (const DadosTabela& dados : TABELAS)
    inserir(mapa, std::string(dados.chave), construir_tabela(dados));
  return mapa;
}

}  // namespace pratovia::manifesto
