#include "core/servidor/conexao.hpp"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/execucao/corrotinas.hpp"
#include "core/log/log.hpp"
#include "core/servidor/origem.hpp"
#include "core/servidor/rejeicoes.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto como_tupla = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view ALVO_LOG = "pratovia_core::servidor";

// How long a connection that must close keeps reading what the client still sends, so that
// closing with unread bytes does not reset the connection before the client reads the answer.
constexpr auto TEMPO_DRENAGEM = std::chrono::seconds(2);

// After a request whose body or answer was at least this long, the freed memory is handed
// back to the system: the allocator keeps freed blocks for reuse otherwise, so one maximal
// request would leave the program at its peak.
constexpr std::uint64_t DEVOLVER_APOS = 1024 * 1024;

// The body of the request being served: still on the socket until an extractor asks for it.
struct CorpoPendente {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  http::request_parser<http::empty_body>& leitor;
  const http::request_header<>& cabecalho;
  bool pedido = false;      // an extractor asked (a body is read at most once)
  bool pendente = false;    // bytes of the body are still unread on the socket
  std::uint64_t lidos = 0;  // length of the body read
};

asio::awaitable<Extraido<std::string>> ler_corpo(CorpoPendente& c, std::uint64_t limite) {
  // Two body extractors on one route are a fault of the handler.
  if (c.pedido) std::abort();
  c.pedido = true;
  if (!c.pendente) co_return std::string();
  // A declared length over the limit is refused before a byte of the body is read.
  if (const auto tamanho = c.leitor.content_length(); tamanho && *tamanho > limite) {
    co_return std::unexpected(rejeicao_limite());
  }
  if (beast::iequals(c.cabecalho[http::field::expect], "100-continue")) {
    static constexpr std::string_view CONTINUAR = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(CONTINUAR), como_tupla);
    if (ec) {
      co_return std::unexpected(rejeicao(http::status::bad_request, REJEICAO_CORPO, ec.message()));
    }
  }
  http::request_parser<http::string_body> completo(std::move(c.leitor));
  // A chunked body is counted as it arrives: the parser stops at the limit.
  completo.body_limit(limite);
  auto [ec, n] = co_await http::async_read(c.socket, c.buffer, completo, como_tupla);
  c.lidos = completo.get().body().size();
  if (ec == http::error::body_limit) co_return std::unexpected(rejeicao_limite());
  if (ec) {
    co_return std::unexpected(rejeicao(http::status::bad_request, REJEICAO_CORPO, ec.message()));
  }
  c.pendente = false;
  co_return std::move(completo.get().body());
}

// Completes when the client has closed its side (or the socket failed). Bytes that arrive
// meanwhile (the body being read, a pipelined request) are left for their reader.
asio::awaitable<void> vigiar_fecho(tcp::socket& socket) {
  asio::steady_timer pausa(co_await asio::this_coro::executor);
  while (true) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, como_tupla);
    if (ec) co_return;
    char c = 0;
    const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    pausa.expires_after(std::chrono::milliseconds(20));
    auto [ec_pausa] = co_await pausa.async_wait(como_tupla);
    if (ec_pausa) co_return;
  }
}

// The answer of the router and the handler; nothing when the client went away first.
asio::awaitable<std::optional<Resposta>> atender(const Router& router, std::uint16_t porta,
                                                 CorpoPendente& corpo) {
  const http::request_header<>& cabecalho = corpo.cabecalho;
  if (auto propria = filtrar_origem(cabecalho, porta)) co_return std::move(*propria);

  const std::string_view alvo(cabecalho.target().data(), cabecalho.target().size());
  const auto interrogacao = alvo.find('?');
  const std::string_view caminho = alvo.substr(0, interrogacao);
  const std::string_view consulta =
      interrogacao == std::string_view::npos ? std::string_view{} : alvo.substr(interrogacao + 1);

  Encaminhamento rota = encaminhar(router, cabecalho.method(), caminho);
  Resposta resposta;
  if (rota.tipo == Encaminhamento::Tipo::nao_encontrado) {
    resposta = resposta_vazia(http::status::not_found);
  } else if (rota.tipo == Encaminhamento::Tipo::metodo_nao_permitido) {
    resposta = resposta_vazia(http::status::method_not_allowed);
    resposta.set(http::field::allow, rota.permitidos);
  } else {
    Pedido pedido{
        .estado = router.estado,
        .cabecalho = cabecalho,
        .caminho = caminho,
        .consulta = consulta,
        .parametros = std::move(rota.parametros),
        .limite_corpo = rota.caminho->limite_corpo,
        .ler_corpo = [&corpo](std::uint64_t limite) { return ler_corpo(corpo, limite); },
    };
    auto corrida = co_await (rota.manipulador(pedido) || vigiar_fecho(corpo.socket));
    if (corrida.index() == 1) co_return std::nullopt;
    resposta = std::move(std::get<0>(corrida));
  }
  acrescentar_cabecalhos_origem(resposta, cabecalho);
  co_return resposta;
}

