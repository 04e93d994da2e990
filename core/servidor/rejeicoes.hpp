#pragma once

// The plain-text rejections of requests that do not fit their route, sent before the handler
// runs ("text/plain; charset=utf-8"). Where a description follows, it comes after ": ".

#include <string_view>

#include "core/servidor/respostas.hpp"

namespace pratovia {

inline constexpr std::string_view REJEICAO_TIPO_JSON =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view REJEICAO_SINTAXE_JSON =
    "Failed to parse the request body as JSON";
inline constexpr std::string_view REJEICAO_DADOS_JSON =
    "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view REJEICAO_CORPO = "Failed to buffer the request body";
inline constexpr std::string_view REJEICAO_CONSULTA = "Failed to deserialize query string";
inline constexpr std::string_view DESCRICAO_LIMITE = "length limit exceeded";

// "fixo: descricao" with the status.
Resposta rejeicao(http::status estado, std::string_view fixo, std::string_view descricao);

// 415 without a JSON content type.
Resposta rejeicao_tipo_json();
// 413 "Failed to buffer the request body: length limit exceeded".
Resposta rejeicao_limite();
// 400 "Cannot parse `segmento` to a `u64`".
Resposta rejeicao_u64(std::string_view segmento);
// 400 "Invalid UTF-8 in `nome`".
Resposta rejeicao_utf8(std::string_view nome);

}  // namespace pratovia
