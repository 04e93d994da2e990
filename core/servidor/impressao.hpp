#pragma once

// The printing routes of the local HTTP API: POST /api/imprimir, POST /api/previsualizar and
// GET /api/impressoras. Each reads its query and body here and hands the rest to printing
// (core/impressao), which answers with the reply's status and body.

#include <boost/asio/awaitable.hpp>

#include "core/servidor/pedido.hpp"

namespace pratovia {

boost::asio::awaitable<Resposta> imprimir(Pedido& pedido);
boost::asio::awaitable<Resposta> previsualizar(Pedido& pedido);
boost::asio::awaitable<Resposta> obter_impressoras(Pedido& pedido);

}  // namespace pratovia
