#pragma once

// The queue for the dashboard and the console page: GET /api/fila (one page, pending ones
// oldest first or one state newest first), POST /api/fila/limpar (drops what the cloud
// accepted) and POST /api/token (a new bearer token for one user's unsent operations).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

inline constexpr std::uint64_t LIMITE_FILA_PADRAO = 100;
inline constexpr std::uint64_t LIMITE_FILA_MAXIMO = 500;
inline constexpr std::string_view MENSAGEM_TOKEN_VAZIO = "O token não pode estar vazio.";

boost::asio::awaitable<Resposta> listar_fila(Pedido& pedido);
boost::asio::awaitable<Resposta> limpar_fila(Pedido& pedido);
boost::asio::awaitable<Resposta> atualizar_token(Pedido& pedido);

// limite absent: 100; then 0 becomes 1 and anything above 500 becomes 500.
std::uint64_t limite_efetivo(std::optional<std::uint64_t> limite);

Resultado<std::vector<Operacao>> tarefa_listar_fila(std::shared_ptr<const Armazenamento> a,
                                                    std::optional<std::string> estado,
                                                    std::uint64_t limite);
Resultado<std::uint64_t> tarefa_limpar_fila(std::shared_ptr<const Armazenamento> a);
Resultado<std::uint64_t> tarefa_renovar_token(std::shared_ptr<const Armazenamento> a,
                                              std::string token,
                                              std::optional<std::string> utilizador_id);

}  // namespace pratovia
