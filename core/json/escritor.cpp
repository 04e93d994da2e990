/*
 * Builds compact JSON by appending to a string. The object writer starts from an open brace, and
 * its member methods put the separator and key first through chave, then the value, so the buffer
 * holds whole members between calls until terminar closes it. Strings, keys included, go through
 * escrever_texto, while free values are left to nlohmann's dump.
 */
#include "core/json/escritor.hpp"

#include <fmt/format.h>

#include "core/texto.hpp"

namespace pratovia::json {

void escrever_texto(std::string& saida, std::string_view texto) {
  // Outside text that slipped through unrepaired must not make the output unreadable.
  std::string reparado;
  if (!utf8_valido(texto)) {
    reparado = tornar_utf8_valido(texto);
    // The view now points into `reparado`, which is declared outside the block so that it lives
    // through the loop below.
    texto = reparado;
  }
  saida += '"';
  for (const char c : texto) {
    switch (c) {
      case '"':
        saida += "\\\"";
        break;
      case '\\':
        saida += "\\\\";
        break;
      case '\b':
        saida += "\\b";
        break;
      case '\t':
        saida += "\\t";
        break;
      case '\n':
        saida += "\\n";
        break;
      case '\f':
        saida += "\\f";
        break;
      case '\r':
        saida += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          saida += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          saida += c;
        }
    }
  }
  saida += '"';
}

void escrever_valor(std::string& saida, const nlohmann::json& valor) {
  // nlohmann escapes exactly as escrever_texto does (ensure_ascii off); `replace` turns
  // ill-formed UTF-8 into U+FFFD instead of throwing.
  saida += valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string valor_compacto(const nlohmann::json& valor) {
  std::string saida;
  escrever_valor(saida, valor);
  return saida;
}

// A size above 1 means a member already follows the brace, so a comma is due. Exactly one value
// must be appended after each call; repeated names are not detected.
void EscritorObjeto::chave(std::string_view nome) {
  if (saida_.size() > 1) saida_ += ',';
  escrever_texto(saida_, nome);
  saida_ += ':';
}

EscritorObjeto& EscritorObjeto::texto(std::string_view chave_membro, std::string_view valor) {
  chave(chave_membro);
  escrever_texto(saida_, valor);
  return *this;
}

// An absent value still writes its member, as null, so the key is present either way.
EscritorObjeto& EscritorObjeto::texto_opcional(std::string_view chave_membro,
                                               const std::optional<std::string>& valor) {
  if (!valor) return nulo(chave_membro);
  return texto(chave_membro, *valor);
}

// Written with all its digits and no quotes, up to the full 64-bit range.
EscritorObjeto& EscritorObjeto::sem_sinal(std::string_view chave_membro, std::uint64_t valor) {
  chave(chave_membro);
  saida_ += fmt::format("{}", valor);
  return *this;
}

EscritorObjeto& EscritorObjeto::sem_sinal_opcional(std::string_view chave_membro,
                                                   const std::optional<std::uint64_t>& valor) {
  if (!valor) return nulo(chave_membro);
  return sem_sinal(chave_membro, *valor);
}

EscritorObjeto& EscritorObjeto::com_sinal(std::string_view chave_membro, std::int64_t valor) {
  chave(chave_membro);
  saida_ += fmt::format("{}", valor);
  return *this;
}

EscritorObjeto& EscritorObjeto::booleano(std::string_view chave_membro, bool valor) {
  chave(chave_membro);
  saida_ += valor ? "true" : "false";
  return *this;
}

EscritorObjeto& EscritorObjeto::nulo(std::string_view chave_membro) {
  chave(chave_membro);
  saida_ += "null";
  return *this;
}

EscritorObjeto& EscritorObjeto::valor(std::string_view chave_membro, const nlohmann::json& valor) {
  chave(chave_membro);
  escrever_valor(saida_, valor);
  return *this;
}

// Appended unchecked and unescaped: `json` must be exactly one complete value, since an empty text
// would leave the key without one.
EscritorObjeto& EscritorObjeto::bruto(std::string_view chave_membro, std::string_view json) {
  chave(chave_membro);
  saida_ += json;
  return *this;
}

std::string EscritorObjeto::terminar() {
  std::string feito = std::move(saida_);
  feito += '}';
  // A moved-from string has no certain content, so the opening brace is put back; the writer can
  // then start another object.
  saida_ = "{";
  return feito;
}

}  // namespace pratovia::json
