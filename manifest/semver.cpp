/*
 * Turns version text into three numbers and two identifier lists, orders two such values, and
 * writes one back as text. Parsing cuts the optional parts off first, build and then pre-release,
 * and reads what remains as the numeric core. The helpers report failures as plain strings, and
 * analisar_versao stops at the first one and wraps it in an ErroVersao that quotes the whole
 * input. Ordering relies on what parsing guarantees: numeric pre-release identifiers have no
 * leading zeros.
 */
#include "manifest/semver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace pratovia::manifesto {

namespace {

bool digito(char c) {
  return c >= '0' && c <= '9';
}

bool caracter_identificador(char c) {
  return digito(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// all_of is true for an empty range, so emptiness has to be refused separately.
bool so_digitos(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, digito);
}

std::unexpected<ErroVersao> erro(std::string_view texto, std::string_view motivo) {
  return std::unexpected(ErroVersao{fmt::format("versão inválida \"{}\": {}", texto, motivo)});
}

// A number of the version core: "0" or a digit other than 0 followed by digits, in u64.
std::expected<std::uint64_t, std::string> numero(std::string_view s, std::string_view nome) {
  if (s.empty()) return std::unexpected(fmt::format("falta o número {}", nome));
  if (!so_digitos(s)) return std::unexpected(fmt::format("o número {} não é numérico", nome));
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(fmt::format("o número {} tem um zero à esquerda", nome));
  std::uint64_t valor = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 still fits (UINT64_MAX itself), while a final 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (valor > (UINT64_MAX - d) / 10)
      return std::unexpected(fmt::format("o número {} é grande demais", nome));
    valor = valor * 10 + d;
  }
  return valor;
}

// Splits on "." and checks each identifier; numeric pre-release identifiers refuse
// leading zeros, build identifiers allow them.
std::expected<std::vector<std::string>, std::string> identificadores(std::string_view s,
                                                                     bool pre_lancamento) {
  std::vector<std::string> lista;
  std::string_view nome = pre_lancamento ? "de pré-lançamento" : "de compilação";
  while (true) {
    auto ponto = s.find('.');
    std::string_view parte = s.substr(0, ponto);
    // Also catches a trailing dot: "rc." yields "rc", then leaves an empty rest that fails on the
    // next pass.
    if (parte.empty()) return std::unexpected(fmt::format("identificador {} vazio", nome));
    if (!std::ranges::all_of(parte, caracter_identificador))
      return std::unexpected(fmt::format("identificador {} com caracteres inválidos", nome));
    // "0" and "01a" pass here, "01" does not.
    if (pre_lancamento && so_digitos(parte) && parte.size() > 1 && parte[0] == '0')
      return std::unexpected(fmt::format("identificador {} com zero à esquerda", nome));
    lista.emplace_back(parte);
    if (ponto == std::string_view::npos) break;
    s.remove_prefix(ponto + 1);
  }
  return lista;
}

std::strong_ordering comparar_identificador(const std::string& a, const std::string& b) {
  bool na = so_digitos(a), nb = so_digitos(b);
  if (na && nb) {
    // No leading zeros, so the longer number is the larger one.
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    // At equal length, text order of digits is numeric order, so identifiers too large for 64 bits
    // still compare correctly.
    return a <=> b;
  }
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::expected<VersaoSemantica, ErroVersao> analisar_versao(std::string_view texto) {
  std::string_view resto = texto;
  VersaoSemantica v;

  std::string_view build;
  // The flags tell an absent part from an empty one: "1.0.0+" must reach identificadores and fail,
  // while "1.0.0" must not.
  bool tem_build = false;
  // The build part goes first because it may itself contain hyphens: "1.0.0+a-b" has no
  // pre-release.
  if (auto mais = resto.find('+'); mais != std::string_view::npos) {
    build = resto.substr(mais + 1);
    resto = resto.substr(0, mais);
    tem_build = true;
  }
  std::string_view pre;
  bool tem_pre = false;
  // Only the first hyphen separates, so "1.0.0-a-b" keeps "a-b" as its one identifier.
  if (auto hifen = resto.find('-'); hifen != std::string_view::npos) {
    pre = resto.substr(hifen + 1);
    resto = resto.substr(0, hifen);
    tem_pre = true;
  }

  std::string_view nomes[3] = {"maior", "menor", "de correcção"};
  std::uint64_t* campos[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto ponto = resto.find('.');
    if (i < 2 && ponto == std::string_view::npos) return erro(texto, "faltam números");
    if (i == 2 && ponto != std::string_view::npos) return erro(texto, "números a mais");
    auto n = numero(resto.substr(0, ponto), nomes[i]);
    if (!n) return erro(texto, n.error());
    *campos[i] = *n;
    if (ponto != std::string_view::npos) resto.remove_prefix(ponto + 1);
  }

  if (tem_pre) {
    auto ids = identificadores(pre, true);
    if (!ids) return erro(texto, ids.error());
    v.pre_release = std::move(*ids);
  }
  if (tem_build) {
    auto ids = identificadores(build, false);
    if (!ids) return erro(texto, ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

// An equal result does not imply ==, which also compares the build lists.
std::strong_ordering comparar_precedencia(const VersaoSemantica& a, const VersaoSemantica& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
  if (a.pre_release.empty()) return std::strong_ordering::greater;
  if (b.pre_release.empty()) return std::strong_ordering::less;
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = comparar_identificador(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // All shared identifiers are equal here, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

std::string texto_versao(const VersaoSemantica& v) {
  std::string s = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) s += "-" + fmt::format("{}", fmt::join(v.pre_release, "."));
  if (!v.build.empty()) s += "+" + fmt::format("{}", fmt::join(v.build, "."));
  return s;
}

}  // namespace pratovia::manifesto
