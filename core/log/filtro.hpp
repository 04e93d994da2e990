#pragma once

// Which records are written. The filter text is a comma-separated list of directives:
//   "info"                    a level alone: the level of every target no directive names;
//   "pratovia_core=debug"     a target and a level: that target and the module paths under it
//                             ("a::b" covers "a::b" and "a::b::c", not "a::bc");
//   "pratovia_core"           a target alone: everything from it.
// Levels are error, warn, info, debug, trace and off, in any case. The directive with the
// longest matching target wins (the later one among equals). Without a level alone, records
// that no directive covers are written from ERROR up. "" is a filter without directives.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace pratovia::log {

// Default filter of the program: INFO and above everywhere, DEBUG and above from the core.
inline constexpr std::string_view FILTRO_PADRAO = "info,pratovia_core=debug";

// The most verbose level a directive lets through; `desligado` lets nothing through.
enum class Limite { desligado, erro, aviso, info, depuracao, rastreio };

struct Diretiva {
  std::string alvo;
  Limite limite;
};

struct Filtro {
  Limite padrao = Limite::erro;
  std::vector<Diretiva> diretivas;
};

// Parses a filter text; the error names the directive that does not parse.
std::expected<Filtro, std::string> analisar_filtro(std::string_view texto);

// The filter of the variable's value: when the value is missing, not valid UTF-8 or does not
// parse, the default filter, without a message.
Filtro filtro_ou_padrao(const std::optional<std::string>& valor);

// A filter that admits every record.
Filtro filtro_tudo();

bool admite(const Filtro& filtro, Nivel nivel, std::string_view alvo);

}  // namespace pratovia::log
