/*
 * Copies a handler's reply into plain strings, so tests can check it without the HTTP library's
 * types and after the reply is gone. ver() fills the view and cabecalho() searches it.
 */
#pragma once

// A handler's reply as tests read it: status, headers by case-insensitive name, body.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "core/servidor/respostas.hpp"

namespace pratovia::testing {

struct VistaResposta {
  unsigned estado = 0;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;

  // The first match wins; repeated headers remain visible in cabecalhos.
  std::optional<std::string> cabecalho(std::string_view nome) const {
    for (const auto& [n, v] : cabecalhos)
      if (boost::beast::iequals(n, nome)) return v;
    return std::nullopt;
  }
};

inline VistaResposta ver(const Resposta& r) {
  VistaResposta v;
  // The numeric form also keeps codes the library has no name for.
  v.estado = r.result_int();
  for (const auto& campo : r) v.cabecalhos.emplace_back(campo.name_string(), campo.value());
  v.corpo = r.body();
  return v;
}

}  // namespace pratovia::testing
