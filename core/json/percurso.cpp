#include "core/json/percurso.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pratovia::json {
namespace {

// Bytes that stand for themselves in a string: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> SIMPLES = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool espaco(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool digito(char c) {
  return c >= '0' && c <= '9';
}

// Rejects what nlohmann's lexer rejects; values are not made.
struct Leitura {
  explicit Leitura(std::string_view texto) : p(texto.data()), fim(texto.data() + texto.size()) {}

  // Past white space; the byte there, or 0 at the end (a NUL byte also ends the text where a
  // token would begin).
  char proximo() {
    while (p < fim && espaco(*p)) ++p;
    return p < fim ? *p : '\0';
  }
  void avancar() { ++p; }
  // Whether the text ended where more was needed: whatever failed there might have gone on.
  bool no_fim() const { return p == fim; }
  bool marca() {
    constexpr std::string_view MARCA = "\xEF\xBB\xBF";
    if (p == fim || *p != MARCA[0]) return true;
    if (!literal(MARCA)) return false;
    return true;
  }

  // A string whose opening quote is at the current byte.
  bool texto(TextoNoDocumento& lido) {
    // Most strings are printable ASCII: one look at each byte does.
    const char* q = p + 1;
    while (q < fim && SIMPLES[static_cast<unsigned char>(*q)]) ++q;
    if (q < fim && *q == '"') {
      lido = TextoNoDocumento{std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)), false};
      p = q + 1;
      return true;
    }
    const char* const fecho = fecho_do_texto(p + 1, fim);
    if (!fecho) {
      faltou = true;
      return false;
    }
    const std::string_view conteudo(p + 1, static_cast<std::size_t>(fecho - p - 1));
    if (!texto_valido(conteudo)) return false;
    lido = TextoNoDocumento{conteudo, conteudo.find('\\') != std::string_view::npos};
    p = fecho + 1;
    return true;
  }

  bool literal(std::string_view palavra) {
    const auto resta = static_cast<std::size_t>(fim - p);
    if (resta < palavra.size()) {
      faltou = palavra.starts_with(std::string_view(p, resta));
      return false;
    }
    if (std::string_view(p, palavra.size()) != palavra) return false;
    p += palavra.size();
    return true;
  }

  // A number starting at the current byte; refused as nlohmann refuses it, also when its
  // double is infinite.
  bool numero() {
    const char* const inicio = p;
    if (p < fim && *p == '-') ++p;
    const char* const inteiro = p;
    if (p == fim || !digito(*p)) return falta_se_no_fim();
    if (*p++ != '0')
      while (p < fim && digito(*p)) ++p;
    const char* const fim_inteiro = p;
    const char* fracao = p;
    if (p < fim && *p == '.') {
      fracao = ++p;
      if (p == fim || !digito(*p)) return falta_se_no_fim();
      while (p < fim && digito(*p)) ++p;
    }
    const char* const fim_fracao = p;
    std::int64_t expoente = 0;
    if (p < fim && (*p == 'e' || *p == 'E')) {
      ++p;
      bool negativo = false;
      if (p < fim && (*p == '+' || *p == '-')) negativo = *p++ == '-';
      if (p == fim || !digito(*p)) return falta_se_no_fim();
      for (; p < fim && digito(*p); ++p)
        if (expoente < 1'000'000'000) expoente = expoente * 10 + (*p - '0');
      if (negativo) expoente = -expoente;
    }
    // The parser makes a double of any number that is no 64-bit integer, refused when infinite.
    return finito(inicio, p, inteiro, fim_inteiro, fracao, fim_fracao, expoente);
  }

  const char* p;
  const char* const fim;
  // A token was cut by the end of the text (an open string, "tru", "1e").
  bool faltou = false;

  bool falta_se_no_fim() {
    faltou = no_fim();
    return false;
  }

  // Whether the double of the number [inicio, ate) is finite (every 64-bit integer is). Only a
  // value of 10^308 or more can be infinite: below, no double needs to be made.
  static bool finito(const char* inicio, const char* ate, const char* inteiro,
                     const char* fim_inteiro, const char* fracao, const char* fim_fracao,
                     std::int64_t expoente) {
    // The power of ten of the first digit that is not 0.
    std::int64_t potencia = 0;
    const char* d = inteiro;
    while (d < fim_inteiro && *d == '0') ++d;
    if (d < fim_inteiro) {
      potencia = fim_inteiro - d - 1;
    } else {
      d = fracao;
      while (d < fim_fracao && *d == '0') ++d;
      if (d == fim_fracao) return true;  // zero
      potencia = -(d - fracao + 1);
    }
    potencia += expoente;
    if (potencia != 308) return potencia < 308;
    double valor = 0;
    const auto r = std::from_chars(inicio, ate, valor);
    return r.ec == std::errc{} && std::isfinite(valor);
  }
};

}  // namespace

FimDoPercurso percorrer_json(std::string_view texto, Percurso& percurso) {
  Leitura l(texto);
  // Refused, or cut when the text ended where the value would have gone on.
  const auto falha = [&l] {
    return l.faltou || l.no_fim() ? FimDoPercurso::cortado : FimDoPercurso::recusado;
  };
  if (!l.marca()) return falha();
  // For each open list or object: whether it is an object.
  std::vector<bool> abertos;
  TextoNoDocumento lido;

  // Each turn reads one value (an object's key and colon already read), then what closes the
  // lists and objects it ends, up to the comma before the next value.
  while (true) {
    bool continua = true;
    switch (l.proximo()) {
      case '{':
      case '[': {
        const bool objeto = *l.p == '{';
        l.avancar();
        if (!percurso.abrir(objeto)) return FimDoPercurso::parado;
        const char fecho = objeto ? '}' : ']';
        if (l.proximo() == fecho) {
          l.avancar();
          if (!percurso.fechar()) return FimDoPercurso::parado;
        } else {
          abertos.push_back(objeto);
          continua = false;  // its first member follows
        }
        break;
      }
      case '"':
        if (!l.texto(lido)) return falha();
        continua = percurso.texto(lido);
        if (!continua) return FimDoPercurso::parado;
        break;
      case 't':
        if (!l.literal("true")) return falha();
        if (!percurso.escalar()) return FimDoPercurso::parado;
        break;
      case 'f':
        if (!l.literal("false")) return falha();
        if (!percurso.escalar()) return FimDoPercurso::parado;
        break;
      case 'n':
        if (!l.literal("null")) return falha();
        if (!percurso.escalar()) return FimDoPercurso::parado;
        break;
      default:
        if (l.p == l.fim || (*l.p != '-' && !digito(*l.p)) || !l.numero()) return falha();
        if (!percurso.escalar()) return FimDoPercurso::parado;
    }
    // After a whole value: close what it ends, up to a comma.
    while (continua) {
      if (abertos.empty()) {
        return l.proximo() == '\0' ? FimDoPercurso::aceite : FimDoPercurso::recusado;
      }
      const char c = l.proximo();
      if (c == ',') {
        l.avancar();
        break;
      }
      if (c != (abertos.back() ? '}' : ']')) return falha();
      l.avancar();
      abertos.pop_back();
      if (!percurso.fechar()) return FimDoPercurso::parado;
    }
    // A member of an object begins with its key.
    if (!abertos.empty() && abertos.back()) {
      if (l.proximo() != '"' || !l.texto(lido)) return falha();
      if (!percurso.chave(lido)) return FimDoPercurso::parado;
      if (l.proximo() != ':') return falha();
      l.avancar();
    }
  }
}

}  // namespace pratovia::json
