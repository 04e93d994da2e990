/*
 * Compiles a label glob into a list of elements and matches whole labels against it. Syntax errors
 * are found at compile time and reported with a position, so matching itself cannot fail on a bad
 * pattern. Characters are compared as single bytes, without regard to encoding.
 */
#include "manifest/padrao.hpp"

#include <fmt/format.h>

namespace pratovia::manifesto {

std::expected<PadraoRotulo, ErroPadrao> compilar_padrao(std::string_view texto) {
  PadraoRotulo p;
  p.texto = std::string(texto);
  auto erro = [&](std::size_t pos, std::string_view motivo) {
    return std::unexpected(
        ErroPadrao{fmt::format("padrão inválido \"{}\" na posição {}: {}", texto, pos, motivo)});
  };
  for (std::size_t i = 0; i < texto.size(); ++i) {
    char c = texto[i];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (p.elementos.empty() ||
          !std::holds_alternative<PadraoRotulo::Sequencia>(p.elementos.back()))
        p.elementos.emplace_back(PadraoRotulo::Sequencia{});
    } else if (c == '?') {
      p.elementos.emplace_back(PadraoRotulo::Qualquer{});
    } else if (c == '\\') {
      if (i + 1 == texto.size()) return erro(i, "escape sem caracter");
      p.elementos.emplace_back(PadraoRotulo::Literal{texto[++i]});
    } else if (c == '[') {
      std::size_t inicio = i++;
      PadraoRotulo::Conjunto conjunto;
      if (i < texto.size() && texto[i] == '!') {
        conjunto.negado = true;
        ++i;
      }
      bool fechado = false;
      // A "]" in first place is a member of the set, so "[]a]" accepts "]" or "a", and a set can
      // never be empty.
      for (bool primeiro = true; i < texto.size(); primeiro = false) {
        char a = texto[i];
        if (a == ']' && !primeiro) {
          fechado = true;
          break;
        }
        char b = a;
        // A "-" just before the closing "]" is an ordinary member: "[a-]" accepts "a" or "-".
        if (i + 2 < texto.size() && texto[i + 1] == '-' && texto[i + 2] != ']') {
          b = texto[i + 2];
          if (static_cast<unsigned char>(b) < static_cast<unsigned char>(a))
            return erro(i, "intervalo invertido");
          i += 3;
        } else {
          ++i;
        }
        conjunto.intervalos.emplace_back(a, b);
      }
      if (!fechado) return erro(inicio, "conjunto por fechar");
      p.elementos.emplace_back(std::move(conjunto));
    } else {
      p.elementos.emplace_back(PadraoRotulo::Literal{c});
    }
  }
  return p;
}

namespace {

// Tests one character against one element. Sequencia must be handled by the caller, since std::get
// would throw on it.
bool um(const PadraoRotulo::Elemento& e, char c) {
  if (auto* l = std::get_if<PadraoRotulo::Literal>(&e)) return l->c == c;
  if (std::holds_alternative<PadraoRotulo::Qualquer>(e)) return true;
  const auto& conjunto = std::get<PadraoRotulo::Conjunto>(e);
  auto u = static_cast<unsigned char>(c);
  bool dentro = false;
  for (auto [a, b] : conjunto.intervalos)
    if (u >= static_cast<unsigned char>(a) && u <= static_cast<unsigned char>(b)) dentro = true;
  return dentro != conjunto.negado;
}

}  // namespace

bool corresponde(const PadraoRotulo& padrao, std::string_view rotulo) {
  // Greedy match with one back-tracking point at the last "*": linear in practice.
  const auto& el = padrao.elementos;
  std::size_t e = 0, r = 0;
  std::size_t estrela = SIZE_MAX, retomar = 0;
  while (r < rotulo.size()) {
    if (e < el.size() && std::holds_alternative<PadraoRotulo::Sequencia>(el[e])) {
      estrela = e++;
      retomar = r;
    } else if (e < el.size() && um(el[e], rotulo[r])) {
      ++e;
      ++r;
    } else if (estrela != SIZE_MAX) {
      // Lets the last star swallow one more character and retries from there. For "a*bc" on
      // "abbc", the first "b" matches but "c" then fails on the second "b", so the star takes the
      // first "b" and the rest matches.
      e = estrela + 1;
      r = ++retomar;
    } else {
      return false;
    }
  }
  while (e < el.size() && std::holds_alternative<PadraoRotulo::Sequencia>(el[e])) ++e;
  // Stars left over match nothing; any other element left over means the label was too short.
  return e == el.size();
}

}  // namespace pratovia::manifesto
