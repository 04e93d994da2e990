/*
 * Decides from the Host, method and Origin headers whether a request may reach the routes, and
 * marks answers for cross-origin readers. filtrar_origem gives a ready answer or nothing, and
 * acrescentar_cabecalhos_origem applies the same Origin rule to answers.
 */
#include "core/servidor/origem.hpp"

#include <algorithm>
#include <string>

#include "manifest/concessoes.hpp"

namespace pratovia {

namespace {

bool loopback_http(std::string_view origem, std::string_view base) {
  if (origem == base) return true;
  return origem.size() > base.size() && origem.starts_with(base) && origem[base.size()] == ':';
}

// The one Origin value of a request; none when absent. Several Origin headers are treated as
// one value nobody accepts.
std::optional<std::string_view> origem_do_pedido(const http::request_header<>& pedido) {
  auto [inicio, fim] = pedido.equal_range(http::field::origin);
  if (inicio == fim) return std::nullopt;
  // The control character fails the byte check in origem_permitida, so repeated headers lead to
  // refusal rather than counting as absent.
  if (std::next(inicio) != fim) return std::string_view("\x01");
  return std::string_view(inicio->value().data(), inicio->value().size());
}

}  // namespace

bool origem_permitida(std::string_view origem) {
  for (unsigned char c : origem) {
    if ((c < 32 || c > 126) && c != '\t') return false;
  }
  if (std::ranges::find(manifesto::ORIGENS_PROPRIAS, origem) != manifesto::ORIGENS_PROPRIAS.end())
    return true;
  return loopback_http(origem, "http://127.0.0.1") || loopback_http(origem, "http://localhost");
}

bool host_permitido(std::string_view host, std::uint16_t porta) {
  const std::string sufixo = ":" + std::to_string(porta);
  return host == "127.0.0.1" + sufixo || host == "localhost" + sufixo;
}

std::optional<Resposta> filtrar_origem(const http::request_header<>& pedido, std::uint16_t porta) {
  auto [inicio, fim] = pedido.equal_range(http::field::host);
  // Exactly one Host header is required. This test comes first, so preflights are held to it too.
  const bool host_ok = inicio != fim && std::next(inicio) == fim &&
                       host_permitido(std::string_view(inicio->value()), porta);
  if (!host_ok) {
    Resposta r = resposta_vazia(http::status::forbidden);
    r.set(http::field::vary, VARY_ORIGEM);
    return r;
  }
  // A preflight from a refused Origin also gets 200, but without access-control-allow-origin, so
  // the browser does not send the real request.
  if (pedido.method() == http::verb::options) {
    Resposta r = resposta_vazia(http::status::ok);
    acrescentar_cabecalhos_origem(r, pedido);
    r.set(http::field::access_control_allow_methods, METODOS_PREFLIGHT);
    r.set(http::field::access_control_allow_headers, "*");
    r.set(http::field::access_control_max_age, MAX_AGE_PREFLIGHT);
    return r;
  }
  const auto origem = origem_do_pedido(pedido);
  // A request without an Origin header passes this test.
  if (origem && !origem_permitida(*origem)) {
    Resposta r = resposta_vazia(http::status::forbidden);
    r.set(http::field::vary, VARY_ORIGEM);
    return r;
  }
  return std::nullopt;
}

void acrescentar_cabecalhos_origem(Resposta& resposta, const http::request_header<>& pedido) {
  resposta.set(http::field::vary, VARY_ORIGEM);
  const auto origem = origem_do_pedido(pedido);
  if (origem && origem_permitida(*origem)) {
    resposta.set(http::field::access_control_allow_origin, *origem);
  }
}

}  // namespace pratovia
