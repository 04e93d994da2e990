/*
 * Builds the plain-text replies for requests that do not fit their route, all of them through
 * resposta_texto. Descriptions and path segments pass through tornar_utf8_valido first, because
 * the reply declares its charset as UTF-8.
 */
#include "core/servidor/rejeicoes.hpp"

#include <fmt/format.h>

#include "core/texto.hpp"

namespace pratovia {

Resposta rejeicao(http::status estado, std::string_view fixo, std::string_view descricao) {
  return resposta_texto(estado, fmt::format("{}: {}", fixo, tornar_utf8_valido(descricao)));
}

Resposta rejeicao_tipo_json() {
  return resposta_texto(http::status::unsupported_media_type, std::string(REJEICAO_TIPO_JSON));
}

Resposta rejeicao_limite() {
  return rejeicao(http::status::payload_too_large, REJEICAO_CORPO, DESCRICAO_LIMITE);
}

Resposta rejeicao_u64(std::string_view segmento) {
  return resposta_texto(http::status::bad_request,
                        fmt::format("Cannot parse `{}` to a `u64`", tornar_utf8_valido(segmento)));
}

// nome is inserted without that repair, so it must already be valid UTF-8.
Resposta rejeicao_utf8(std::string_view nome) {
  return resposta_texto(http::status::bad_request, fmt::format("Invalid UTF-8 in `{}`", nome));
}

}  // namespace pratovia
