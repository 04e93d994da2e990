/*
 * Turns the plug-in map into the grants of the window "principal" and decides for each call
 * whether the page may make it. construir_concessoes runs first and follows the "core" bundle
 * through the "core:" tables to their commands; its result goes into an AccessAuthority.
 * verificar_permissao then reduces the page address to an origin with origem_de_url and weighs
 * origin, command and window label. Tables that contradict each other end the program, while a
 * refused call is an ordinary error value.
 */
#include "manifest/concessoes.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pratovia::manifesto {

namespace {

constexpr std::string_view PREFIXO_CORE = "core:";
constexpr std::string_view SUFIXO_DEFAULT = ":default";
constexpr std::string_view PREFIXO_ALLOW = "allow-";

// Prints with an explicit length because a string_view need not end in a zero byte.
[[noreturn]] void invariante_quebrada(std::string_view mensagem) {
  std::fprintf(stderr, "manifesto: %.*s\n", static_cast<int>(mensagem.size()), mensagem.data());
  std::abort();
}

// A deny identifier such as "deny-new" fails here too, since its rule has no allowed command. The
// returned reference points into `tabela`.
const AccessRule& regra_allow(const PluginAccessTable& tabela, std::string_view id) {
  auto it = tabela.rules.find(id);
  if (it == tabela.rules.end() || it->second.allow_commands.size() != 1)
    invariante_quebrada(fmt::format("the bundle member {} names no allow rule", id));
  return it->second;
}

// Converts ASCII letters only, so the result does not depend on the locale.
std::string minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool origem_propria(std::string_view origem) {
  return origem == ORIGEM_CONTEUDO_PROPRIO;
}

bool origem_dashboard(std::string_view origem, std::optional<std::uint16_t> porta) {
  if (!porta) return false;
  return origem == fmt::format("http://localhost:{}", *porta) ||
         origem == fmt::format("http://127.0.0.1:{}", *porta);
}

// One matching pattern in any grant is enough, and a grant with no patterns matches no window. The
// window label is also what the webview patterns are tested against.
bool concessao_aplica(const std::vector<CommandGrant>& lista, std::string_view janela) {
  return std::ranges::any_of(lista, [&](const CommandGrant& g) {
    return std::ranges::any_of(g.window_patterns,
                               [&](const PadraoRotulo& p) { return corresponde(p, janela); }) ||
           std::ranges::any_of(g.webview_patterns,
                               [&](const PadraoRotulo& p) { return corresponde(p, janela); });
  });
}

std::unexpected<ErroAcesso> recusado(std::string_view comando) {
  return std::unexpected(ErroAcesso{fmt::format("Command {} not allowed by ACL", comando)});
}

}  // namespace

std::string chave_comando(std::string_view plugin, std::string_view comando) {
  return fmt::format("plugin:{}|{}", plugin, comando);
}

std::expected<GrantTable, ErroPadrao> construir_concessoes(const PluginMap& plugins) {
  auto core = plugins.find("core");
  if (core == plugins.end() || !core->second.default_bundle)
    invariante_quebrada("the plug-in map has no \"core\" bundle \"default\"");

  // The keys first, then one grant per key in ascending key order.
  std::vector<std::string> chaves;
  // For example, "core:menu:default" gives the table "core:menu" and the plug-in "menu"; its
  // member "allow-is-enabled" leads to the command "is_enabled" and the key
  // "plugin:menu|is_enabled". The current lists yield 92 keys.
  for (const std::string& membro : core->second.default_bundle->members) {
    std::string_view m = membro;
    if (!m.starts_with(PREFIXO_CORE) || !m.ends_with(SUFIXO_DEFAULT))
      invariante_quebrada(fmt::format("unexpected member {} of the core bundle", m));
    std::string_view chave_tabela = m.substr(0, m.size() - SUFIXO_DEFAULT.size());
    std::string_view plugin = chave_tabela.substr(PREFIXO_CORE.size());
    auto tabela = plugins.find(chave_tabela);
    if (tabela == plugins.end() || !tabela->second.default_bundle)
      invariante_quebrada(fmt::format("no table {} with a bundle \"default\"", chave_tabela));
    for (const std::string& id : tabela->second.default_bundle->members)
      chaves.push_back(chave_comando(plugin, regra_allow(tabela->second, id).allow_commands[0]));
  }
  std::ranges::sort(chaves);

  GrantTable tabela;
  for (std::string& chave : chaves) {
    // Compiled anew for each key because the pattern is moved into the grant. A failure discards
    // the whole table, so no partial set of grants is returned.
    auto padrao = compilar_padrao(JANELA_PRINCIPAL);
    if (!padrao) return std::unexpected(padrao.error());
    CommandGrant g{.caller_context = ContextoLocal{},
                   .window_patterns = {std::move(*padrao)},
                   .webview_patterns = {},
                   .scope_ref = std::nullopt};
    inserir(tabela.allowed, std::move(chave), std::vector<CommandGrant>{std::move(g)});
  }
  return tabela;
}

std::optional<std::string> origem_de_url(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r || !r->has_authority()) return std::nullopt;
  std::string esquema = minusculas(r->scheme());
  std::string anfitriao = minusculas(r->encoded_host());
  if (anfitriao.empty()) return std::nullopt;
  std::string origem = fmt::format("{}://{}", esquema, anfitriao);
  if (r->has_port() && !r->port().empty()) {
    // A port beyond 16 bits names no server: such a page has no usable origin.
    std::string_view p = r->port();
    unsigned long valor = 0;
    for (char c : p) {
      // Checking after each digit keeps the value at or below 655359, so a long port cannot
      // overflow.
      valor = valor * 10 + static_cast<unsigned long>(c - '0');
      if (valor > 65535) return std::nullopt;
    }
    bool padrao = (esquema == "http" && valor == 80) || (esquema == "https" && valor == 443);
    if (!padrao) origem += fmt::format(":{}", valor);
  }
  return origem;
}

std::expected<void, ErroAcesso> verificar_permissao(const AccessAuthority& autoridade,
                                                    const PedidoComando& pedido) {
  std::optional<std::string> origem = origem_de_url(pedido.url_pagina);
  bool propria = origem && origem_propria(*origem);

  if (pedido.comando.starts_with("plugin:")) {
    // Plug-in commands need the program's own origin before any grant is looked at; the
    // dashboard's origin does not help here.
    if (!propria) return recusado(pedido.comando);
    const GrantTable& g = autoridade.grants;
    // A matching denial wins over a grant. construir_concessoes leaves `denied` empty, so its
    // tables refuse only by a missing grant.
    if (auto d = g.denied.find(pedido.comando);
        d != g.denied.end() && concessao_aplica(d->second, pedido.janela))
      return recusado(pedido.comando);
    auto a = g.allowed.find(pedido.comando);
    if (a == g.allowed.end() || !concessao_aplica(a->second, pedido.janela))
      return recusado(pedido.comando);
    return {};
  }

  if (propria) return {};
  bool desktop = std::ranges::find(COMANDOS_DESKTOP, pedido.comando) != COMANDOS_DESKTOP.end();
  if (desktop && origem && origem_dashboard(*origem, pedido.porta_dashboard)) return {};
  return recusado(pedido.comando);
}

}  // namespace pratovia::manifesto
