#include "core/estado/cliente_web.hpp"

#include "tests/support/servidor_cru.hpp"
#include "tests/support/test_http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>

namespace pratovia {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ReplyAction;
using testing::ScriptedReply;
using testing::TestHttpServer;
using Relogio = std::chrono::steady_clock;

ClienteWeb novo_cliente(OpcoesClienteWeb opcoes = {}) {
  auto cliente = criar_cliente_web(std::move(opcoes));
  if (!cliente) ADD_FAILURE() << cliente.error().mensagem;
  return *cliente;
}

// Runs one request to its end on a fresh io_context of the calling thread.
ResultadoWeb executar(ClienteWeb const& cliente, PedidoWeb pedido) {
  asio::io_context io;
  auto futuro = asio::co_spawn(io, pedir(cliente, std::move(pedido)), asio::use_future);
  io.run();
  return futuro.get();
}

PedidoWeb get(std::string url) {
  PedidoWeb p;
  p.url = std::move(url);
  return p;
}

ScriptedReply resposta(ReplyAction acao, unsigned estado = 200, std::string corpo = {}) {
  ScriptedReply r;
  r.action = acao;
  r.status = estado;
  r.body = std::move(corpo);
  return r;
}

std::size_t posicao(testing::RecordedRequest const& pedido, std::string_view nome) {
  for (std::size_t i = 0; i < pedido.headers.size(); ++i)
    if (pedido.headers[i].first == nome) return i;
  return pedido.headers.size();
}

struct CasoIdaVolta {
  std::string metodo;
  std::optional<std::string> corpo;
  bool com_tipo;  // the request names its Content-Type
  unsigned estado;
};

void PrintTo(CasoIdaVolta const& caso, std::ostream* os) {
  *os << caso.metodo << " corpo=" << (caso.corpo ? std::to_string(caso.corpo->size()) : "nenhum")
      << (caso.com_tipo ? " com tipo" : "") << " -> " << caso.estado;
}

class ClienteWebIdaVolta : public ::testing::TestWithParam<CasoIdaVolta> {};

TEST_P(ClienteWebIdaVolta, MetodoCabecalhosECorpoChegamComoEnviadosEAVoltaTambem) {
  auto const& caso = GetParam();
  TestHttpServer servidor;
  servidor.set_handler([&](testing::RecordedRequest const&) {
    ScriptedReply r;
    r.status = caso.estado;
    r.headers = {{"X-Resposta", "sim"}, {"Content-Type", "application/json"}};
    r.body = R"({"_id":"abc"})";
    return r;
  });
  auto cliente = novo_cliente();

  PedidoWeb pedido;
  pedido.metodo = caso.metodo;
  pedido.url = servidor.url("/api/pedidos/7?x=1");
  pedido.cabecalhos = {{"Idempotency-Key", "pratovia-op-42"},
                       {"X-Pratovia-Operation-Id", "42"},
                       {"Authorization", "Bearer segredo"},
                       {"X-Vazio", ""}};
  if (caso.com_tipo) pedido.cabecalhos.emplace_back("Content-Type", "application/json");
  pedido.corpo = caso.corpo;

  auto resultado = executar(cliente, pedido);
  ASSERT_TRUE(resultado) << resultado.error().mensagem;
  EXPECT_EQ(resultado->estado, caso.estado);
  EXPECT_EQ(resultado->corpo, R"({"_id":"abc"})");
  EXPECT_EQ(cabecalho_resposta(*resultado, "x-RESPOSTA"), "sim");
  EXPECT_EQ(cabecalho_resposta(*resultado, "X-Ausente"), std::nullopt);

  auto pedidos = servidor.requests();
  ASSERT_EQ(pedidos.size(), 1u);
  auto const& recebido = pedidos[0];
  EXPECT_EQ(recebido.method, caso.metodo);
  EXPECT_EQ(recebido.target, "/api/pedidos/7?x=1");
  EXPECT_EQ(recebido.body, caso.corpo.value_or(""));
  EXPECT_EQ(recebido.header("User-Agent"), "PratoviaDesktop/0.5.0");
  EXPECT_EQ(recebido.header("Idempotency-Key"), "pratovia-op-42");
  EXPECT_EQ(recebido.header("X-Pratovia-Operation-Id"), "42");
  EXPECT_EQ(recebido.header("Authorization"), "Bearer segredo");
  // An empty value is sent as an empty header, not dropped.
  EXPECT_EQ(recebido.header("X-Vazio"), "");
  // Curl must not invent a form type or an Expect for our bodies.
  EXPECT_EQ(recebido.header("Content-Type"),
            caso.com_tipo ? std::optional<std::string>("application/json") : std::nullopt);
  EXPECT_EQ(recebido.header_count("Expect"), 0u);
  EXPECT_LT(posicao(recebido, "Idempotency-Key"), posicao(recebido, "X-Pratovia-Operation-Id"));
  EXPECT_LT(posicao(recebido, "X-Pratovia-Operation-Id"), posicao(recebido, "Authorization"));
}

INSTANTIATE_TEST_SUITE_P(Metodos, ClienteWebIdaVolta,
                         ::testing::Values(CasoIdaVolta{"GET", std::nullopt, false, 200},
                                           CasoIdaVolta{"POST", R"({"a":1,"b":"ç"})", true, 201},
                                           CasoIdaVolta{"POST", std::nullopt, false, 200},
                                           CasoIdaVolta{"POST", "texto sem tipo", false, 200},
                                           CasoIdaVolta{"PUT", R"({"a":2})", true, 200},
                                           CasoIdaVolta{"PATCH", R"([1,2,3])", true, 200},
                                           CasoIdaVolta{"DELETE", std::nullopt, false, 200},
                                           CasoIdaVolta{"PURGE", R"({"x":null})", true, 202},
                                           CasoIdaVolta{"POST", std::string(2 * 1024 * 1024, 'z'),
                                                        true, 200},
                                           CasoIdaVolta{"GET", std::nullopt, false, 404},
                                           CasoIdaVolta{"POST", "{}", true, 500}));

TEST(ClienteWeb, PedidoParadoTerminaNoTempoLimite) {
  struct Caso {
    char const* nome;
    ReplyAction acao;
    std::optional<std::chrono::milliseconds> do_pedido;
    std::chrono::milliseconds do_cliente;
  };
  for (auto const& caso :
       {Caso{"sem resposta", ReplyAction::stall, 300ms, 8000ms},
        Caso{"corpo que não chega", ReplyAction::headers_then_stall, 300ms, 8000ms},
        Caso{"limite do cliente", ReplyAction::stall, std::nullopt, 400ms}}) {
    SCOPED_TRACE(caso.nome);
    TestHttpServer servidor;
    servidor.set_handler([&](auto const&) { return resposta(caso.acao, 200, "nunca enviado"); });
    OpcoesClienteWeb opcoes;
    opcoes.tempo_limite = caso.do_cliente;
    auto cliente = novo_cliente(opcoes);
    auto pedido = get(servidor.url("/lento"));
    pedido.tempo_limite = caso.do_pedido;

    auto inicio = Relogio::now();
    auto resultado = executar(cliente, pedido);
    auto passou = Relogio::now() - inicio;
    ASSERT_FALSE(resultado);
    EXPECT_EQ(resultado.error().tipo, TipoErroWeb::tempo_esgotado) << resultado.error().mensagem;
    EXPECT_NE(resultado.error().mensagem.find("tempo limite"), std::string::npos);
    EXPECT_GE(passou, caso.do_pedido.value_or(caso.do_cliente) - 50ms);
    EXPECT_LT(passou, 3s);
  }
}

TEST(ClienteWeb, ApenasCabecalhosNaoEsperaPeloCorpo) {
  TestHttpServer servidor;
  servidor.set_handler([](auto const&) {
    return resposta(ReplyAction::headers_then_stall, 503, "corpo que nunca chega");
  });
  auto cliente = novo_cliente();
  auto pedido = get(servidor.url("/"));
  pedido.apenas_cabecalhos = true;
  pedido.tempo_limite = 5s;

  auto inicio = Relogio::now();
  auto resultado = executar(cliente, pedido);
  ASSERT_TRUE(resultado) << resultado.error().mensagem;
  EXPECT_EQ(resultado->estado, 503u);
  EXPECT_TRUE(resultado->corpo.empty());
  EXPECT_LT(Relogio::now() - inicio, 3s);
}

TEST(ClienteWeb, PedidoCanceladoFechaALigacao) {
  using namespace asio::experimental::awaitable_operators;
  for (auto acao : {ReplyAction::stall, ReplyAction::headers_then_stall}) {
    SCOPED_TRACE(static_cast<int>(acao));
    TestHttpServer servidor;
    servidor.set_handler([&](auto const&) { return resposta(acao, 200, "x"); });
    auto cliente = novo_cliente();

    // The `||` operator cancels the request when the timer wins.
    asio::io_context io;
    auto corrida = [&]() -> asio::awaitable<std::variant<ResultadoWeb, std::monostate>> {
      asio::steady_timer relogio(io, 300ms);
      co_return co_await (pedir(cliente, get(servidor.url("/parado"))) ||
                          relogio.async_wait(asio::use_awaitable));
    };
    auto futuro = asio::co_spawn(io, corrida(), asio::use_future);
    io.run();
    EXPECT_EQ(futuro.get().index(), 1u);
    EXPECT_TRUE(servidor.wait_for_closed(1, 3s)) << "the server never saw the connection close";

    // A cancellation slot of our own: the request ends as cancelled.
    asio::io_context io2;
    asio::cancellation_signal sinal;
    std::optional<ResultadoWeb> fim;
    async_pedir(
        cliente, get(servidor.url("/parado")),
        asio::bind_cancellation_slot(
            sinal.slot(), asio::bind_executor(io2, [&](ResultadoWeb r) { fim = std::move(r); })));
    asio::steady_timer relogio(io2, 300ms);
    relogio.async_wait([&](auto) { sinal.emit(asio::cancellation_type::terminal); });
    io2.run();
    ASSERT_TRUE(fim.has_value());
    ASSERT_FALSE(*fim);
    EXPECT_EQ(fim->error().tipo, TipoErroWeb::cancelado);
    EXPECT_TRUE(servidor.wait_for_closed(2, 3s));
    EXPECT_EQ(servidor.connections_accepted(), 2u);

    // The client stays usable after its cancelled transfers.
    servidor.set_handler([](auto const&) { return resposta(ReplyAction::respond, 200, "bem"); });
    auto depois = executar(cliente, get(servidor.url("/")));
    ASSERT_TRUE(depois) << depois.error().mensagem;
    EXPECT_EQ(depois->corpo, "bem");
  }
}

TEST(ClienteWeb, CabecalhoOuMetodoInvalidoERecusadoSemPedido) {
  struct Caso {
    char const* nome;
    std::string metodo;
    std::string cabecalho;
    std::string valor;
  };
  std::vector<Caso> casos = {
      {"LF no valor", "POST", "Authorization", "Bearer abc\nX-Injetado: 1"},
      {"CR LF no valor", "POST", "Idempotency-Key", "chave\r\nX-Injetado: 1"},
      {"CR só", "POST", "Idempotency-Key", "chave\rmais"},
      {"NUL no valor", "POST", "Authorization", std::string("Bearer a\0b", 10)},
      {"nome com espaço", "POST", "X Mau", "v"},
      {"nome com dois pontos", "POST", "X-Mau:", "v"},
      {"nome vazio", "POST", "", "v"},
      {"método com espaço", "GE T", "X-Ok", "v"},
      {"método vazio", "", "X-Ok", "v"},
  };
  TestHttpServer servidor;
  auto cliente = novo_cliente();
  for (auto const& caso : casos) {
    SCOPED_TRACE(caso.nome);
    PedidoWeb pedido = get(servidor.url("/"));
    pedido.metodo = caso.metodo;
    pedido.cabecalhos = {{caso.cabecalho, caso.valor}};
    pedido.corpo = "{}";
    auto resultado = executar(cliente, pedido);
    ASSERT_FALSE(resultado);
    EXPECT_EQ(resultado.error().tipo, TipoErroWeb::pedido_invalido);
    // The text names the header but never repeats its value (it may be a token).
    EXPECT_EQ(resultado.error().mensagem.find("Bearer"), std::string::npos);
  }
  EXPECT_EQ(servidor.connections_accepted(), 0u);
  EXPECT_TRUE(servidor.requests().empty());
}

TEST(ClienteWeb, EnderecoSemEsquemaHttpFalhaSemLigacao) {
  TestHttpServer servidor;
  auto cliente = novo_cliente();
  auto porta = std::to_string(servidor.port());
  struct Caso {
    std::string url;
    bool fala_do_esquema;
  };
  std::vector<Caso> casos = {
      {"127.0.0.1:" + porta + "/api", true},
      {"localhost:" + porta + "/api", true},
      {"//127.0.0.1:" + porta + "/api", true},
      {"/api/estado", true},
      {"ftp://127.0.0.1:" + porta + "/", true},
      {"file:///etc/passwd", true},
      {"gopher://127.0.0.1:" + porta + "/", true},
      {"", false},
      {"http://127.0.0.1:" + porta + "/a b", false},
      {"http://127.0.0.1:" + porta + "/a\r\nX: y", false},
      {"http://", false},
  };
  for (auto const& caso : casos) {
    SCOPED_TRACE(caso.url);
    auto resultado = executar(cliente, get(caso.url));
    ASSERT_FALSE(resultado);
    EXPECT_EQ(resultado.error().tipo, TipoErroWeb::endereco_invalido);
    if (caso.fala_do_esquema) {
      EXPECT_NE(resultado.error().mensagem.find("http:// ou https://"), std::string::npos)
          << resultado.error().mensagem;
    }
  }
  EXPECT_EQ(servidor.connections_accepted(), 0u);
}

TEST(CodificarRestoEndereco, SoOQueUmEnderecoNaoPodeTerECodificado) {
  const std::string tudo_aceite = "/abcXYZ019-._~!$&'()*+,;=:@/x?y=1&z=%2F%c3%A3#fragmento/?:@";
  struct Caso {
    std::string resto;
    std::string codificado;
  };
  const std::vector<Caso> casos = {
      {"/clientes/Jo\xc3\xa3o Silva", "/clientes/Jo%C3%A3o%20Silva"},
      {tudo_aceite, tudo_aceite},
      {"/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"/a\tb\nc\x7f\x01", "/a%09b%0Ac%7F%01"},
      {"/a b?nome=Ana Lu&x=1", "/a%20b?nome=Ana%20Lu&x=1"},
      // A "%" that begins no escape cannot stand for itself.
      {"/50%", "/50%25"},
      {"/%zz/%4", "/%25zz/%254"},
      {"/%4a%4A", "/%4a%4A"},
      {"/x#a#b", "/x#a%23b"},
      {"/\xff\xfe", "/%FF%FE"},
      {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(codificar_resto_endereco(c.resto), c.codificado) << c.resto;
}

TEST(ClienteWeb, UmEnderecoCodificadoChegaComoFoiEscrito) {
  TestHttpServer servidor;
  auto cliente = novo_cliente();
  const std::string base = "http://127.0.0.1:" + std::to_string(servidor.port());
  // Unencoded, the client refuses it before any traffic.
  EXPECT_FALSE(executar(cliente, get(base + "/clientes/Jo\xc3\xa3o Silva")));
  auto resposta =
      executar(cliente, get(base + codificar_resto_endereco("/clientes/Jo\xc3\xa3o Silva?q=a b")));
  ASSERT_TRUE(resposta) << resposta.error().mensagem;
  const auto pedidos = servidor.requests();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].target, "/clientes/Jo%C3%A3o%20Silva?q=a%20b");
}

TEST(ClienteWeb, PedidosSeguidosUsamUmaSoLigacao) {
  TestHttpServer servidor;
  auto cliente = novo_cliente();
  auto copia = cliente;  // copies share the connection pool
  auto primeiro = executar(cliente, get(servidor.url("/um")));
  auto segundo = executar(copia, get(servidor.url("/dois")));
  ASSERT_TRUE(primeiro && segundo);
  EXPECT_EQ(servidor.connections_accepted(), 1u);
  auto pedidos = servidor.requests();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].connection, pedidos[1].connection);
}

