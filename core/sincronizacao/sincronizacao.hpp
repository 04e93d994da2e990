#pragma once

// Cloud synchronisation: the guarded sync pass that every trigger runs (the worker loop, the
// local API's POST /api/sincronizar, the desktop command and the tray action), its result, and
// the worker that runs a pass every few seconds for the life of the process.
//
//   auto r = co_await sincronizar(estado);   // one pass, or the busy answer at once
//   if (r) resposta = resultado_para_json(*r);
//   iniciar_sincronizacao(estado);           // set-up step: the worker thread
//
// At most one pass runs at a time in the process: `estado.sincronizando` is the guard. A
// caller that stops waiting (its cancellation slot is signalled) stops the pass at its
// current suspension point; the guard is released however the pass ends.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"

namespace pratovia {

// The result of one pass; also the busy answer of a trigger that found a pass running.
struct ResultadoSincronizacao {
  bool online;
  std::uint64_t enviadas, falhadas, restantes;
  std::string mensagem;
  std::string concluido_em;
};

inline constexpr std::string_view MENSAGEM_SINCRONIZACAO_OCUPADA = "Sincronização já em curso.";

// The guarded pass: the busy answer at once when another pass runs, otherwise one pass, its
// result or the store's error unchanged.
boost::asio::awaitable<Resultado<ResultadoSincronizacao>> sincronizar(EstadoPartilhado estado);

// Compact JSON, keys in declaration order: online, enviadas, falhadas, restantes, mensagem,
// concluido_em.
std::string resultado_para_json(const ResultadoSincronizacao&);

// The same members as a generic object (keys in byte order when written).
nlohmann::json resultado_para_valor(const ResultadoSincronizacao&);

// Starts the sync worker on a thread of its own and returns at once. A thread that cannot be
// created throws std::system_error, which ends the start-up.
void iniciar_sincronizacao(EstadoPartilhado estado);

// At exit: from now on no pass sends another request and the worker starts no further cycle.
// Waits up to `limite` for a pass under way to record the outcome of its request in flight;
// true when no pass is left running. The process may end once this returns: whatever was
// not recorded is sent again later with the same idempotency key.
bool encerrar_sincronizacao(const EstadoPartilhado& estado, std::chrono::milliseconds limite);

}  // namespace pratovia
