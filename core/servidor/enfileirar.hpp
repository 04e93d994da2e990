#pragma once

// POST /api/enfileirar: the dashboard hands over one operation for the cloud. A blank `rota`
// is refused (400); otherwise the store appends it to the outbox and the answer is 201 with
// the stored record in declaration order, the token written as null.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

inline constexpr std::string_view MENSAGEM_ROTA_OBRIGATORIA = "A rota da operação é obrigatória.";

boost::asio::awaitable<Resposta> enfileirar(Pedido& pedido);

// The blocking unit of one enqueue.
Resultado<Operacao> tarefa_enfileirar(std::shared_ptr<const Armazenamento> armazenamento,
                                      NovaOperacao nova);

}  // namespace pratovia
