#pragma once

// POST /api/sincronizar: one guarded sync pass inside the request, answered as a generic
// object (keys in byte order); the busy answer when another pass holds the guard. A client
// that goes away stops the pass at its current suspension point and the guard is released.

#include <boost/asio/awaitable.hpp>

#include "core/servidor/pedido.hpp"

namespace pratovia {

boost::asio::awaitable<Resposta> pedir_sincronizacao(Pedido& pedido);

}  // namespace pratovia
