#pragma once

// Glob patterns for window and web-view labels: "*" any run of characters, "?" one
// character, "[abc]", "[a-z]" and "[!abc]" one character of (or not of) a set, "\\" takes
// the next character literally.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pratovia::manifesto {

struct PadraoRotulo {
  struct Literal {
    char c;
    bool operator==(const Literal&) const = default;
  };
  struct Qualquer {  // "?"
    bool operator==(const Qualquer&) const = default;
  };
  struct Sequencia {  // "*"
    bool operator==(const Sequencia&) const = default;
  };
  struct Conjunto {
    bool negado = false;
    std::vector<std::pair<char, char>> intervalos;
    bool operator==(const Conjunto&) const = default;
  };
  using Elemento = std::variant<Literal, Qualquer, Sequencia, Conjunto>;

  std::string texto;
  std::vector<Elemento> elementos;

  bool operator==(const PadraoRotulo&) const = default;
};

struct ErroPadrao {
  std::string mensagem;
};

std::expected<PadraoRotulo, ErroPadrao> compilar_padrao(std::string_view texto);

// Whole-label match.
bool corresponde(const PadraoRotulo& padrao, std::string_view rotulo);

}  // namespace pratovia::manifesto