TEST(ClienteWeb, PedidosDeDoisIoContextsEmDoisFiosAoMesmoTempo) {
  TestHttpServer servidor;
  servidor.set_handler([](testing::RecordedRequest const& p) {
    ScriptedReply r;
    r.body = p.target;
    r.delay = 200ms;
    return r;
  });
  auto cliente = novo_cliente();
  constexpr int fios = 2;
  constexpr int por_fio = 3;
  std::latch partida(fios);
  std::vector<std::vector<ResultadoWeb>> resultados(fios);
  std::vector<std::thread> threads;
  for (int f = 0; f < fios; ++f) {
    threads.emplace_back([&, f] {
      asio::io_context io;
      auto sequencia = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < por_fio; ++i)
          resultados[f].push_back(co_await pedir(
              cliente, get(servidor.url("/f" + std::to_string(f) + "/" + std::to_string(i)))));
      };
      asio::co_spawn(io, sequencia(), asio::detached);
      partida.arrive_and_wait();
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  for (int f = 0; f < fios; ++f) {
    ASSERT_EQ(resultados[f].size(), static_cast<std::size_t>(por_fio));
    for (int i = 0; i < por_fio; ++i) {
      ASSERT_TRUE(resultados[f][i]) << resultados[f][i].error().mensagem;
      EXPECT_EQ(resultados[f][i]->corpo, "/f" + std::to_string(f) + "/" + std::to_string(i));
    }
  }
  // The two sequences overlapped, so each needed a connection of its own; each
  // then reused its connection.
  EXPECT_EQ(servidor.connections_accepted(), 2u);
  EXPECT_EQ(servidor.requests().size(), static_cast<std::size_t>(fios * por_fio));
}

TEST(ClienteWeb, PedidosSimultaneosNumIoContextDeVariosFios) {
  TestHttpServer servidor;
  servidor.set_handler([](testing::RecordedRequest const& p) {
    ScriptedReply r;
    r.body = p.target;
    r.delay = 50ms;
    return r;
  });
  auto cliente = novo_cliente();
  constexpr int pedidos = 8;
  asio::io_context io;
  std::mutex guarda;
  std::vector<std::string> corpos;
  for (int i = 0; i < pedidos; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pedir(cliente, get(servidor.url("/p" + std::to_string(i))));
          std::lock_guard lock(guarda);
          corpos.push_back(r ? r->corpo : r.error().mensagem);
        },
        asio::detached);
  }
  std::vector<std::thread> fios;
  for (int f = 0; f < 3; ++f) fios.emplace_back([&] { io.run(); });
  for (auto& f : fios) f.join();
  std::sort(corpos.begin(), corpos.end());
  std::vector<std::string> esperados;
  for (int i = 0; i < pedidos; ++i) esperados.push_back("/p" + std::to_string(i));
  EXPECT_EQ(corpos, esperados);
}

