/*
 * Takes one operation from a JSON body to the store and back out as the reply. The body is parsed
 * and a blank rota refused before a task is built, so a refused request never reaches the store.
 * The write runs inside executar_bloqueante, and its result comes back in two layers: the task's
 * own failure, then the store's.
 */
#include "core/servidor/enfileirar.hpp"

#include <utility>

#include "core/execucao/pool.hpp"
#include "core/log/aviso_limitado.hpp"
#include "core/servidor/extratores.hpp"
#include "core/texto.hpp"

namespace pratovia {

Resultado<Operacao> tarefa_enfileirar(std::shared_ptr<const Armazenamento> armazenamento,
                                      NovaOperacao nova) {
  return enfileirar_operacao(*armazenamento, std::move(nova));
}

boost::asio::awaitable<Resposta> enfileirar(Pedido& pedido) {
  auto nova = co_await corpo_registo(pedido, nova_operacao_de_no);
  if (!nova) co_return std::move(nova.error());
  if (em_branco(nova->rota)) {
    co_return resposta_mensagem(http::status::bad_request, MENSAGEM_ROTA_OBRIGATORIA);
  }

  // The task owns the operation and a share of the store; both are moved out when it runs, so it
  // can run only once.
  auto tarefa = [a = pedido.estado.armazenamento, n = std::move(*nova)]() mutable {
    return tarefa_enfileirar(std::move(a), std::move(n));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) {
    // One line, not one per request, while every write fails (a full disk).
    static log::AvisoLimitado aviso("pratovia_core::servidor",
                                    "não foi possível guardar a operação");
    aviso.avisar(r->error().texto());
    co_return erro_interno(std::move(r->error()));
  }
  co_return resposta_json(http::status::created, operacao_para_resposta(std::move(**r)));
}

}  // namespace pratovia
