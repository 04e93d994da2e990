// The texts of the HTTP client's errors: how each way curl ends a transfer becomes an ErroWeb,
// with a display text in Portuguese that names the server, and curl's own words kept for the
// log. Apart so that what a person reads about a failed request is worded in one place; a
// request refused before any traffic is worded where it is checked (cliente_web_pedidos.cpp,
// cliente_web_enderecos.cpp), a redirect's texts with the redirects.

#include "core/estado/cliente_web_interno.hpp"

#include <fmt/format.h>

#include <utility>

namespace pratovia::detalhe_cliente_web {

namespace {

std::string duracao_legivel(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

}  // namespace

ErroWeb erro(TipoErroWeb tipo, std::string mensagem, std::string detalhe) {
  return ErroWeb{tipo, std::move(mensagem), std::move(detalhe)};
}

std::string texto_tempo_esgotado(Transferencia const& t) {
  return fmt::format("o pedido a {} excedeu o tempo limite de {}", t.anfitriao,
                     duracao_legivel(t.tempo_limite));
}

ErroWeb erro_de_curl(Transferencia const& t, CURLcode rc) {
  std::string detalhe = t.erro_curl[0] ? std::string(t.erro_curl.data()) : curl_easy_strerror(rc);
  auto const& a = t.anfitriao;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return erro(TipoErroWeb::resolucao,
                  fmt::format("não foi possível encontrar o servidor {}", a), detalhe);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return erro(TipoErroWeb::resolucao, "não foi possível encontrar o servidor proxy", detalhe);
    case CURLE_COULDNT_CONNECT:
      return erro(TipoErroWeb::ligacao, fmt::format("não foi possível ligar a {}", a), detalhe);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return erro(TipoErroWeb::ligacao, fmt::format("a ligação a {} foi interrompida", a), detalhe);
    case CURLE_OPERATION_TIMEDOUT:
      return erro(TipoErroWeb::tempo_esgotado, texto_tempo_esgotado(t), detalhe);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return erro(TipoErroWeb::tls, fmt::format("falha na ligação segura (TLS) a {}", a), detalhe);
    case CURLE_TOO_MANY_REDIRECTS:
      return erro(TipoErroWeb::resposta_invalida, texto_demasiados_redirecionamentos(t), detalhe);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what curl says of a reply that is no HTTP it knows (HTTP/0.9, "HTTP/1.2"...).
      if (t.resposta.estado >= 300 && t.resposta.estado <= 399 &&
          cabecalho_resposta(t.resposta, "Location"))
        return erro(TipoErroWeb::endereco_invalido, redirecionou_para_outro_esquema(a), detalhe);
      return erro(TipoErroWeb::resposta_invalida, fmt::format("resposta HTTP inválida de {}", a),
                  detalhe);
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.ligacao_recusada)
        return erro(TipoErroWeb::ligacao, fmt::format("não foi possível ligar a {}", a), detalhe);
      if (t.ligacao_velha)
        return erro(TipoErroWeb::ligacao, fmt::format("a ligação a {} foi interrompida", a),
                    "a ligação reutilizada tinha bytes por ler ou estava fechada");
      return erro(TipoErroWeb::interno, fmt::format("falha no pedido HTTP a {}", a), detalhe);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return erro(TipoErroWeb::resposta_invalida, fmt::format("resposta HTTP inválida de {}", a),
                  detalhe);
    default:
      return erro(TipoErroWeb::interno, fmt::format("falha no pedido HTTP a {}", a), detalhe);
  }
}

}  // namespace pratovia::detalhe_cliente_web
