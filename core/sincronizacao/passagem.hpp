#pragma once

// One sync pass over the outbox: probe the cloud; offline, only count what is left; online,
// walk the unfinished operations in id order and send up to 1000 that are ready, refuse those
// that depend on a local record that never reached the cloud, let the others wait for their
// dependencies, their back-off and earlier writes to the same route, rewrite local ids into
// cloud ids, send each as one request and record its outcome.
//
// The pass is entered only through `sincronizar` (sincronizacao.hpp). Its store calls run on
// the thread that runs the coroutine; it suspends only for the probe and for each request.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/operacao.hpp"
#include "core/estado/cliente_web.hpp"
#include "core/estado/estado.hpp"
#include "core/sincronizacao/sincronizacao.hpp"

namespace pratovia {

inline constexpr std::string_view ALVO_SINCRONIZACAO = "pratovia_core::sincronizacao";

// Requests one pass sends at most; operations that wait are not counted.
inline constexpr std::uint64_t LIMITE_LOTE = 1000;

inline constexpr std::string_view MENSAGEM_OFFLINE =
    "Sem ligação à cloud. As operações continuam guardadas neste computador.";
inline constexpr std::string_view MENSAGEM_TUDO_SINCRONIZADO = "Tudo sincronizado.";

// The summary of an online pass: "Tudo sincronizado." whenever nothing failed, also when
// operations still wait (dependencies, back-off, beyond the batch: `restantes` counts them).
std::string mensagem_passagem(std::uint64_t enviadas, std::uint64_t falhadas);

// The method sent for a stored `metodo`: itself when it is an HTTP method token, else POST.
std::string metodo_pedido(std::string_view metodo);

// The cloud request of one operation whose route and payload are already rewritten. Its URL
// is `cloud_url` followed by the route, with what an address cannot hold percent-encoded.
PedidoWeb pedido_operacao(const Operacao& operacao, const Configuracao& configuracao);

// The pass itself, without the guard. Cancelling the awaiting side stops it at its current
// suspension point (it ends with asio::error::operation_aborted); what it recorded stays.
boost::asio::awaitable<Resultado<ResultadoSincronizacao>> executar_sincronizacao(
    EstadoPartilhado estado);

}  // namespace pratovia