TEST(ClienteWeb, FalhasDeRedeSaoErrosENaoRespostas) {
  auto cliente = novo_cliente();
  {
    SCOPED_TRACE("servidor fecha sem responder");
    TestHttpServer servidor;
    servidor.set_handler([](auto const&) { return resposta(ReplyAction::close); });
    auto resultado = executar(cliente, get(servidor.url("/")));
    ASSERT_FALSE(resultado);
    EXPECT_EQ(resultado.error().tipo, TipoErroWeb::ligacao) << resultado.error().mensagem;
  }
  {
    SCOPED_TRACE("porta sem servidor");
    std::string url;
    {
      TestHttpServer fechado;
      url = fechado.url("/");
    }
    auto inicio = Relogio::now();
    auto resultado = executar(cliente, get(url));
    ASSERT_FALSE(resultado);
    EXPECT_EQ(resultado.error().tipo, TipoErroWeb::ligacao) << resultado.error().mensagem;
    EXPECT_NE(resultado.error().mensagem.find("127.0.0.1"), std::string::npos);
    EXPECT_LT(Relogio::now() - inicio, 3s);
  }
}

TEST(ClienteWeb, LimiteDoCorpoDaResposta) {
  constexpr std::size_t limite = 5 * 1024 * 1024;
  TestHttpServer servidor;
  servidor.set_handler([](testing::RecordedRequest const& p) {
    return resposta(ReplyAction::respond, 200, std::string(std::stoul(p.target.substr(1)), 'b'));
  });
  auto cliente = novo_cliente();
  for (std::size_t tamanho : {limite, limite + 1}) {
    SCOPED_TRACE(tamanho);
    auto pedido = get(servidor.url("/" + std::to_string(tamanho)));
    pedido.tamanho_maximo_corpo = limite;
    auto resultado = executar(cliente, pedido);
    if (tamanho <= limite) {
      ASSERT_TRUE(resultado) << resultado.error().mensagem;
      EXPECT_EQ(resultado->corpo, std::string(tamanho, 'b'));
    } else {
      ASSERT_FALSE(resultado);
      EXPECT_EQ(resultado.error().tipo, TipoErroWeb::corpo_demasiado_grande);
    }
  }
}

