#pragma once

// The local HTTP server: one HTTP/1.1 listener on 127.0.0.1, bound at start-up to the first
// free port of the ten from the configured base, serving the router (rotas.hpp) until the
// process ends. A port is free when its [::1] twin is free too; the server holds the twin
// (bound, not listening) while it serves, so that clients reaching it by the name localhost
// get the server and nobody else.
//
//   auto iniciado = co_spawn(io, iniciar_servidor(estado), boost::asio::use_future).get();
//   if (!iniciado) fail(iniciado->error().mensagem);
//   porta = iniciado->porta;
//   ...
//   iniciado->parar();  // on SIGTERM: stop accepting (from any thread)
//
// The serve task runs on the io_context that ran `iniciar_servidor`; every connection runs on
// a strand of that io_context. Dropping the returned value does not stop the server.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"
#include "core/servidor/conexao.hpp"
#include "core/servidor/rotas.hpp"

namespace pratovia {

inline constexpr int FILA_ESCUTA = 128;
inline constexpr unsigned PORTAS_CANDIDATAS = 10;

struct ControloServidor;

struct ServidorIniciado {
  std::uint16_t porta = 0;
  std::shared_ptr<ControloServidor> controlo;

  // Closes the listener: no new connection is accepted; connections already open are served
  // to their end. Safe from any thread and more than once. Nothing restarts the server.
  void parar() const;
};

// Binds the first free port among base..base+9 (fewer when that passes 65535; with base 0, ten
// ports that the system chooses), stores it in
// `porta_escuta`, logs it and starts serving. When no port can be bound: the error
// "não foi possível abrir o servidor local nas portas {base}–{fim}: {last bind error}".
boost::asio::awaitable<Resultado<ServidorIniciado>> iniciar_servidor(EstadoPartilhado estado,
                                                                     PrazosConexao prazos = {});

// The serve loop over a bound listener (run on the listener's executor): accepts until the
// listener is closed, each connection a task of its own on a new strand of `conexoes`.
boost::asio::awaitable<void> executar_servidor(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> escuta, std::shared_ptr<const Router> router,
    boost::asio::any_io_executor conexoes, PrazosConexao prazos = {});

}  // namespace pratovia
