/*
 * Serves the local queue: listing it, clearing synchronised operations and renewing the token of
 * stored ones. Each handler reads its input, if it has any, then passes a task owning its data to
 * executar_bloqueante and awaits it. The tarefa_ functions are the bodies of those tasks and hold
 * the store calls. Replies are built only after both the task's failure and the store's have been
 * ruled out.
 */
#include "core/servidor/fila.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/execucao/pool.hpp"
#include "core/servidor/extratores.hpp"
#include "core/texto.hpp"

namespace pratovia {

// An absent limit takes the default, 0 becomes 1, and anything above LIMITE_FILA_MAXIMO is lowered
// to it, so odd limits are adjusted rather than refused.
std::uint64_t limite_efetivo(std::optional<std::uint64_t> limite) {
  return std::clamp<std::uint64_t>(limite.value_or(LIMITE_FILA_PADRAO), 1, LIMITE_FILA_MAXIMO);
}

Resultado<std::vector<Operacao>> tarefa_listar_fila(std::shared_ptr<const Armazenamento> a,
                                                    std::optional<std::string> estado,
                                                    std::uint64_t limite) {
  // Only the length chooses: an empty estado lists as none, spaces are a filter.
  if (estado && !estado->empty()) return listar_por_estado(*a, *estado, limite);
  return listar_pendentes(*a, limite);
}

Resultado<std::uint64_t> tarefa_limpar_fila(std::shared_ptr<const Armazenamento> a) {
  return limpar_sincronizadas(*a);
}

// The texts come by value, so the task owns them while it runs. A missing utilizador_id is passed
// on as an empty optional, not as an empty text.
Resultado<std::uint64_t> tarefa_renovar_token(std::shared_ptr<const Armazenamento> a,
                                              std::string token,
                                              std::optional<std::string> utilizador_id) {
  return renovar_token(*a, token, utilizador_id);
}

boost::asio::awaitable<Resposta> listar_fila(Pedido& pedido) {
  std::optional<std::string> estado;
  std::optional<std::uint64_t> limite;
  // These entries write straight into estado and limite, which must be declared first and are
  // filled once ler_consulta returns.
  const json::CampoRegisto campos[] = {
      {"estado", false, json::campo_texto_opcional(estado)},
      {"limite", false, campo_consulta_u64(limite)},
  };
  if (auto q = ler_consulta(pedido, "FiltroFila", campos); !q) co_return std::move(q.error());

  auto tarefa = [a = pedido.estado.armazenamento, e = std::move(estado),
                 l = limite_efetivo(limite)]() mutable {
    return tarefa_listar_fila(std::move(a), std::move(e), l);
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  // Taken before the vector is moved into the reply below. It counts the operations in this
  // answer, after the limit, not the whole queue.
  const std::size_t total = (*r)->size();
  nlohmann::json corpo = nlohmann::json::object();
  corpo["operacoes"] = operacoes_para_resposta(std::move(**r));
  corpo["total"] = total;
  co_return resposta_valor(http::status::ok, corpo);
}

boost::asio::awaitable<Resposta> limpar_fila(Pedido& pedido) {
  auto tarefa = [a = pedido.estado.armazenamento]() mutable {
    return tarefa_limpar_fila(std::move(a));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  // The outer result tells whether the task ran to an answer, the inner one whether the store
  // succeeded; **r is the count only once both hold.
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  nlohmann::json corpo = nlohmann::json::object();
  corpo["message"] = fmt::format("{} operações sincronizadas removidas da fila local.", **r);
  corpo["removidas"] = **r;
  co_return resposta_valor(http::status::ok, corpo);
}

namespace {

struct TokenBody {
  std::string token;
  std::optional<std::string> utilizador_id;
};

// The field readers hold references into t, so ler_registo fills it in place and t is returned
// only when the whole record was accepted.
std::expected<TokenBody, json::ErroJson> token_de_no(const json::No& no) {
  TokenBody t;
  const json::CampoRegisto campos[] = {
      {"token", true, json::campo_texto(t.token)},
      {"utilizador_id", false, json::campo_texto_opcional(t.utilizador_id)},
  };
  // As an array both values must be there, the second possibly null.
  auto lido = json::ler_registo(no, "TokenBody", campos, std::size(campos));
  if (!lido) return std::unexpected(std::move(lido.error()));
  return t;
}

}  // namespace

boost::asio::awaitable<Resposta> atualizar_token(Pedido& pedido) {
  auto corpo_pedido = co_await corpo_registo(pedido, token_de_no);
  if (!corpo_pedido) co_return std::move(corpo_pedido.error());
  // A body that isn't a valid record was already answered with 422 by corpo_registo; a well-formed
  // one with a blank token gets 400 here, before any stored operation is touched.
  if (em_branco(corpo_pedido->token)) {
    co_return resposta_mensagem(http::status::bad_request, MENSAGEM_TOKEN_VAZIO);
  }
  // Moves the whole record into the task, so corpo_pedido must not be read after this point.
  auto tarefa = [a = pedido.estado.armazenamento, t = std::move(*corpo_pedido)]() mutable {
    return tarefa_renovar_token(std::move(a), std::move(t.token), std::move(t.utilizador_id));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  nlohmann::json corpo = nlohmann::json::object();
  corpo["actualizadas"] = **r;
  corpo["message"] = fmt::format("{} operações locais ficaram com o token renovado.", **r);
  co_return resposta_valor(http::status::ok, corpo);
}

}  // namespace pratovia
