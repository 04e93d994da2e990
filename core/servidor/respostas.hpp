#pragma once

// Replies of the local HTTP API: JSON bodies with "application/json", the {"message": ...}
// error reply, the plain-text rejections, and the two 500 builders every handler uses:
// `erro_interno` for an error value the work returned and `erro_tarefa` for a blocking task
// that failed (see pool.hpp).

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <vector>

#include "core/armazenamento/erro.hpp"
#include "core/armazenamento/operacao.hpp"

namespace pratovia {

namespace http = boost::beast::http;

using Resposta = http::response<http::string_body>;

inline constexpr std::string_view TIPO_JSON = "application/json";
inline constexpr std::string_view TIPO_TEXTO = "text/plain; charset=utf-8";

// Status only, empty body (404, 405, 403, preflight).
Resposta resposta_vazia(http::status estado);
// A body already written as compact JSON.
Resposta resposta_json(http::status estado, std::string corpo);
// A free value: object keys in ascending byte order at every depth.
Resposta resposta_valor(http::status estado, const nlohmann::json& valor);
// {"message": texto}
Resposta resposta_mensagem(http::status estado, std::string_view texto);
// Plain text (the framework's rejections).
Resposta resposta_texto(http::status estado, std::string texto);

// The reply forms of queued operations: a stored token never leaves the program, so "token"
// is written as null. One record in declaration order (the enqueue's answer), or a list as
// generic objects (keys in byte order).
std::string operacao_para_resposta(Operacao operacao);
nlohmann::json operacoes_para_resposta(std::vector<Operacao> operacoes);

// 500 {"message": the error's own text}; the errors it wraps are not shown.
Resposta erro_interno(Erro erro);

struct FalhaTarefa;
// 500 {"message": "task N was cancelled" / "task N panicked" / "task N panicked with message ..."}
Resposta erro_tarefa(const FalhaTarefa& falha);

}  // namespace pratovia
