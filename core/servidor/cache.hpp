#pragma once

// The dashboard's offline data: GET and PUT /api/cache/{chave} (one value by key), PUT
// /api/cache (an import of many entries in one transaction) and GET /api/cache?prefixo=
// (the keys that begin with a prefix). Keys are used exactly as received.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

inline constexpr std::string_view MENSAGEM_CHAVE_AUSENTE = "Chave não encontrada no cache local.";
inline constexpr std::string_view MENSAGEM_GUARDADO = "Guardado no computador.";

boost::asio::awaitable<Resposta> ler_chave_cache(Pedido& pedido);
boost::asio::awaitable<Resposta> guardar_chave_cache(Pedido& pedido);
boost::asio::awaitable<Resposta> listar_cache(Pedido& pedido);
boost::asio::awaitable<Resposta> importar_cache(Pedido& pedido);

// The blocking units; the first two are the image proxy's too.
Resultado<std::optional<nlohmann::json>> tarefa_ler_cache(std::shared_ptr<const Armazenamento> a,
                                                          std::string chave);
Resultado<void> tarefa_guardar_cache(std::shared_ptr<const Armazenamento> a, std::string chave,
                                     nlohmann::json valor);
// A value given as its compact text; the stored text of one.
Resultado<void> tarefa_guardar_cache_texto(std::shared_ptr<const Armazenamento> a,
                                           std::string chave, std::string texto);
Resultado<std::optional<std::string>> tarefa_ler_cache_texto(std::shared_ptr<const Armazenamento> a,
                                                             std::string chave);
// Stores the entries of an import body that was checked whole (one transaction).
Resultado<void> tarefa_importar_cache(std::shared_ptr<const Armazenamento> a, std::string corpo);
Resultado<std::vector<std::string>> tarefa_listar_cache(std::shared_ptr<const Armazenamento> a,
                                                        std::string prefixo);

}  // namespace pratovia
