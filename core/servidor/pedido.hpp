#pragma once

// One request as a handler sees it: the shared state (a clone of the router's), the header,
// the path parameters of its route, the raw query and the route's body limit. The body is
// read only when an extractor asks for it (corpo.hpp), so a route that reads none never
// waits for one.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "core/estado/estado.hpp"
#include "core/execucao/corrotinas.hpp"
#include "core/servidor/respostas.hpp"

namespace pratovia {

// An extractor's value, or the rejection that ends the request.
template <class T>
using Extraido = std::expected<T, Resposta>;

// Reads the whole body up to the limit, once.
using LeitorCorpo = std::function<boost::asio::awaitable<Extraido<std::string>>(std::uint64_t)>;

struct Pedido {
  EstadoPartilhado estado;
  const http::request_header<>& cabecalho;
  std::string_view caminho;   // the target's path, still percent-encoded
  std::string_view consulta;  // after "?", still encoded; empty when none
  // Name and raw (encoded) segment of each parameter of the route's pattern.
  std::vector<std::pair<std::string_view, std::string_view>> parametros;
  std::uint64_t limite_corpo;
  LeitorCorpo ler_corpo;
};

}  // namespace pratovia
