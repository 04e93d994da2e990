// The shared state: creation, the set-once port, the callback slots and the connectivity
// probe against a server on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "core/estado/estado.hpp"
#include "tests/core/store/fixture.hpp"
#include "tests/support/test_http_server.hpp"

namespace pratovia::testing {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to. The count of nanoseconds sits behind a shared pointer, so
// copies of this struct and the clock functions it hands out all read the same time.
struct RelogioMonotonicoManual {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);

  // The function captures its own copy of the pointer: it keeps the counter alive and sees every
  // later `avancar`, even from inside a state that was created earlier.
  RelogioMonotonico relogio() const {
    return [ns = ns] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
    };
  }
  void avancar(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

// Each test starts with its own data folder and a clock at zero. `criar` builds a state on both,
// and `sondar` runs one connectivity probe to its end.
class Estado : public ::testing::Test {
 public:
  PastaTemporaria pasta;
  RelogioMonotonicoManual monotonico;

  // Without a state there is nothing to return, so a failure is recorded with its message and the
  // process aborts.
  EstadoPartilhado criar(std::string cloud_url) {
    Configuracao c;
    c.pasta_dados = pasta.caminho();
    c.cloud_url = std::move(cloud_url);
    OpcoesEstado opcoes;
    opcoes.relogio_monotonico = monotonico.relogio();
    auto e = criar_estado(std::move(c), std::move(opcoes));
    if (!e) {
      ADD_FAILURE() << e.error().mensagem;
      std::abort();
    }
    return std::move(*e);
  }

  // Each call has its own `io_context`, and `run` returns once the probe has finished, so `get`
  // finds the answer ready. What carries over from one call to the next is held by the state
  // alone.
  static bool sondar(const EstadoPartilhado& e) {
    boost::asio::io_context io;
    auto futuro = boost::asio::co_spawn(io, verificar_ligacao(e), boost::asio::use_future);
    io.run();
    return futuro.get();
  }
};

TEST_F(Estado, CopiasPartilhamTudoEAPortaSoSeDefineUmaVez) {
  auto e = criar("");
  auto copia = e;
  EXPECT_EQ(copia.armazenamento, e.armazenamento);
  EXPECT_EQ(ler_porta_escuta(e), std::nullopt);
  EXPECT_TRUE(definir_porta_escuta(copia, 4318));
  EXPECT_FALSE(definir_porta_escuta(e, 4319));
  EXPECT_EQ(ler_porta_escuta(e), 4318);
  copia.sincronizando->store(true);
  EXPECT_TRUE(e.sincronizando->load());
  EXPECT_EQ(e.armazenamento->caminho, pasta.caminho() / "pratovia.zorv");
}

TEST_F(Estado, CriarFalhaComOErroDoArmazenamento) {
  // A regular file stands where the data folder should be, so the folder cannot be created. The
  // temporary stream closes at the end of its statement, before the state is created.
  const auto ficheiro = pasta.caminho() / "f";
  std::ofstream(ficheiro) << "x";
  Configuracao c;
  c.pasta_dados = ficheiro;
  auto e = criar_estado(std::move(c));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().mensagem, "não foi possível criar a pasta de dados " + ficheiro.string());
}

TEST_F(Estado, RanhurasDeCallback) {
  auto e = criar("");
  std::vector<std::string> recebidos;
  notificar_ouvinte(e, Enviadas{1, 2});  // nobody listens yet: dropped
  EXPECT_FALSE(chamar_retorno_login(e, "/painel"));

  // The prefix tells which listener ran, the number which alternative of the event it received.
  instalar_ouvinte(
      e, [&](EventoSincronizacao ev) { recebidos.push_back("1:" + std::to_string(ev.index())); });
  notificar_ouvinte(e, FicouOffline{3});
  instalar_ouvinte(e, [&](EventoSincronizacao ev) {
    recebidos.push_back("2:" + std::to_string(ev.index()));
    // From inside its own call: no deadlock, and the replacement only affects later calls.
    if (std::holds_alternative<Recusadas>(ev)) {
      instalar_ouvinte(e, [&](EventoSincronizacao) { recebidos.push_back("3"); });
      notificar_ouvinte(e, VoltouOnline{1});
    }
  });
  // This call records "2:3", then the listener replaces itself and its nested notification records
  // the first "3". The `Enviadas` that follows reaches only the replacement and records the second
  // "3".
  notificar_ouvinte(e, Recusadas{1, 1});
  notificar_ouvinte(e, Enviadas{1, 0});
  EXPECT_EQ(recebidos, (std::vector<std::string>{"1:0", "2:3", "3", "3"}));

  std::string caminho;
  instalar_retorno_login(e, [&](std::string c) { caminho = std::move(c); });
  EXPECT_TRUE(chamar_retorno_login(e, "/login?error=x"));
  EXPECT_EQ(caminho, "/login?error=x");
}

