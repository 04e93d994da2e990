#pragma once

// The program's one HTTP client: libcurl's multi interface driven by Boost.Asio on a
// thread of its own, awaited from any io_context (or any Asio completion token).
//
// Every request of the program goes through one `ClienteWeb`, so connections, DNS
// answers and TLS sessions are reused by the local API's handlers and by the sync
// worker alike. Cancelling the awaiting operation (a cancellation slot, the `||`
// awaitable operator) aborts the transfer and closes its connection.
//
// Its code is split by concern into core/estado/cliente_web_*.cpp; which file holds what is
// listed at the top of core/estado/cliente_web_interno.hpp.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pratovia {

using CabecalhosWeb = std::vector<std::pair<std::string, std::string>>;

// The most of a reply body a request keeps (unless it sets `tamanho_maximo_corpo`). Every
// reply the program reads is a short JSON record or message, so this leaves room to spare,
// while a reply of any size, length or coding costs at most this much memory.
inline constexpr std::size_t LIMITE_CORPO_RESPOSTA = 4 * 1024 * 1024;

// Redirects a request follows: at most this many, within its one time limit.
inline constexpr unsigned MAXIMO_REDIRECIONAMENTOS = 10;

// One request. Headers are sent in the given order after the client's own
// (Host, User-Agent, Accept); a header named like one of those replaces it.
//
// Redirects. A GET or HEAD without a body follows them as a GET (or HEAD). Any other request
// (a write) follows only 301, 302, 307 and 308, and only to the first address's own scheme, host
// and port, and sends itself again unchanged (method, headers, body); a 303 ("fetch something
// else with GET") or any other 3xx ends the exchange as its answer, so a redirect never turns a
// write into a different request. A redirect of a write to another origin (an https address
// sending it to http included) ends the exchange too: its answer carries the target in
// `redirecionamento_recusado`, and nothing was sent there. Authorization and Cookie go only to
// the first address's scheme, host and port.
//
// Pooled connections. Before any request goes out on a connection taken from the pool, the
// connection is looked at: one that already holds bytes nobody asked for, or its peer's end of
// stream, is closed and the request sent once more on a new connection, within the same time
// limit. So an answer is always read from what arrived after its request went out.
struct PedidoWeb {
  // Any HTTP method token; GET, HEAD and POST take curl's own paths.
  std::string metodo = "GET";
  // Absolute http:// or https:// URL; anything else fails before any traffic.
  std::string url;
  CabecalhosWeb cabecalhos;
  // Sent as is; no Content-Type is added when the headers give none.
  std::optional<std::string> corpo;
  // Replaces the client's total time limit (connect to last body byte).
  std::optional<std::chrono::milliseconds> tempo_limite;
  // Ends the exchange as soon as the status and headers of the first final
  // answer arrived, without reading the body and without following redirects.
  bool apenas_cabecalhos = false;
  // A body longer than this fails the request instead of being buffered. Without it, a body
  // is always read to its end, and kept when it is no longer than LIMITE_CORPO_RESPOSTA.
  std::optional<std::size_t> tamanho_maximo_corpo;
  // When set, every connection the exchange uses, new or taken from the pool, redirects
  // included, must be to an address and port that this accepts; a refused one fails like a
  // connection that could not be made, before the request is sent on it.
  std::function<bool(boost::asio::ip::address const&, std::uint16_t)> ligacao_permitida;
};

// The answer that ended the exchange (after the redirects the client followed).
struct RespostaWeb {
  unsigned estado = 0;
  // Names as received, values without surrounding white space.
  CabecalhosWeb cabecalhos;
  // The body as received (after any transfer coding). One longer than LIMITE_CORPO_RESPOSTA
  // is read to its end, but only its first LIMITE_CORPO_RESPOSTA bytes are kept here, and
  // `corpo_cortado` is set.
  std::string corpo;
  bool corpo_cortado = false;
  // Set when a write was redirected to another origin and the client did not follow: the
  // address it was sent to, without any user name or password in it. `estado` and `corpo` are
  // the redirect's own.
  std::optional<std::string> redirecionamento_recusado;
};

// Whether two absolute http(s) addresses have the same origin: scheme, host (in any case) and
// port, a default port counting as written. False when either cannot be parsed.
bool mesma_origem(std::string_view a, std::string_view b);

// The first value of a response header, by case-insensitive name.
std::optional<std::string_view> cabecalho_resposta(RespostaWeb const& resposta,
                                                   std::string_view nome);

