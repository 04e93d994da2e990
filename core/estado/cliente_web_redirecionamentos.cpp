// Which redirects the HTTP client follows, and where to (the rules are in PedidoWeb): a
// write's are followed here, only to the first address's origin; a read's by curl itself
// (CURLOPT_FOLLOWLOCATION, set in Nucleo::adicionar, cliente_web_pedidos.cpp); a request that
// ends at its headers follows none. With them the origin comparison they rest on and the texts
// of a redirect that ends a request. Apart so that "why was this redirect not followed" has
// one place to look.

#include "core/estado/cliente_web_interno.hpp"

#include <fmt/format.h>

namespace pratovia {

namespace detalhe_cliente_web {

// A GET keeps its meaning through any redirect curl follows; anything else is redirected
// here, by the rules of PedidoWeb.
bool segue_redirecionamentos_aqui(PedidoWeb const& pedido) {
  const bool leitura = (pedido.metodo == "GET" || pedido.metodo == "HEAD") && !pedido.corpo;
  return !pedido.apenas_cabecalhos && !leitura;
}

// Scheme, host (any case) and port, default ports filled in: what makes two addresses the
// same server for credentials.
std::string origem_de(CURLU* url) {
  std::string host = parte_url(url, CURLUPART_HOST);
  for (auto& c : host) c = minuscula(c);
  char* porta = nullptr;
  std::string texto_porta;
  if (curl_url_get(url, CURLUPART_PORT, &porta, CURLU_DEFAULT_PORT) == CURLUE_OK && porta) {
    texto_porta = porta;
    curl_free(porta);
  }
  return parte_url(url, CURLUPART_SCHEME) + "://" + host + ":" + texto_porta;
}

std::string redirecionou_para_outro_esquema(std::string_view anfitriao) {
  return fmt::format("{} redirecionou para um endereço que não é http:// nem https://", anfitriao);
}

std::string texto_demasiados_redirecionamentos(Transferencia const& t) {
  return fmt::format("demasiados redirecionamentos a partir de {}", t.anfitriao_origem);
}

std::optional<ResultadoWeb> Nucleo::redirecionar(std::shared_ptr<Transferencia> const& t) {
  CURL* e = t->easy;
  long estado = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &estado);
  if (estado > 0) t->resposta.estado = static_cast<unsigned>(estado);
  // 303 asks for a GET of something else: that would not be this request, so it is the answer.
  const bool segue = estado == 301 || estado == 302 || estado == 307 || estado == 308;
  char* destino = nullptr;
  if (!segue || curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &destino) != CURLE_OK || !destino)
    return std::move(t->resposta);
  auto const& a = t->anfitriao;
  if (t->redirecionamentos >= MAXIMO_REDIRECIONAMENTOS)
    return std::unexpected(
        erro(TipoErroWeb::resposta_invalida, texto_demasiados_redirecionamentos(*t)));
  CurlUrl novo;
  if (!novo.h) return std::unexpected(erro(TipoErroWeb::interno, "sem memória para o endereço"));
  if (CURLUcode rc = curl_url_set(novo.h, CURLUPART_URL, destino, 0); rc != CURLUE_OK)
    return std::unexpected(erro(TipoErroWeb::endereco_invalido,
                                fmt::format("{} redirecionou para um endereço inválido", a),
                                curl_url_strerror(rc)));
  if (auto esquema = parte_url(novo.h, CURLUPART_SCHEME); esquema != "http" && esquema != "https")
    return std::unexpected(
        erro(TipoErroWeb::endereco_invalido, redirecionou_para_outro_esquema(a)));
  // A write goes only where it was addressed: another server (a captive portal, a misrouted
  // balancer) or plain http after https would get the body and answer for it.
  if (origem_de(novo.h) != t->origem) {
    t->resposta.redirecionamento_recusado = endereco_para_mostrar(novo.h);
    return std::move(t->resposta);
  }
  curl_multi_remove_handle(multi, e);
  curl_easy_setopt(e, CURLOPT_CURLU, novo.h);
  curl_url_cleanup(std::exchange(t->url, novo.libertar()));
  t->anfitriao = anfitriao_de(t->url);
  ++t->redirecionamentos;
  if (auto falha = reenviar(t)) return std::unexpected(std::move(*falha));
  return std::nullopt;
}

}  // namespace detalhe_cliente_web

bool mesma_origem(std::string_view a, std::string_view b) {
  using detalhe_cliente_web::CurlUrl;
  using detalhe_cliente_web::origem_de;
  CurlUrl ua;
  CurlUrl ub;
  if (!ua.h || !ub.h) return false;
  if (curl_url_set(ua.h, CURLUPART_URL, std::string(a).c_str(), 0) != CURLUE_OK ||
      curl_url_set(ub.h, CURLUPART_URL, std::string(b).c_str(), 0) != CURLUE_OK)
    return false;
  return origem_de(ua.h) == origem_de(ub.h);
}

}  // namespace pratovia
