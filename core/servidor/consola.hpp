#pragma once

// GET /: the local console, one fixed page with its own style and script that shows the
// connection, the queue summary, the pending operations and where the data lives. Every text
// the page takes from the API is set as text, never as markup.

#include <string_view>

#include "core/servidor/partes_resposta.hpp"

namespace pratovia {

extern const std::string_view PAGINA_CONSOLA;

// 200, "text/html; charset=utf-8", the page.
PartesResposta pagina_consola();

}  // namespace pratovia