enum class TipoErroWeb {
  endereco_invalido,       // no http/https scheme, unparsable URL
  pedido_invalido,         // bad method, header name or header value (CR, LF, NUL)
  resolucao,               // host or proxy name not found
  ligacao,                 // could not connect, or the connection broke
  tls,                     // TLS handshake or certificate
  tempo_esgotado,          // the total time limit ran out
  resposta_invalida,       // not HTTP, too many redirects and the like
  corpo_demasiado_grande,  // body above `tamanho_maximo_corpo`
  cancelado,               // the awaiting operation was cancelled
  interno,                 // anything else the client failed at
};

struct ErroWeb {
  TipoErroWeb tipo = TipoErroWeb::interno;
  // Display text, in Portuguese; never holds header values or URL credentials.
  std::string mensagem;
  // libcurl's own (English) words, for the log only; may be empty.
  std::string detalhe;

  std::string const& texto() const { return mensagem; }
};

using ResultadoWeb = std::expected<RespostaWeb, ErroWeb>;

struct OpcoesClienteWeb {
  std::string agente = "PratoviaDesktop/0.5.0";
  // Total time limit of each request unless the request gives its own.
  std::chrono::milliseconds tempo_limite{8000};
};

namespace detalhe_cliente_web {
struct Nucleo;
struct Transferencia;
using Conclusao = std::move_only_function<void(ResultadoWeb)>;

std::shared_ptr<Transferencia> nova_transferencia();
// Validates the request and hands it to the client's thread. `concluir` is called
// exactly once: on the client's thread, or before `iniciar` returns when the request
// is refused; so it must only post the result on.
void iniciar(std::shared_ptr<Nucleo> const& nucleo, std::shared_ptr<Transferencia> const& t,
             PedidoWeb pedido, Conclusao concluir);
// Safe from any thread, any number of times, also after the end of the transfer.
void cancelar(std::weak_ptr<Transferencia> const& t);
}  // namespace detalhe_cliente_web

// Cheap to copy: every copy shares the same connections and thread.
struct ClienteWeb {
  std::shared_ptr<detalhe_cliente_web::Nucleo> nucleo;
};

std::expected<ClienteWeb, ErroWeb> criar_cliente_web(OpcoesClienteWeb opcoes = {});

// Sends one request; completes with `void(ResultadoWeb)` on the handler's associated
// executor (the system executor when it has none). Every failure, refused requests
// included, is an `ErroWeb`; an HTTP status of any value is a `RespostaWeb`.
// Until then a work guard keeps the handler's executor busy, so its io_context must
// outlive the request.
template <typename CompletionToken>
auto async_pedir(ClienteWeb const& cliente, PedidoWeb pedido, CompletionToken&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<CompletionToken, void(ResultadoWeb)>(
      [](auto handler, std::shared_ptr<detalhe_cliente_web::Nucleo> nucleo, PedidoWeb pedido) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto trabalho =
            asio::make_work_guard(asio::get_associated_executor(handler, asio::system_executor()));
        auto transferencia = detalhe_cliente_web::nova_transferencia();
        // The slot is connected before the transfer starts, so no completion can
        // race with connecting it.
        if (slot.is_connected()) {
          slot.assign([t = std::weak_ptr(transferencia)](asio::cancellation_type tipo) {
            if (tipo != asio::cancellation_type::none) detalhe_cliente_web::cancelar(t);
          });
        }
        // The completion carries the last reference to the client to the caller's
        // executor, so the client is never destroyed on its own thread.
        detalhe_cliente_web::iniciar(
            nucleo, transferencia, std::move(pedido),
            [handler = std::move(handler), trabalho = std::move(trabalho), slot,
             nucleo](ResultadoWeb resultado) mutable {
              auto executor = trabalho.get_executor();
              asio::post(executor,
                         [handler = std::move(handler), trabalho = std::move(trabalho), slot,
                          nucleo = std::move(nucleo), resultado = std::move(resultado)]() mutable {
                           if (slot.is_connected()) slot.clear();
                           std::move(handler)(std::move(resultado));
                         });
            });
      },
      token, cliente.nucleo, std::move(pedido));
}

// Whether a request to `url` gets past the client's address check: an absolute http:// or
// https:// URL. Any other address fails every request before any traffic.
bool endereco_web_valido(std::string const& url);

// `resto`, the part of an address that follows its host (path, query, fragment), with what
// such a part cannot hold percent-encoded: a space as "%20", each byte of a non-ASCII
// character as its own "%XX", control characters, quotes, "<", ">", "\\", "^", "`", "{",
// "|", "}", "[", "]", a "%" that begins no escape and any "#" after the first. Everything it
// can hold, "%XX" escapes among them, stays as it is.
std::string codificar_resto_endereco(std::string_view resto);

// Coroutine form of `async_pedir`.
boost::asio::awaitable<ResultadoWeb> pedir(ClienteWeb cliente, PedidoWeb pedido);

}  // namespace pratovia