TEST(ClienteWeb, RedirecionamentoSegueMasNaoLevaOTokenParaOutroServidor) {
  TestHttpServer destino;
  TestHttpServer origem;
  origem.set_handler([&](testing::RecordedRequest const&) {
    ScriptedReply r;
    r.status = 302;
    r.headers = {{"Location", destino.url("/novo")}};
    return r;
  });
  destino.set_handler([](auto const&) { return resposta(ReplyAction::respond, 200, "destino"); });
  auto cliente = novo_cliente();
  auto pedido = get(origem.url("/velho"));
  pedido.cabecalhos = {{"Authorization", "Bearer segredo"}, {"X-Outro", "1"}};
  auto resultado = executar(cliente, pedido);
  ASSERT_TRUE(resultado) << resultado.error().mensagem;
  EXPECT_EQ(resultado->estado, 200u);
  EXPECT_EQ(resultado->corpo, "destino");
  ASSERT_EQ(destino.requests().size(), 1u);
  EXPECT_EQ(destino.requests()[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(origem.requests().at(0).header("Authorization"), "Bearer segredo");
}

TEST(ClienteWeb, UmaEscritaRedirecionadaVaiIgualOuNaoVai) {
  TestHttpServer servidor;
  servidor.set_handler([&](testing::RecordedRequest const& p) {
    ScriptedReply r;
    if (p.target.starts_with("/volta")) {  // /volta/<n>: n more redirects
      const int n = std::stoi(p.target.substr(7));
      r.status = 307;
      r.headers = {{"Location", "/volta/" + std::to_string(n - 1)}};
      if (n == 0) r.status = 200;
      return r;
    }
    if (p.target.starts_with("/r/")) {  // /r/<status>: to /fim on the same server
      r.status = static_cast<unsigned>(std::stoul(p.target.substr(3)));
      r.headers = {{"Location", "/fim"}};
      r.body = "corpo do " + p.target.substr(3);
      return r;
    }
    r.body = "fim";
    return r;
  });
  auto cliente = novo_cliente();
  auto escrita = [&](std::string metodo, std::string caminho) {
    PedidoWeb p;
    p.metodo = std::move(metodo);
    p.url = servidor.url(caminho);
    p.cabecalhos = {{"Authorization", "Bearer segredo"}, {"Content-Type", "application/json"}};
    p.corpo = R"({"a":1})";
    return p;
  };
  for (std::string metodo : {"POST", "PUT"}) {
    for (unsigned estado : {301u, 302u, 307u, 308u}) {
      SCOPED_TRACE(metodo + " " + std::to_string(estado));
      const auto antes = servidor.requests().size();
      auto resultado = executar(cliente, escrita(metodo, "/r/" + std::to_string(estado)));
      ASSERT_TRUE(resultado) << resultado.error().mensagem;
      EXPECT_EQ(resultado->estado, 200u);
      EXPECT_EQ(resultado->corpo, "fim");
      auto pedidos = servidor.requests();
      ASSERT_EQ(pedidos.size(), antes + 2);
      EXPECT_EQ(pedidos.back().target, "/fim");
      EXPECT_EQ(pedidos.back().method, metodo);
      EXPECT_EQ(pedidos.back().body, R"({"a":1})");
      EXPECT_EQ(pedidos.back().header("Content-Type"), "application/json");
      // The same server: the token goes too.
      EXPECT_EQ(pedidos.back().header("Authorization"), "Bearer segredo");
    }
    {
      SCOPED_TRACE(metodo + " 303");
      const auto antes = servidor.requests().size();
      auto resultado = executar(cliente, escrita(metodo, "/r/303"));
      ASSERT_TRUE(resultado) << resultado.error().mensagem;
      EXPECT_EQ(resultado->estado, 303u);
      EXPECT_EQ(resultado->corpo, "corpo do 303");
      EXPECT_EQ(servidor.requests().size(), antes + 1);
    }
  }
  {
    SCOPED_TRACE("ten redirects are followed, the eleventh is not");
    auto dez = executar(cliente, escrita("PATCH", "/volta/10"));
    ASSERT_TRUE(dez) << dez.error().mensagem;
    EXPECT_EQ(dez->estado, 200u);
    auto onze = executar(cliente, escrita("PATCH", "/volta/11"));
    ASSERT_FALSE(onze);
    EXPECT_EQ(onze.error().tipo, TipoErroWeb::resposta_invalida);
    EXPECT_EQ(
        onze.error().mensagem,
        fmt::format("demasiados redirecionamentos a partir de 127.0.0.1:{}", servidor.port()));
  }
}

TEST(ClienteWeb, UmCorpoAlemDoLimiteELidoAteAoFimEGuardaOInicio) {
  TestHttpServer servidor;
  servidor.set_handler([](testing::RecordedRequest const& p) {
    std::string corpo(std::stoul(p.target.substr(1)), 'b');
    // The first and the last byte kept tell a kept prefix from any other part.
    corpo.front() = '{';
    if (corpo.size() >= LIMITE_CORPO_RESPOSTA) corpo[LIMITE_CORPO_RESPOSTA - 1] = '|';
    return resposta(ReplyAction::respond, 500, std::move(corpo));
  });
  auto cliente = novo_cliente();
  for (std::size_t tamanho : {LIMITE_CORPO_RESPOSTA, LIMITE_CORPO_RESPOSTA + 1,
                              LIMITE_CORPO_RESPOSTA + 3 * 1024 * 1024 + 7}) {
    SCOPED_TRACE(tamanho);
    auto resultado = executar(cliente, get(servidor.url("/" + std::to_string(tamanho))));
    ASSERT_TRUE(resultado) << resultado.error().mensagem;
    EXPECT_EQ(resultado->estado, 500u);
    const bool cabe = tamanho <= LIMITE_CORPO_RESPOSTA;
    EXPECT_EQ(resultado->corpo_cortado, !cabe);
    ASSERT_EQ(resultado->corpo.size(), LIMITE_CORPO_RESPOSTA);
    EXPECT_EQ(resultado->corpo.front(), '{');
    EXPECT_EQ(resultado->corpo.back(), '|');
    EXPECT_EQ(resultado->corpo.find_first_not_of('b', 1), LIMITE_CORPO_RESPOSTA - 1);
  }
  // Read to its end, so the connection was kept for the next request.
  EXPECT_EQ(servidor.connections_accepted(), 1u);
}

TEST(ClienteWeb, UmaEscritaSoSegueRedirecionamentosParaASuaPropriaOrigem) {
  TestHttpServer outro;  // another port: another origin
  outro.set_handler([](testing::RecordedRequest const& p) {
    return resposta(ReplyAction::respond, p.method == "POST" ? 201 : 200, R"({"_id":"portal"})");
  });
  TestHttpServer servidor;
  servidor.set_handler([&](testing::RecordedRequest const& p) {
    ScriptedReply r;
    // /<status>/<where>: a redirect there
    r.status = static_cast<unsigned>(std::stoul(p.target.substr(1, 3)));
    const auto onde = p.target.substr(5);
    if (onde == "outro") r.headers = {{"Location", outro.url("/portal?x=1")}};
    if (onde == "https")
      r.headers = {{"Location", fmt::format("https://127.0.0.1:{}/seguro", servidor.port())}};
    if (onde == "credenciais")
      r.headers = {{"Location", fmt::format("http://eu:segredo@127.0.0.1:{}/c", outro.port())}};
    r.body = "redirecionado";
    return r;
  });
  auto cliente = novo_cliente();
  struct Caso {
    char const* nome;
    std::string metodo;
    std::string caminho;
    std::string destino;
  };
  const std::vector<Caso> casos = {
      {"POST 302 to another port", "POST", "/302/outro", outro.url("/portal?x=1")},
      {"PUT 307 to another port", "PUT", "/307/outro", outro.url("/portal?x=1")},
      {"PATCH 308 to another port", "PATCH", "/308/outro", outro.url("/portal?x=1")},
      {"DELETE 301 to another port", "DELETE", "/301/outro", outro.url("/portal?x=1")},
      {"POST 307 to https on the same host and port", "POST", "/307/https",
       fmt::format("https://127.0.0.1:{}/seguro", servidor.port())},
      {"POST 302 with credentials in the target", "POST", "/302/credenciais",
       fmt::format("http://127.0.0.1:{}/c", outro.port())},
  };
  for (auto const& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto antes = servidor.requests().size();
    PedidoWeb p;
    p.metodo = c.metodo;
    p.url = servidor.url(c.caminho);
    p.cabecalhos = {{"Authorization", "Bearer segredo"}, {"Content-Type", "application/json"}};
    p.corpo = R"({"a":1})";
    auto resultado = executar(cliente, p);
    ASSERT_TRUE(resultado) << resultado.error().mensagem;
    EXPECT_EQ(resultado->estado, std::stoul(c.caminho.substr(1, 3)));
    EXPECT_EQ(resultado->corpo, "redirecionado");
    EXPECT_EQ(resultado->redirecionamento_recusado, c.destino);
    EXPECT_EQ(servidor.requests().size(), antes + 1);
    // Nothing went to the other origin, not even a connection.
    EXPECT_EQ(outro.connections_accepted(), 0u);
  }
  // Connections to the cloud were reused all along: no TLS attempt was made on its port.
  EXPECT_EQ(servidor.connections_accepted(), 1u);
  {
    SCOPED_TRACE("a GET still follows to another origin");
    auto resultado = executar(cliente, get(servidor.url("/302/outro")));
    ASSERT_TRUE(resultado) << resultado.error().mensagem;
    EXPECT_EQ(resultado->estado, 200u);
    EXPECT_EQ(resultado->redirecionamento_recusado, std::nullopt);
    EXPECT_EQ(outro.requests().size(), 1u);
  }
}

TEST(MesmaOrigem, EsquemaAnfitriaoEPorta) {
  struct Caso {
    char const* a;
    char const* b;
    bool mesma;
  };
  const Caso casos[] = {
      {"https://api.pratovia.ao/v1", "https://api.pratovia.ao/outra?x", true},
      {"https://api.pratovia.ao", "https://API.Pratovia.ao:443/", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"http://exemplo.ao/a", "http://exemplo.ao:80/b", true},
      {"https://api.pratovia.ao/a", "http://api.pratovia.ao/a", false},
      {"https://api.pratovia.ao:8443/a", "http://api.pratovia.ao:8443/a", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"http://127.0.0.1/a", "http://localhost/a", false},
      {"http://api.pratovia.ao/a", "http://portal.pratovia.ao/a", false},
      {"http://api.pratovia.ao/a", "não é endereço", false},
  };
  for (auto const& c : casos) {
    EXPECT_EQ(mesma_origem(c.a, c.b), c.mesma) << c.a << " " << c.b;
    EXPECT_EQ(mesma_origem(c.b, c.a), c.mesma) << c.b << " " << c.a;
  }
}

// What a server or a balancer writes on a connection while it sits idle in the pool.
struct BytesEmRepouso {
  char const* nome;
  std::string bytes;
  bool fecha;
};

std::vector<BytesEmRepouso> bytes_em_repouso() {
  return {
      {"an unasked 201", testing::resposta_crua(201, R"({"_id":"FORJADO"})"), false},
      {"a 400 with Connection: close, then the end",
       testing::resposta_crua(400, R"({"message":"tempo de espera esgotado"})",
                              "Connection: close\r\n"),
       true},
      {"the end alone", "", true},
  };
}

TEST(ClienteWeb, UmaLigacaoDoPoolComBytesPorLerNuncaDaARespostaDoPedidoSeguinte) {
  struct Pedido {
    char const* nome;
    PedidoWeb pedido;
  };
  auto pedido = [](std::string metodo, bool com_corpo, bool so_cabecalhos, bool verificado) {
    PedidoWeb p;
    p.metodo = std::move(metodo);
    if (com_corpo) p.corpo = R"({"a":1})";
    p.apenas_cabecalhos = so_cabecalhos;
    // The image proxy's form: every connection's address checked.
    if (verificado) p.ligacao_permitida = [](auto const&, std::uint16_t) { return true; };
    return p;
  };
  const std::vector<Pedido> pedidos = {
      {"a sync write", pedido("POST", true, false, false)},
      {"a PUT", pedido("PUT", true, false, false)},
      {"the probe", pedido("GET", false, true, false)},
      {"an image fetch", pedido("GET", false, false, true)},
  };
  for (auto const& em_repouso : bytes_em_repouso()) {
    for (auto const& [nome, modelo] : pedidos) {
      SCOPED_TRACE(std::string(em_repouso.nome) + ", then " + nome);
      testing::ServidorCru par;
      par.responder([](testing::RecordedRequest const& p) {
        return testing::resposta_crua(500, fmt::format(R"({{"message":"{}"}})", p.target));
      });
      auto cliente = novo_cliente();
      auto primeiro = modelo;
      primeiro.url = par.url("/primeiro");
      primeiro.apenas_cabecalhos = false;  // so that its connection goes back to the pool
      auto r1 = executar(cliente, primeiro);
      ASSERT_TRUE(r1) << r1.error().mensagem;
      ASSERT_EQ(par.ligacoes_aceites(), 1u);
      ASSERT_TRUE(par.escrever_sem_pedido(1, em_repouso.bytes, em_repouso.fecha));

      auto segundo = modelo;
      segundo.url = par.url("/segundo");
      const auto inicio = Relogio::now();
      auto r2 = executar(cliente, segundo);
      ASSERT_TRUE(r2) << r2.error().mensagem;
      // The server's own answer to this request, on a connection of its own.
      EXPECT_EQ(r2->estado, 500u);
      if (!segundo.apenas_cabecalhos) {
        EXPECT_EQ(r2->corpo, R"({"message":"/segundo"})");
      }
      auto recebidos = par.pedidos();
      ASSERT_EQ(recebidos.size(), 2u);
      EXPECT_EQ(recebidos[1].target, "/segundo");
      EXPECT_EQ(recebidos[1].connection, 2u);
      // The stale connection was closed, not put back in the pool.
      EXPECT_TRUE(par.esperar_fecho(1, 10s));
      EXPECT_LT(Relogio::now() - inicio, 5s);
    }
  }
}

TEST(ClienteWeb, UmaRespostaQueNaoEHttpNaoPassaPorRedirecionamento) {
  struct Caso {
    char const* nome;
    std::string metodo;
    ScriptedReply resposta;
    TipoErroWeb tipo;
    bool redirecionamento;  // the text says it was a redirect
  };
  auto crua = [](std::string bytes) {
    ScriptedReply r;
    r.raw = std::move(bytes);
    return r;
  };
  auto para_ftp = [](unsigned estado) {
    ScriptedReply r;
    r.status = estado;
    r.headers = {{"Location", "ftp://exemplo.ao/x"}};
    return r;
  };
  const std::vector<Caso> casos = {
      {"HTTP/1.2", "GET", crua("HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       TipoErroWeb::resposta_invalida, false},
      {"not HTTP", "GET", crua("SSH-2.0-OpenSSH_9.2\r\n"), TipoErroWeb::resposta_invalida, false},
      {"GET to ftp", "GET", para_ftp(302), TipoErroWeb::endereco_invalido, true},
      {"POST to ftp", "POST", para_ftp(307), TipoErroWeb::endereco_invalido, true},
  };
  auto cliente = novo_cliente();
  for (auto const& c : casos) {
    SCOPED_TRACE(c.nome);
    TestHttpServer servidor;
    servidor.set_handler([&](auto const&) { return c.resposta; });
    auto pedido = get(servidor.url("/"));
    pedido.metodo = c.metodo;
    auto resultado = executar(cliente, pedido);
    ASSERT_FALSE(resultado);
    EXPECT_EQ(resultado.error().tipo, c.tipo) << resultado.error().mensagem;
    const auto servidor_texto = fmt::format("127.0.0.1:{}", servidor.port());
    EXPECT_EQ(resultado.error().mensagem,
              c.redirecionamento
                  ? servidor_texto + " redirecionou para um endereço que não é http:// nem https://"
                  : "resposta HTTP inválida de " + servidor_texto);
  }
}

// Sets an environment variable for one scope, restoring what was there.
class VariavelAmbiente {
 public:
  VariavelAmbiente(char const* nome, std::string const& valor) : nome_(nome) {
    if (char const* antes = std::getenv(nome)) antes_ = antes;
    ::setenv(nome, valor.c_str(), 1);
  }
  ~VariavelAmbiente() {
    if (antes_)
      ::setenv(nome_, antes_->c_str(), 1);
    else
      ::unsetenv(nome_);
  }

 private:
  char const* nome_;
  std::optional<std::string> antes_;
};

TEST(ClienteWeb, ProxyDoAmbienteEUsado) {
  TestHttpServer proxy;
  proxy.set_handler([](auto const&) { return resposta(ReplyAction::respond, 200, "via proxy"); });
  VariavelAmbiente http_proxy("http_proxy", proxy.url(""));
  VariavelAmbiente no_proxy("no_proxy", "");
  auto cliente = novo_cliente();
  auto resultado = executar(cliente, get("http://cloud.pratovia.invalid/api/estado"));
  ASSERT_TRUE(resultado) << resultado.error().mensagem;
  EXPECT_EQ(resultado->corpo, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://cloud.pratovia.invalid/api/estado");
}

}  // namespace
}  // namespace pratovia
