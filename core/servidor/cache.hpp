#pragma once

// The dashboard's offline data: GET and PUT /api/cache/{chave} (one value by key), PUT
// /api/cache (an import of many entries in one transaction) and GET /api/cache?prefixo=
// (the keys that begin with a prefix). Keys are used exactly as received.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/json/leitor.hpp"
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
// A value given as the body that sent it (checked JSON), compacted here; the stored text of one.
Resultado<void> tarefa_guardar_cache_corpo(std::shared_ptr<const Armazenamento> a,
                                           std::string chave, std::string corpo);
Resultado<std::optional<std::string>> tarefa_ler_cache_texto(std::shared_ptr<const Armazenamento> a,
                                                             std::string chave);
// An import: the number of entries stored, or the refusal of the first entry that is not one
// (then nothing is stored).
using ImportacaoCache = std::expected<std::uint64_t, json::ErroJson>;
// Reads, checks, counts and compacts every entry of an import body (checked JSON) before the
// write transaction begins; inside it only stores them (one transaction).
Resultado<ImportacaoCache> tarefa_importar_cache(std::shared_ptr<const Armazenamento> a,
                                                 std::string corpo);
Resultado<std::vector<std::string>> tarefa_listar_cache(std::shared_ptr<const Armazenamento> a,
                                                        std::string prefixo);

}  // namespace pratovia
