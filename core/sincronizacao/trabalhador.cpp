/*
 * Repeats the guarded pass and turns the difference between consecutive cycles into listener
 * events. The loop is a coroutine, run on a thread of its own or on an executor the caller already
 * drives. It carries the last connection state and the last refused count from cycle to cycle,
 * updated only by a pass it ran itself. Errors become a warning and the loop goes on; shutdown or
 * cancellation ends it.
 */
#include "core/sincronizacao/trabalhador.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "core/sincronizacao/passagem.hpp"
#include "core/sincronizacao/sincronizacao.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace asio = boost::asio;

std::vector<EventoSincronizacao> eventos_do_ciclo(std::optional<bool> online_antes, bool online,
                                                  std::uint64_t enviadas, std::uint64_t restantes,
                                                  std::uint64_t recusadas_antes,
                                                  std::uint64_t recusadas_agora) {
  std::vector<EventoSincronizacao> eventos;
  // An empty `online_antes` equals neither false nor true, so a first cycle skips both tests.
  // Coming back with 3 sent and 2 left gives VoltouOnline{5}, then Enviadas{3, 2}.
  if (online_antes == false && online) eventos.push_back(VoltouOnline{enviadas + restantes});
  if (online_antes == true && !online) eventos.push_back(FicouOffline{restantes});
  if (enviadas > 0) eventos.push_back(Enviadas{enviadas, restantes});
  // The comparison also guards the unsigned subtraction: 2 then 5 gives Recusadas{3, 5}, while 5
  // then 2 would wrap round.
  if (recusadas_agora > recusadas_antes)
    eventos.push_back(Recusadas{recusadas_agora - recusadas_antes, recusadas_agora});
  return eventos;
}

namespace {

std::string texto_excecao(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return tornar_utf8_valido(x.what());
  } catch (...) {
    return "exceção desconhecida";
  }
}

// A failed count yields the caller's value; given the previous count, the difference is zero and a
// store error raises no refusal event.
std::uint64_t recusadas_ou(const Armazenamento& a, std::uint64_t se_falhar) {
  auto resumo = resumo_fila(a, false);
  return resumo ? resumo->recusadas : se_falhar;
}

}  // namespace

asio::awaitable<void> ciclo_sincronizacao(EstadoPartilhado estado, std::chrono::nanoseconds pausa) {
  const Armazenamento& a = *estado.armazenamento;
  std::optional<bool> online_antes;
  // Read before the first pass, so refusals already counted at start-up are not announced as new.
  std::uint64_t recusadas_antes = recusadas_ou(a, 0);
  asio::steady_timer temporizador(co_await asio::this_coro::executor);

  while (!a_encerrar(estado)) {
    Resultado<ResultadoSincronizacao> resultado = std::unexpected(Erro{});
    // `co_await` is not allowed inside a catch handler, so the exception is kept and examined
    // after the try block.
    std::exception_ptr excecao;
    try {
      resultado = co_await sincronizar(estado);
    } catch (...) {
      excecao = std::current_exception();
    }
    if (excecao) {
      // Being cancelled ends the loop; anything else ends only this cycle, so one unexpected
      // failure never stops the queue from flowing for the rest of the process.
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none)
        std::rethrow_exception(excecao);
      resultado = std::unexpected(erro_simples(texto_excecao(excecao)));
    }
    if (!resultado) {
      log::aviso(ALVO_SINCRONIZACAO,
                 fmt::format("erro no ciclo de sincronização: {}", resultado.error().texto()));
    } else {
      const ResultadoSincronizacao& r = *resultado;
      // Another trigger's pass is running: its result is that pass's business.
      if (r.mensagem != MENSAGEM_SINCRONIZACAO_OCUPADA) {
        const std::uint64_t recusadas_agora = recusadas_ou(a, recusadas_antes);
        for (auto& evento : eventos_do_ciclo(online_antes, r.online, r.enviadas, r.restantes,
                                             recusadas_antes, recusadas_agora))
          notificar_ouvinte(estado, std::move(evento));
        // Left alone after an error or a busy answer, so the next cycle is compared with the last
        // pass this loop completed.
        online_antes = r.online;
        recusadas_antes = recusadas_agora;
      }
      if (r.enviadas != 0 || r.falhadas != 0) {
        log::info(ALVO_SINCRONIZACAO, MENSAGEM_CICLO_CONCLUIDO,
                  {{"enviadas", r.enviadas}, {"falhadas", r.falhadas}, {"restantes", r.restantes}});
      }
    }
    temporizador.expires_after(pausa);
    // Cancellation during the wait throws from here, outside the try above, and so leaves the
    // loop.
    co_await temporizador.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> ciclo_sincronizacao(EstadoPartilhado estado) {
  // Read before `estado` is moved, since the order in which arguments are evaluated is not fixed.
  const auto pausa = estado.configuracao->intervalo_sincronizacao;
  co_await ciclo_sincronizacao(std::move(estado), pausa);
}

void thread_sincronizacao(EstadoPartilhado estado) {
  // The optional lets the try cover construction alone while the context outlives that block; an
  // exception escaping the thread's body would terminate the process.
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    log::erro(ALVO_SINCRONIZACAO, MENSAGEM_RUNTIME_FALHOU,
              {{"erro", tornar_utf8_valido(e.what())}});
    return;
  }
  asio::co_spawn(*io, ciclo_sincronizacao(std::move(estado)), asio::detached);
  io->run();
}

void iniciar_sincronizacao_em(asio::any_io_executor executor, EstadoPartilhado estado) {
  asio::co_spawn(std::move(executor), ciclo_sincronizacao(std::move(estado)), asio::detached);
}

void iniciar_sincronizacao(EstadoPartilhado estado) {
  // Never joined: the worker lives as long as the process. A thread that cannot be created
  // throws, which ends the start-up.
  std::thread(thread_sincronizacao, std::move(estado)).detach();
}

}  // namespace pratovia
