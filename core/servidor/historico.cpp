/*
 * Serves the history, id map, retry, discard and backup-mark requests by running one store call
 * per request outside the coroutine. Each handler reads its parameters, copies the shared store
 * pointer into a lambda and awaits executar_bloqueante, which runs the matching tarefa_ function.
 * The awaited value is a result inside a result: the outer error means the task failed to run, the
 * inner one that the store call failed, so both are tested before the value is used.
 */
#include "core/servidor/historico.hpp"

#include <utility>

#include "core/execucao/pool.hpp"
#include "core/servidor/extratores.hpp"
#include "core/servidor/fila.hpp"

namespace pratovia {

namespace {

// Starts from an explicit object so that an empty map is sent as {} and not as null.
nlohmann::json mapa_para_valor(const std::unordered_map<std::string, std::string>& ids) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [local, nuvem] : ids) v[local] = nuvem;
  return v;
}

// Shared body of retry and discard; repetir picks the task. The reply is 200 even when the store
// call returns false: the client has to look at "ok" to learn whether the change was made.
boost::asio::awaitable<Resposta> alterar(Pedido& pedido, bool repetir) {
  auto id = parametro_u64(pedido, "id");
  if (!id) co_return std::move(id.error());
  // The lambda is mutable because it moves its own captured pointer into the task; a const capture
  // could only be copied.
  auto tarefa = [a = pedido.estado.armazenamento, id = *id, repetir]() mutable {
    return repetir ? tarefa_repetir(std::move(a), id) : tarefa_descartar(std::move(a), id);
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  co_return resposta_valor(http::status::ok, nlohmann::json{{"ok", **r}});
}

}  // namespace

Resultado<bool> tarefa_repetir(std::shared_ptr<const Armazenamento> a, std::uint64_t id) {
  return alterar_estado_pelo_utilizador(*a, id, ESTADO_PENDENTE, true);
}

Resultado<bool> tarefa_descartar(std::shared_ptr<const Armazenamento> a, std::uint64_t id) {
  return alterar_estado_pelo_utilizador(*a, id, ESTADO_DESCARTADA, false);
}

Resultado<PaginaHistorico> tarefa_historico(std::shared_ptr<const Armazenamento> a,
                                            std::uint64_t limite,
                                            std::optional<std::uint64_t> antes) {
  // listar_historico takes antes before limite, the reverse of this function's own order.
  auto operacoes = listar_historico(*a, antes, limite);
  if (!operacoes) return std::unexpected(std::move(operacoes.error()));
  auto ids = ler_ids_locais(*a);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return PaginaHistorico{std::move(*operacoes), std::move(*ids)};
}

Resultado<std::unordered_map<std::string, std::string>> tarefa_ler_ids(
    std::shared_ptr<const Armazenamento> a) {
  return ler_ids_locais(*a);
}

Resultado<std::string> tarefa_marcar_copia(std::shared_ptr<const Armazenamento> a) {
  return marcar_copia(*a);
}

boost::asio::awaitable<Resposta> repetir_operacao(Pedido& pedido) {
  co_return co_await alterar(pedido, true);
}

boost::asio::awaitable<Resposta> descartar_operacao(Pedido& pedido) {
  co_return co_await alterar(pedido, false);
}

boost::asio::awaitable<Resposta> obter_historico(Pedido& pedido) {
  std::optional<std::uint64_t> limite;
  std::optional<std::uint64_t> antes;
  const json::CampoRegisto campos[] = {
      {"limite", false, campo_consulta_u64(limite)},
      {"antes", false, campo_consulta_u64(antes)},
  };
  if (auto q = ler_consulta(pedido, "FiltroHistorico", campos); !q) co_return std::move(q.error());
  // From here on the effective size is used, not the raw query value. The full-page test below
  // depends on it: a requested limit above the maximum would never equal the number of rows
  // returned.
  const std::uint64_t tamanho = limite_efetivo(limite);

  auto tarefa = [a = pedido.estado.armazenamento, tamanho, antes]() mutable {
    return tarefa_historico(std::move(a), tamanho, antes);
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  PaginaHistorico& pagina = **r;

  // A full page may have more below it; the client asks again from its lowest id.
  nlohmann::json proximo = nullptr;
  // With tamanho 2 and rows 9 and 7, proximo is 7; with row 9 alone it stays null. A last page
  // that happens to be exactly full still gets a proximo. The empty test protects back().
  if (!pagina.operacoes.empty() && pagina.operacoes.size() == tamanho) {
    proximo = pagina.operacoes.back().id;
  }
  nlohmann::json corpo = nlohmann::json::object();
  corpo["ids"] = mapa_para_valor(pagina.ids);
  // Moves the rows out, so proximo has to be taken from the last row before this.
  corpo["operacoes"] = operacoes_para_resposta(std::move(pagina.operacoes));
  corpo["proximo"] = std::move(proximo);
  co_return resposta_valor(http::status::ok, corpo);
}

boost::asio::awaitable<Resposta> listar_ids(Pedido& pedido) {
  auto tarefa = [a = pedido.estado.armazenamento]() mutable {
    return tarefa_ler_ids(std::move(a));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  co_return resposta_valor(http::status::ok, mapa_para_valor(**r));
}

boost::asio::awaitable<Resposta> registar_copia(Pedido& pedido) {
  auto tarefa = [a = pedido.estado.armazenamento]() mutable {
    return tarefa_marcar_copia(std::move(a));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  co_return resposta_valor(http::status::ok, nlohmann::json{{"ultima_copia", **r}});
}

}  // namespace pratovia