// Reads and drops what the client still sends, for a short while, after our side is shut.
asio::awaitable<void> drenar(tcp::socket& socket) {
  asio::steady_timer limite(co_await asio::this_coro::executor);
  limite.expires_after(TEMPO_DRENAGEM);
  auto ler = [&socket]() -> asio::awaitable<void> {
    std::array<char, 64 * 1024> lixo;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(lixo), como_tupla);
      if (ec) co_return;
    }
  };
  co_await (ler() || limite.async_wait(como_tupla));
}

// Completes after `prazo`.
asio::awaitable<void> esperar(std::chrono::milliseconds prazo) {
  asio::steady_timer relogio(co_await asio::this_coro::executor);
  relogio.expires_after(prazo);
  co_await relogio.async_wait(como_tupla);
}

bool erro_de_analise(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

asio::awaitable<void> servir_conexao(tcp::socket socket, std::shared_ptr<const Router> router,
                                     std::uint16_t porta, PrazosConexao prazos) {
  beast::flat_buffer buffer;
  bool drenar_no_fim = false;
  bool grande = false;  // the request being served was large: give its memory back after it
  try {
    while (true) {
      http::request_parser<http::empty_body> leitor;
      // The route decides the body limit; the header is read without one.
      leitor.body_limit(boost::none);
      // Idle before the first byte of the next request (a pipelined one is already here).
      if (buffer.size() == 0) {
        auto chegou = co_await (socket.async_wait(tcp::socket::wait_read, como_tupla) ||
                                esperar(prazos.inativa));
        if (chegou.index() == 1) break;
      }
      auto cabeca = co_await (http::async_read_header(socket, buffer, leitor, como_tupla) ||
                              esperar(prazos.cabecalho));
      if (cabeca.index() == 1) break;
      auto [ec, n] = std::get<0>(cabeca);
      if (ec) {
        if (erro_de_analise(ec)) {
          Resposta r = resposta_vazia(http::status::bad_request);
          r.keep_alive(false);
          co_await http::async_write(socket, r, como_tupla);
          drenar_no_fim = true;
        }
        break;
      }

      const http::request_header<> cabecalho = leitor.get().base();
      const bool cliente_mantem = leitor.keep_alive();
      CorpoPendente corpo{socket, buffer, leitor, cabecalho, false, !leitor.is_done()};
      auto resposta = co_await atender(*router, porta, corpo);
      if (!resposta) break;  // the client went away

      // Unread body bytes cannot be skipped reliably: answer, then close.
      const bool manter = cliente_mantem && !corpo.pendente;
      resposta->keep_alive(manter);
      grande =
          grande || std::max<std::uint64_t>(corpo.lidos, resposta->body().size()) >= DEVOLVER_APOS;
      boost::system::error_code ec_escrita;
      if (cabecalho.method() == http::verb::head) {
        http::response_serializer<http::string_body> serializador(*resposta);
        std::tie(ec_escrita, std::ignore) =
            co_await http::async_write_header(socket, serializador, como_tupla);
      } else {
        std::tie(ec_escrita, std::ignore) =
            co_await http::async_write(socket, *resposta, como_tupla);
      }
      resposta.reset();
      if (grande) {
        ::malloc_trim(0);
        grande = false;
      }
      if (ec_escrita) break;
      if (!manter) {
        drenar_no_fim = corpo.pendente;
        break;
      }
    }
  } catch (const std::exception& e) {
    log::erro(ALVO_LOG, "falha ao servir um pedido", {{"erro", tornar_utf8_valido(e.what())}});
  }

  boost::system::error_code ignorado;
  if (drenar_no_fim) {
    socket.shutdown(tcp::socket::shutdown_send, ignorado);
    co_await drenar(socket);
  }
  socket.shutdown(tcp::socket::shutdown_both, ignorado);
  socket.close(ignorado);
  if (grande) ::malloc_trim(0);
}

}  // namespace pratovia
