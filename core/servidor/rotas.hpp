#pragma once

// The router of the local HTTP API: the route table (path pattern, methods, handlers, body
// limit), path matching and method dispatch with the answers for what no route serves.
//
// A request passes, in order: the Host and cross-origin layer (origem.hpp; OPTIONS and refused
// origins end there), routing by path (404, empty body, when no pattern matches), method
// dispatch (405, empty body, with `allow` listing the path's methods in table order, HEAD
// right after GET; HEAD runs the GET handler and the answer goes without its body), then the
// handler with the route's body limit in force.
//
// Patterns are literal segments and `{name}` parameters; a parameter matches one non-empty
// segment (never a "/": "%2F" stays inside it) and reaches the handler percent-decoded.
// Matching is exact and case-sensitive on the path alone: "/api/fila/" is not "/api/fila".
//
// Writing a handler (in a file of its own, here `core/servidor/impressoras.cpp` with its
// header declaring `obter_impressoras`):
//
//   boost::asio::awaitable<Resposta> obter_impressoras(Pedido& pedido) {
//     // Extractors first, in this order: path parameter, query, body (extratores.hpp). A
//     // rejection is the reply; return it as it is.
//     std::optional<std::string> nome;
//     const json::CampoRegisto campos[] = {{"nome", false, json::campo_texto_opcional(nome)}};
//     if (auto q = ler_consulta(pedido, "FiltroImpressoras", campos); !q)
//       co_return std::move(q.error());
//     // Store, printing and file work goes to the blocking pool (pool.hpp) with clones of
//     // what it needs; it runs to its end even if the client goes away meanwhile. Name the
//     // lambda before the co_await (corrotinas.hpp: a GCC 12 fault with temporaries).
//     auto tarefa = [nome = std::move(nome)] { return listar_impressoras(nome); };
//     auto r = co_await executar_bloqueante(std::move(tarefa));
//     if (!r) co_return erro_tarefa(r.error());       // the task threw or was dropped: 500
//     if (!*r) co_return erro_interno(r->error());    // the work's own error value: 500
//     // Replies (respostas.hpp): resposta_valor for an object built key by key (keys in byte
//     // order), resposta_json for a record written by hand, resposta_mensagem for
//     // {"message": ...} with a 400/404/422 status.
//     co_return resposta_valor(http::status::ok, {{"impressoras", **r}});
//   }
//
// Registering it: in rotas.cpp the route's slot in `tabela_rotas` holds `nullptr` until its
// handler exists; include the handler's header there and put the function in its slot. A slot
// left empty behaves as if the method were not in the table (405, or 404 when the path has
// no handler at all). The body limit is already set on the path (limites.hpp).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/estado/estado.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

using Manipulador = boost::asio::awaitable<Resposta> (*)(Pedido& pedido);

struct MetodoRota {
  http::verb metodo;
  Manipulador manipulador;  // nullptr: slot of a handler not built into this program
};

struct CaminhoRota {
  std::string_view padrao;  // "/api/cache/{chave}"
  std::uint64_t limite_corpo;
  std::vector<MetodoRota> metodos;  // in registration order
};

// The route table in registration order (23 paths, 25 handler slots).
const std::vector<CaminhoRota>& tabela_rotas();

struct Router {
  EstadoPartilhado estado;  // cloned into every request
  std::vector<CaminhoRota> caminhos;
};

// The router over the table, bound to the state.
std::shared_ptr<const Router> montar_rotas(EstadoPartilhado estado);

struct Encaminhamento {
  enum class Tipo { nao_encontrado, metodo_nao_permitido, encontrado };
  Tipo tipo = Tipo::nao_encontrado;
  const CaminhoRota* caminho = nullptr;
  Manipulador manipulador = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> parametros;
  std::string permitidos;  // the allow header of a 405
};

// Routes a request path (without the query). HEAD finds the GET handler.
Encaminhamento encaminhar(const Router& router, http::verb metodo, std::string_view caminho);

}  // namespace pratovia
