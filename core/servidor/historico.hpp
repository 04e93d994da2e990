#pragma once

// The user's actions on one operation (POST /api/fila/{id}/repetir and .../descartar), the
// history page with the whole id map (GET /api/historico), the id map alone (GET /api/ids)
// and the backup mark (POST /api/copia).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

boost::asio::awaitable<Resposta> repetir_operacao(Pedido& pedido);
boost::asio::awaitable<Resposta> descartar_operacao(Pedido& pedido);
boost::asio::awaitable<Resposta> obter_historico(Pedido& pedido);
boost::asio::awaitable<Resposta> listar_ids(Pedido& pedido);
boost::asio::awaitable<Resposta> registar_copia(Pedido& pedido);

struct PaginaHistorico {
  std::vector<Operacao> operacoes;
  std::unordered_map<std::string, std::string> ids;
};

Resultado<bool> tarefa_repetir(std::shared_ptr<const Armazenamento> a, std::uint64_t id);
Resultado<bool> tarefa_descartar(std::shared_ptr<const Armazenamento> a, std::uint64_t id);
// The page, then (only when it was read) the id map: two read transactions.
Resultado<PaginaHistorico> tarefa_historico(std::shared_ptr<const Armazenamento> a,
                                            std::uint64_t limite,
                                            std::optional<std::uint64_t> antes);
Resultado<std::unordered_map<std::string, std::string>> tarefa_ler_ids(
    std::shared_ptr<const Armazenamento> a);
Resultado<std::string> tarefa_marcar_copia(std::shared_ptr<const Armazenamento> a);

}  // namespace pratovia
