#pragma once

// One client connection, read top to bottom: read a request header, let the Host and origin
// layer and the router decide, run the handler (reading the body only if it asks), write the
// answer, and go on while the client keeps the connection alive. A client that closes its
// side while its handler runs cancels the handler (blocking tasks still run to their end).
// A connection that sends nothing for `inativa` (before its first request or between two), or
// whose request head has not arrived whole `cabecalho` after its first byte, is closed
// without an answer; a body is read without a time limit.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/servidor/rotas.hpp"

namespace pratovia {

// Far above what a browser's polling (it reuses a connection within seconds) or a slow local
// client ever needs, short enough that abandoned connections do not pile up.
struct PrazosConexao {
  std::chrono::milliseconds cabecalho = std::chrono::seconds(30);
  std::chrono::milliseconds inativa = std::chrono::seconds(75);
};

// Serve the connection until it ends; `porta` is the bound port the Host rule checks. Run it
// on a strand of its own: the handler and the close watch share the socket. Only connections
// of the program's own account get here (the accept loop answers the others itself).
boost::asio::awaitable<void> servir_conexao(boost::asio::ip::tcp::socket socket,
                                            std::shared_ptr<const Router> router,
                                            std::uint16_t porta, PrazosConexao prazos);

}  // namespace pratovia
