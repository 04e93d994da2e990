#pragma once

// The sync worker: for the life of the process, one guarded pass, the events of what changed
// since the previous pass handed to the desktop shell's listener, a log record, then a pause
// of `intervalo_sincronizacao` from the end of the cycle.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/estado/estado.hpp"

namespace pratovia {

inline constexpr std::string_view MENSAGEM_CICLO_CONCLUIDO = "ciclo de sincronização concluído";
inline constexpr std::string_view MENSAGEM_RUNTIME_FALHOU =
    "não foi possível criar o run-time do trabalhador de sincronização";

// What a cycle changed, in this order: back online (after an offline cycle), gone offline
// (after an online cycle), operations sent, new refusals. No connection event without a
// previous cycle; a refused count that fell gives none.
std::vector<EventoSincronizacao> eventos_do_ciclo(std::optional<bool> online_antes, bool online,
                                                  std::uint64_t enviadas, std::uint64_t restantes,
                                                  std::uint64_t recusadas_antes,
                                                  std::uint64_t recusadas_agora);

// The loop: first cycle at once, then `pausa` after each cycle ends. It ends after the cycle
// during which the program began to end (encerrar_sincronizacao), or when cancelled.
boost::asio::awaitable<void> ciclo_sincronizacao(EstadoPartilhado estado,
                                                 std::chrono::nanoseconds pausa);
// The same with the configured interval.
boost::asio::awaitable<void> ciclo_sincronizacao(EstadoPartilhado estado);

// Body of the worker thread: a single-threaded io_context running the loop for ever.
void thread_sincronizacao(EstadoPartilhado estado);

// Starts the loop as a task of a run-time the caller already runs, instead of a thread.
void iniciar_sincronizacao_em(boost::asio::any_io_executor executor, EstadoPartilhado estado);

}  // namespace pratovia