TEST_F(Estado, QualquerEstadoHttpEOnlineEARespostaFicaDezSegundos) {
  TestHttpServer servidor;
  std::atomic<unsigned> estado_http{404};
  servidor.set_handler([&](RecordedRequest const&) {
    ScriptedReply r;
    r.status = estado_http.load();
    r.body = "corpo";
    return r;
  });
  auto e = criar(servidor.url("/raiz"));
  EXPECT_TRUE(sondar(e));
  ASSERT_EQ(servidor.requests().size(), 1u);
  const auto pedido = servidor.requests().at(0);
  EXPECT_EQ(pedido.method, "GET");
  EXPECT_EQ(pedido.target, "/raiz");
  EXPECT_EQ(pedido.header("User-Agent"), "PratoviaDesktop/0.5.0");
  EXPECT_EQ(pedido.header("Authorization"), std::nullopt);

  // The clock stood at zero during the first probe, so 9999 ms is the last whole millisecond at
  // which its answer is reused.
  monotonico.avancar(9999ms);
  EXPECT_TRUE(sondar(e));
  EXPECT_EQ(servidor.requests().size(), 1u);

  // A different status on the second request: 500 counts as online just as 404 did, because any
  // HTTP reply will do.
  estado_http = 500;
  monotonico.avancar(1ms);  // 10 s after the first probe ended
  EXPECT_TRUE(sondar(e));
  EXPECT_EQ(servidor.requests().size(), 2u);
}

TEST_F(Estado, SemRespostaEOfflineETambemFicaEmCache) {
  TestHttpServer servidor;
  std::atomic<bool> fechar{true};
  servidor.set_handler([&](RecordedRequest const&) {
    ScriptedReply r;
    if (fechar) r.action = ReplyAction::close;
    return r;
  });
  auto e = criar(servidor.url("/"));
  EXPECT_FALSE(sondar(e));
  EXPECT_EQ(servidor.requests().size(), 1u);
  // The server replies again from here on, so a false answer at 3 s can only be the remembered
  // one. At 3 + 7 = 10 s it has expired and the server is asked.
  fechar = false;
  monotonico.avancar(3s);
  EXPECT_FALSE(sondar(e));  // the false answer is reused
  EXPECT_EQ(servidor.requests().size(), 1u);
  monotonico.avancar(7s);
  EXPECT_TRUE(sondar(e));
  EXPECT_EQ(servidor.requests().size(), 2u);
}

TEST_F(Estado, PortaFechadaEUrlVaziaSaoOffline) {
  std::string url;
  {
    TestHttpServer servidor;
    url = servidor.url("/");
  }  // the port is closed now
  // The temporary state lives until the whole expression ends, which is after `sondar` has
  // finished with it.
  EXPECT_FALSE(sondar(criar(url)));

  PastaTemporaria outra;
  Configuracao c;
  c.pasta_dados = outra.caminho();
  c.cloud_url = "";
  // Built without `criar`, so it uses the second folder and is given no manual clock.
  auto vazia = criar_estado(std::move(c)).value();
  EXPECT_FALSE(sondar(vazia));
  EXPECT_TRUE(vazia.ultima_verificacao->ultima.has_value());  // cached like any answer
}

TEST_F(Estado, UmaNuvemQueNaoRespondeEmCincoSegundosEOffline) {
  TestHttpServer servidor;
  servidor.set_handler([](RecordedRequest const&) {
    ScriptedReply r;
    r.action = ReplyAction::stall;
    return r;
  });
  auto e = criar(servidor.url("/"));
  // The limit runs in real time, so the manual clock cannot shorten this test. The bounds leave
  // 100 ms below the five seconds and two seconds above for a slow machine.
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(sondar(e));
  const auto demorou = std::chrono::steady_clock::now() - inicio;
  EXPECT_GE(demorou, 4900ms);
  EXPECT_LT(demorou, 7s);
}

// A probe whose caller stopped waiting answers offline to that caller but is not remembered:
// the next probe asks the cloud again.
TEST_F(Estado, UmaSondaCanceladaNaoFicaEmCache) {
  TestHttpServer servidor;
  std::atomic<bool> parar{true};
  servidor.set_handler([&](RecordedRequest const&) {
    ScriptedReply r;
    if (parar) r.action = ReplyAction::stall;
    return r;
  });
  auto e = criar(servidor.url("/"));
  // `sondar` offers no way to cancel, so the probe is started by hand with a cancellation slot
  // bound to its completion token.
  boost::asio::io_context io;
  boost::asio::cancellation_signal sinal;
  auto futuro = boost::asio::co_spawn(
      io, verificar_ligacao(e),
      boost::asio::bind_cancellation_slot(sinal.slot(), boost::asio::use_future));
  // The timer shares the probe's `io_context`, so the signal is emitted on the thread that runs
  // the probe; a cancellation signal is not thread-safe.
  boost::asio::steady_timer cancelar(io, 200ms);
  cancelar.async_wait([&](auto) { sinal.emit(boost::asio::cancellation_type::terminal); });
  io.run();
  // The cancelled probe completes with false; an exception would be rethrown here by `get`.
  EXPECT_FALSE(futuro.get());
  EXPECT_FALSE(e.ultima_verificacao->ultima.has_value());
  parar = false;
  // The manual clock has not moved, so a remembered answer would still be reused here. The second
  // request shows that none was.
  EXPECT_TRUE(sondar(e));
  EXPECT_EQ(servidor.requests().size(), 2u);
}

}  // namespace
}  // namespace pratovia::testing
