#pragma once

// One client connection, read top to bottom: read a request header, let the Host and origin
// layer and the router decide, run the handler (reading the body only if it asks), write the
// answer, and go on while the client keeps the connection alive. A client that closes its
// side while its handler runs cancels the handler (blocking tasks still run to their end).

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/servidor/rotas.hpp"

namespace pratovia {

// Serve the connection until it ends; `porta` is the bound port the Host rule checks. Run it
// on a strand of its own: the handler and the close watch share the socket.
boost::asio::awaitable<void> servir_conexao(boost::asio::ip::tcp::socket socket,
                                            std::shared_ptr<const Router> router,
                                            std::uint16_t porta);

}  // namespace pratovia
