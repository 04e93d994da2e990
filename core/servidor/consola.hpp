#pragma once

// GET /: the local console, one fixed page with its own style and script that shows the
// connection, the queue summary, the pending operations and where the data lives. Every text
// the page takes from the API is set as text, never as markup.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/servidor/pedido.hpp"

namespace pratovia {

extern const std::string_view PAGINA_CONSOLA;

inline constexpr std::string_view TIPO_HTML = "text/html; charset=utf-8";

// 200, "text/html; charset=utf-8", the page.
Resposta pagina_consola();

// GET /.
boost::asio::awaitable<Resposta> pagina_consola(Pedido& pedido);

}  // namespace pratovia
