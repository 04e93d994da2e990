#pragma once

// GET /saude (the server is up, and on which port) and GET /api/estado (the queue summary
// with the probe's answer and the cloud URL). Neither uses the blocking pool: the summary is
// one read transaction, which never waits for a writer.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

inline constexpr std::string_view NOME_SERVICO = "pratovia-local";

boost::asio::awaitable<Resposta> saude(Pedido& pedido);
boost::asio::awaitable<Resposta> obter_estado(Pedido& pedido);

// The summary as a generic object (keys in byte order when written).
nlohmann::json resumo_para_valor(const ResumoFila& resumo);

}  // namespace pratovia
