#pragma once

// Which web pages may use the local server, and the cross-origin layer around every route.
//
// The layer runs before routing: OPTIONS is a preflight it answers itself (200, empty); a
// request whose Origin the rule refuses gets 403 with an empty body and reaches no route;
// everything else goes on, and every answer gets `vary` and, for an accepted Origin,
// `access-control-allow-origin` echoing it. Credentials are never allowed.
//
// Beside the Origin rule the server checks the Host header: only "127.0.0.1:<port>" and
// "localhost:<port>" of the bound port are served, so a page that rebinds a foreign name to
// 127.0.0.1 (and so is same-origin to itself, sending no Origin a preflight would check)
// cannot use the API. Any other Host, or none, gets 403 with an empty body.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "core/servidor/respostas.hpp"

namespace pratovia {

inline constexpr std::string_view VARY_ORIGEM =
    "origin, access-control-request-method, access-control-request-headers";
inline constexpr std::string_view METODOS_PREFLIGHT = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view MAX_AGE_PREFLIGHT = "3600";

// The raw bytes of an Origin header: the program's own web-view origins, and http on
// 127.0.0.1 or localhost with any port. Byte for byte, case-sensitive.
bool origem_permitida(std::string_view origem);

// The Host header of a request to the server bound on `porta`.
bool host_permitido(std::string_view host, std::uint16_t porta);

// The layer's own answer (bad Host, preflight, refused Origin), or nothing when the request
// goes on to the router. The answer already carries the layer's headers.
std::optional<Resposta> filtrar_origem(const http::request_header<>& pedido, std::uint16_t porta);

// Adds `vary` and, for an accepted Origin, `access-control-allow-origin` to an answer.
void acrescentar_cabecalhos_origem(Resposta& resposta, const http::request_header<>& pedido);

}  // namespace pratovia
