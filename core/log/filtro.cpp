/*
 * Turns filter text into a default limit and a list of directives, and decides for a record
 * whether they let it through. Parsing stops at the first bad directive and returns its text as
 * the error, which filtro_ou_padrao replaces with the default filter. The decision relies on
 * Limite being declared from quietest to most verbose, so that a record's level compares with a
 * limit by <=.
 */
#include "core/log/filtro.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/texto.hpp"

namespace pratovia::log {
namespace {

std::optional<Limite> ler_limite(std::string_view texto) {
  const std::string t = minusculas(texto);
  if (t == "off") return Limite::desligado;
  if (t == "error") return Limite::erro;
  if (t == "warn") return Limite::aviso;
  if (t == "info") return Limite::info;
  if (t == "debug") return Limite::depuracao;
  if (t == "trace") return Limite::rastreio;
  return std::nullopt;
}

std::string_view aparar_ascii(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// A module path: letters, digits, "_", "-", "." and "::" separators.
bool alvo_valido(std::string_view alvo) {
  // An empty target is refused, so "=debug" is an error and not a directive that covers
  // everything.
  if (alvo.empty()) return false;
  for (const char c : alvo) {
    const bool permitido = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':';
    if (!permitido) return false;
  }
  return true;
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool cobre(std::string_view diretiva, std::string_view alvo) {
  if (!alvo.starts_with(diretiva)) return false;
  const std::string_view resto = alvo.substr(diretiva.size());
  return resto.empty() || resto.starts_with("::");
}

// Mapped case by case because the two enums are offset: Limite starts with desligado, so
// Nivel::erro is 0 while Limite::erro is 1.
Limite limite_de(Nivel nivel) {
  switch (nivel) {
    case Nivel::erro:
      return Limite::erro;
    case Nivel::aviso:
      return Limite::aviso;
    case Nivel::info:
      return Limite::info;
    case Nivel::depuracao:
      return Limite::depuracao;
    case Nivel::rastreio:
      return Limite::rastreio;
  }
  std::abort();
}

}  // namespace

std::expected<Filtro, std::string> analisar_filtro(std::string_view texto) {
  Filtro filtro;
  while (true) {
    const auto virgula = texto.find(',');
    // Without a comma virgula is npos and substr takes all that is left. A piece that is empty
    // after trimming, as in "info,,", is skipped.
    const std::string_view diretiva = aparar_ascii(texto.substr(0, virgula));
    if (!diretiva.empty()) {
      const auto igual = diretiva.find('=');
      if (igual == diretiva.npos) {
        // A level word is tried before a target, so a target named "info" needs the form
        // "info=debug". A later level alone replaces an earlier one.
        if (const auto limite = ler_limite(diretiva)) {
          filtro.padrao = *limite;
        } else if (alvo_valido(diretiva)) {
          filtro.diretivas.push_back(Diretiva{std::string(diretiva), Limite::rastreio});
        } else {
          return std::unexpected(fmt::format("diretiva inválida: {}", diretiva));
        }
      } else {
        const std::string_view alvo = aparar_ascii(diretiva.substr(0, igual));
        const auto limite = ler_limite(aparar_ascii(diretiva.substr(igual + 1)));
        if (!limite || !alvo_valido(alvo)) {
          return std::unexpected(fmt::format("diretiva inválida: {}", diretiva));
        }
        filtro.diretivas.push_back(Diretiva{std::string(alvo), *limite});
      }
    }
    if (virgula == texto.npos) break;
    texto.remove_prefix(virgula + 1);
  }
  return filtro;
}

Filtro filtro_ou_padrao(const std::optional<std::string>& valor) {
  if (valor && utf8_valido(*valor)) {
    if (auto filtro = analisar_filtro(*valor)) return std::move(*filtro);
  }
  // Dereferenced without a check, so FILTRO_PADRAO must stay a text that analisar_filtro accepts.
  return *analisar_filtro(FILTRO_PADRAO);
}

Filtro filtro_tudo() {
  return Filtro{Limite::rastreio, {}};
}

bool admite(const Filtro& filtro, Nivel nivel, std::string_view alvo) {
  Limite limite = filtro.padrao;
  std::size_t melhor = 0;
  bool encontrada = false;
  for (const Diretiva& d : filtro.diretivas) {
    if (!cobre(d.alvo, alvo)) continue;
    // With "info,a=warn,a::b=debug", a DEBUG record from "a::b::c" matches both targets: length 4
    // beats 1, so the limit is depuracao and the record passes.
    if (!encontrada || d.alvo.size() >= melhor) {
      limite = d.limite;
      melhor = d.alvo.size();
      encontrada = true;
    }
  }
  return limite_de(nivel) <= limite;
}

}  // namespace pratovia::log
