/*
 * Checks the console page as served bytes, then in a browser against a scripted API, and last
 * against the program's own server and store. In the scripted case the test steers the page by
 * replacing the API's JSON between steps, and waits for the page to show the change. The replies
 * are built while the test's thread is busy in the browser's loop, so the shared texts are guarded
 * by a mutex. The steps of that test follow one another, and each starts from the state the
 * previous one left. Markup is planted in the data and then looked for twice, as visible text and
 * as elements.
 */
#include "core/servidor/consola.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "tests/core/consola/navegador_teste.hpp"
#include "tests/core/server/fixture.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/vista_resposta.hpp"

namespace pratovia {
namespace {

using namespace std::chrono_literals;
using testing::NavegadorTeste;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestHttpServer;

TEST(PaginaConsola, ServedWholeAndTheSameEveryTime) {
  auto r = testing::ver(pagina_consola());
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.cabecalho("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.corpo, PAGINA_CONSOLA);
  // A second call must give the same bytes, so nothing that differs between calls, such as a time,
  // may enter the page.
  EXPECT_EQ(testing::ver(pagina_consola()).corpo, r.corpo);
  EXPECT_TRUE(r.corpo.starts_with("<!doctype html>"));
  // Nothing from the API is ever written as markup.
  EXPECT_EQ(r.corpo.find("innerHTML"), std::string::npos);
  EXPECT_EQ(r.corpo.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(r.corpo.find("document.write"), std::string::npos);
}

// The local API as the console sees it, changed by the test as it goes.
struct ApiFalsa {
  // Guards the reply texts and the status below; a test holds it for changes made once the page is
  // polling.
  std::mutex mutex;
  // A value other than 200 affects the state route alone: the queue and the two POST routes go on
  // answering 200.
  unsigned estado_http = 200;
  std::string estado;
  std::string fila;
  std::string sincronizar = R"({"mensagem":"<b>Tudo</b> sincronizado."})";
  std::string limpar = R"({"message":"<i>2</i> removidas","removidas":2})";

  // Picks the reply by method and exact target. The query string is part of the match, so a page
  // asking for another limit would get 404 and an unpainted queue.
  ScriptedReply responder(const RecordedRequest& pedido) {
    std::lock_guard bloqueio(mutex);
    ScriptedReply r;
    // Inside this lambda `estado` is the HTTP status and hides the member of the same name, which
    // holds the state JSON.
    auto json = [&](unsigned estado, const std::string& corpo) {
      r.status = estado;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = corpo;
    };
    if (pedido.method == "GET" && pedido.target == "/") {
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.body = std::string(PAGINA_CONSOLA);
    } else if (pedido.method == "GET" && pedido.target == "/api/estado") {
      json(estado_http, estado_http == 200 ? estado : R"({"message":"falhou"})");
    } else if (pedido.method == "GET" && pedido.target == "/api/fila?limite=120") {
      json(200, fila);
    } else if (pedido.method == "POST" && pedido.target == "/api/sincronizar") {
      json(200, sincronizar);
      // The delay travels as a field of the reply, so the mutex is not held here while it passes.
      r.delay = 800ms;  // long enough to press the button again meanwhile
    } else if (pedido.method == "POST" && pedido.target == "/api/fila/limpar") {
      json(200, limpar);
    } else {
      r.status = 404;
    }
    return r;
  }
};

// The first row carries markup in its route and entity. The second lacks a method, has a null
// entity and a date that cannot be parsed, for which the page is expected to show POST, the type
// and the raw text.
constexpr std::string_view OPERACOES_COM_MARCACAO = R"({"operacoes":[
  {"id":1,"metodo":"PUT","rota":"/vendas/<img src=x onerror=\"window.__xss=1\">","entidade":"<b>Mesa</b> & 'Bar'",
   "tipo":"venda","estado":"erro","tentativas":2,"criado_em":"2026-03-01T12:00:00+00:00"},
  {"id":2,"rota":"/pedidos","entidade":null,"tipo":"pedido","estado":"pendente","tentativas":0,
   "criado_em":"isto não é data"}]})";

// Texts of the queue table's cells, row by row, as JSON.
constexpr std::string_view CELULAS =
    "JSON.stringify([...document.querySelectorAll('#corpo-fila tr')].map(r => "
    "[...r.cells].map(c => c.textContent)))";

TEST(ConsolaNoNavegador, ShowsStateAndQueueRefreshesAndKeepsMarkupAsText) {
  // Keep the filter equal to this test's name: the child runs whatever it matches, and gtest does
  // not by default count an empty selection as a failure.
  if (!testing::correr_sob_xvfb(
          "ConsolaNoNavegador.ShowsStateAndQueueRefreshesAndKeepsMarkupAsText"))
    return;

  // Declared before the server, so it outlives the handler that holds a reference to it.
  ApiFalsa api;
  api.estado =
      R"({"caminho_dados":"/dados/<i>x</i>/pratovia.zorv","cloud_url":"https://api.pratovia.ao",)"
      R"("erros":1,"mais_antiga_pendente":null,"online":true,"pendentes":3,"recusadas":0,)"
      R"("sincronizadas":1234,"sincronizando":false,"ultima_copia":null,)"
      R"("ultima_sincronizacao":"2026-03-01T12:00:00+00:00","versao":"0.5.0"})";
  api.fila = std::string(OPERACOES_COM_MARCACAO);
  TestHttpServer servidor;
  servidor.set_handler([&api](const RecordedRequest& p) { return api.responder(p); });

  NavegadorTeste navegador(1280, 820);
  ASSERT_TRUE(navegador.carregar(servidor.url("/"), 20s));
  // Gives an empty optional when the element is missing, so a comparison with the expected text
  // fails instead of stopping the test.
  auto texto = [&](const std::string& id) {
    return navegador.avaliar("document.getElementById('" + id + "').textContent");
  };

  // The number 3 comes from the scripted state, so seeing it proves that a reply was painted; the
  // checks after it read the page without further waiting.
  ASSERT_TRUE(
      navegador.esperar("document.getElementById('valor-pendentes').textContent === '3'", 10s));
  EXPECT_EQ(texto("texto-ligacao"), "Ligado à cloud");
  EXPECT_EQ(texto("texto-cloud"), "As operações sobem automaticamente.");
  EXPECT_EQ(navegador.avaliar("document.getElementById('ponto-ligacao').className"),
            "ponto online");
  EXPECT_EQ(texto("valor-erros"), "1");
  EXPECT_NE(texto("valor-sincronizadas"), "1234");  // grouped by the pt-AO number format
  EXPECT_EQ(texto("texto-ultima"), "Concluída com sucesso");
  // Testing for inequality leaves the exact format and time zone to the browser and rules out just
  // the raw timestamp.
  EXPECT_NE(texto("valor-ultima"), "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(texto("det-caminho"), "/dados/<i>x</i>/pratovia.zorv");
  EXPECT_EQ(texto("det-cloud"), "https://api.pratovia.ao");
  EXPECT_EQ(texto("det-porta"), "http://127.0.0.1:" + std::to_string(servidor.port()));
  EXPECT_EQ(texto("det-versao"), "v0.5.0");
  EXPECT_EQ(texto("rodape-versao"), "v0.5.0");
  EXPECT_EQ(texto("det-sincronizando"), "Não");
  EXPECT_EQ(texto("etiqueta-fila"), "2 operações");

  // The operation's markup is shown as its own characters, and none of it became elements.
  auto celulas = navegador.avaliar(std::string(CELULAS));
  ASSERT_TRUE(celulas.has_value());
  auto linhas = nlohmann::json::parse(*celulas);
  ASSERT_EQ(linhas.size(), 2u);
  // Method and route come out run together because textContent puts no separator between nested
  // pieces.
  EXPECT_EQ(linhas[0][0], "PUT/vendas/<img src=x onerror=\"window.__xss=1\">");
  EXPECT_EQ(linhas[0][1], "<b>Mesa</b> & 'Bar'");
  EXPECT_EQ(linhas[0][2], "Erro");
  EXPECT_EQ(linhas[0][3], "2");
  // The raw timestamp would mean that the date was not formatted, and the dash below that it was
  // taken as absent; other texts pass.
  EXPECT_NE(linhas[0][4], "2026-03-01T12:00:00+00:00");
  EXPECT_NE(linhas[0][4], "—");
  EXPECT_EQ(linhas[1],
            nlohmann::json::parse(R"(["POST/pedidos","pedido","Pendente","0","isto não é data"])"));
  EXPECT_EQ(navegador.avaliar("document.querySelectorAll('#corpo-fila img, #corpo-fila b, "
                              "#det-caminho i').length"),
            "0");
  // The planted onerror handler would have set this global if the route's img had become an
  // element.
  EXPECT_EQ(navegador.avaliar("String(window.__xss)"), "undefined");

  ASSERT_TRUE(
      navegador.fotografar(std::filesystem::path(TEST_BINARY_DIR) / "artefactos" / "consola.png"));

  // The timer refreshes on its own within five seconds.
  {
    // The block releases the lock before the wait below; held any longer, it would block the very
    // replies the wait depends on.
    std::lock_guard bloqueio(api.mutex);
    // The data path and the last synchronisation are absent from this reply, so the page must go
    // back to a dash and "Ainda não" instead of keeping the earlier values.
    api.estado = R"({"pendentes":4,"erros":0,"sincronizadas":0,"online":false,"versao":"0.5.0"})";
    api.fila = R"({"operacoes":[{"id":3,"rota":"/x","tipo":"t","estado":"sincronizado"}]})";
  }
  // Eight seconds cover one full timer period plus the request and the painting.
  ASSERT_TRUE(
      navegador.esperar("document.getElementById('valor-pendentes').textContent === '4'", 8s));
  EXPECT_EQ(texto("etiqueta-fila"), "1 operação");
  EXPECT_EQ(texto("texto-ligacao"), "A funcionar offline");
  EXPECT_EQ(texto("texto-cloud"), "Tudo continua guardado neste computador.");
  EXPECT_EQ(navegador.avaliar("document.getElementById('ponto-ligacao').className"),
            "ponto offline");
  EXPECT_EQ(texto("valor-ultima"), "Ainda não");
  EXPECT_EQ(texto("texto-ultima"), "Nenhuma sincronização");
  EXPECT_EQ(texto("det-caminho"), "—");
  // This operation has no method, attempts or date, which must show as POST, 0 and a dash.
  EXPECT_EQ(nlohmann::json::parse(*navegador.avaliar(std::string(CELULAS))),
            nlohmann::json::parse(R"([["POST/x","t","Sincronizada","0","—"]])"));

  // "Sincronizar agora": one request however often it is pressed while it runs.
  const auto antes = servidor.requests().size();
  navegador.avaliar("document.getElementById('botao-sincronizar').click(); 1");
  // Long enough for the button to change, yet well inside the 800 ms the reply is held back, so
  // the second press falls while the first request is running.
  navegador.pausar(100ms);
  EXPECT_EQ(texto("botao-sincronizar"), "A sincronizar…");
  EXPECT_EQ(navegador.avaliar("String(document.getElementById('botao-sincronizar').disabled)"),
            "true");
  navegador.avaliar("document.getElementById('botao-sincronizar').click(); 1");
  ASSERT_TRUE(navegador.esperar("!document.getElementById('aviso').hidden", 5s));
  EXPECT_EQ(texto("aviso"), "<b>Tudo</b> sincronizado.");
  EXPECT_EQ(navegador.avaliar("document.querySelectorAll('#aviso *').length"), "0");
  // Counting after the button is back to its idle label gives a second request, had there been
  // one, time to be recorded.
  ASSERT_TRUE(navegador.esperar(
      "document.getElementById('botao-sincronizar').textContent === 'Sincronizar agora'", 5s));
  std::size_t sincronizacoes = 0;
  // Polling keeps adding to the log, so sizes alone prove nothing: a copy is searched by target,
  // from the entry where the first press came.
  const auto pedidos = servidor.requests();
  for (std::size_t i = antes; i < pedidos.size(); ++i)
    if (pedidos[i].target == "/api/sincronizar") ++sincronizacoes;
  EXPECT_EQ(sincronizacoes, 1u);

  // "Limpar sincronizadas" shows the reply's message as text and paints the queue at once.
  {
    // The queue is emptied before the press, so the repaint that follows the reply already finds
    // no operations.
    std::lock_guard bloqueio(api.mutex);
    api.fila = R"({"operacoes":[]})";
  }
  navegador.avaliar("document.getElementById('botao-limpar').click(); 1");
  ASSERT_TRUE(navegador.esperar(
      "document.getElementById('aviso').textContent === '<i>2</i> removidas'", 3s));
  // This limit is shorter than the timer's period, so a page that relied on the periodic refresh
  // alone could not count on passing.
  ASSERT_TRUE(
      navegador.esperar("document.getElementById('etiqueta-fila').textContent === "
                        "'0 operações'",
                        2s));
  // An empty queue is painted as one row with a single cell, whose title and explanation run
  // together as text.
  EXPECT_EQ(nlohmann::json::parse(*navegador.avaliar(std::string(CELULAS))),
            nlohmann::json::parse(R"([["Fila vaziaTudo o que foi feito já chegou à cloud."]])"));

  // A failing API turns the connection box red and the page keeps asking.
  {
    std::lock_guard bloqueio(api.mutex);
    api.estado_http = 500;
  }
  ASSERT_TRUE(navegador.esperar(
      "document.getElementById('texto-ligacao').textContent === 'Servidor local indisponível'",
      8s));
  EXPECT_EQ(navegador.avaliar("document.getElementById('ponto-ligacao').className"),
            "ponto offline");
  const auto contagem = [&] {
    std::size_t n = 0;
    for (const auto& p : servidor.requests())
      if (p.target == "/api/estado") ++n;
    return n;
  };
  const auto n = contagem();
  // Longer than one five-second period, so at least one more state request must arrive even if the
  // last came just before the count.
  navegador.pausar(5500ms);
  EXPECT_GT(contagem(), n);
}

// The same page against the program's own server and store.
TEST(ConsolaNoNavegador, AgainstTheRunningServer) {
  if (!testing::correr_sob_xvfb("ConsolaNoNavegador.AgainstTheRunningServer")) return;

  testing::ServidorTeste s;
  NovaOperacao nova;
  nova.tipo = "venda";
  nova.entidade = "<script>window.__xss=1</script>Mesa 4";
  // Given in lower case; the page is expected to show PATCH.
  nova.metodo = "patch";
  nova.rota = "/vendas/<b>7</b>";
  const Operacao primeira = s.enfileirar(std::move(nova));
  const Operacao segunda = s.enfileirar("/pedidos", "pedido");
  // Moves the second operation from pending to error with one attempt, which gives the counts of 1
  // and 1 and the "Erro" row checked below.
  ASSERT_TRUE(registar_falha(s.armazenamento(), segunda.id, "sem rede"));

  NavegadorTeste navegador(1280, 820);
  ASSERT_TRUE(navegador.carregar("http://127.0.0.1:" + std::to_string(s.porta()) + "/", 20s));
  auto texto = [&](const std::string& id) {
    return navegador.avaliar("document.getElementById('" + id + "').textContent");
  };
  ASSERT_TRUE(navegador.esperar(
      "document.getElementById('etiqueta-fila').textContent === '2 operações'", 10s));
  EXPECT_EQ(texto("valor-pendentes"), "1");
  EXPECT_EQ(texto("valor-erros"), "1");
  EXPECT_EQ(texto("valor-sincronizadas"), "0");
  EXPECT_EQ(texto("texto-ligacao"), "A funcionar offline");  // no cloud address: offline
  EXPECT_EQ(texto("det-caminho"), s.armazenamento().caminho.string());
  EXPECT_EQ(texto("det-versao"), "v0.5.0");
  // The rows are expected in the order in which the operations were queued.
  auto linhas = nlohmann::json::parse(*navegador.avaliar(std::string(CELULAS)));
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_EQ(linhas[0][0], "PATCH/vendas/<b>7</b>");
  EXPECT_EQ(linhas[0][1], "<script>window.__xss=1</script>Mesa 4");
  EXPECT_EQ(linhas[0][2], "Pendente");
  EXPECT_EQ(linhas[1][0], "POST/pedidos");
  EXPECT_EQ(linhas[1][2], "Erro");
  EXPECT_EQ(linhas[1][3], "1");
  // Both facts are read in a single script, so they describe the same moment of the page.
  EXPECT_EQ(navegador.avaliar("document.querySelectorAll('#corpo-fila b, #corpo-fila script')"
                              ".length + ':' + String(window.__xss)"),
            "0:undefined");
  ASSERT_TRUE(navegador.fotografar(std::filesystem::path(TEST_BINARY_DIR) / "artefactos" /
                                   "consola-servidor.png"));

  // Synchronised elsewhere: "Limpar sincronizadas" removes it and paints the rest at once.
  ASSERT_TRUE(marcar_sincronizada(s.armazenamento(), primeira.id, "ok"));
  navegador.avaliar("document.getElementById('botao-limpar').click(); 1");
  ASSERT_TRUE(navegador.esperar(
      "document.getElementById('etiqueta-fila').textContent === '1 operação'", 5s));
  // The wording of the notice is left open; it just has to say something.
  EXPECT_FALSE(navegador.avaliar("document.getElementById('aviso').textContent")->empty());
  // The operation now removed was the one pending, and the one left in the queue is in error, so
  // the count drops from 1 to 0.
  EXPECT_EQ(texto("valor-pendentes"), "0");
}

}  // namespace
}  // namespace pratovia
