#pragma once

// Semantic Versioning 2.0.0: the version of the program's package is kept parsed.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pratovia::manifesto {

struct VersaoSemantica {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+", in the order written.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const VersaoSemantica&) const = default;
};

struct ErroVersao {
  std::string mensagem;
};

// Parses the whole text: three numbers without leading zeros, optionally "-" and
// pre-release identifiers, optionally "+" and build identifiers. Nothing else is accepted
// (no "v" prefix, no spaces).
std::expected<VersaoSemantica, ErroVersao> analisar_versao(std::string_view texto);

// Precedence as the standard defines it: build metadata takes no part, a release is above
// its pre-releases, numeric identifiers compare as numbers and below alphanumeric ones.
std::strong_ordering comparar_precedencia(const VersaoSemantica& a, const VersaoSemantica& b);

// The canonical text of the version ("0.5.0", "1.0.0-rc.1+exp.sha.5114f85").
std::string texto_versao(const VersaoSemantica& versao);

}  // namespace pratovia::manifesto
