// GET /saude and GET /api/estado through the server: exact bytes, keys in byte order, the
// probe's answer and its cache, and a failing summary that answers 500 without probing.

#include <gtest/gtest.h>

#include "tests/core/server/fixture.hpp"
#include "tests/support/test_http_server.hpp"

namespace pratovia::testing {
namespace {

// Seeds a test server's store directly, reads it back over HTTP and compares the answers. Where
// the cloud matters, cloud_url points at a second local server whose recorded requests show
// whether and how often the probe ran. The empty queue is checked as one whole body, so a change
// in key order, a null or a zero count fails the test.
TEST(Estado, FilaVaziaDaContagensAZeroETemposNulos) {
  ServidorTeste s;
  auto r = s.pedir("GET", "/api/estado");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.cabecalho("content-type"), "application/json");
  const std::string caminho = s.armazenamento().caminho.string();
  EXPECT_EQ(r.corpo, R"({"caminho_dados":")" + caminho +
                         R"(","cloud_url":"","erros":0,"mais_antiga_pendente":null,"online":false,)"
                         R"("pendentes":0,"recusadas":0,"sincronizadas":0,"sincronizando":false,)"
                         R"("ultima_copia":null,"ultima_sincronizacao":null,"versao":"0.5.0"})");
}

TEST(Estado, ContagensFlagENuvemQueResponde) {
  TestHttpServer nuvem;
  nuvem.set_handler([](const RecordedRequest&) {
    ScriptedReply r;
    r.status = 500;
    return r;
  });
  ServidorTeste s(ServidorTeste::Opcoes{.porta = 0, .cloud_url = nuvem.url(""), .iniciar = true});
  s.enfileirar("/a");
  // The second that passes here separates the times: operation 1 is created at 12:00:00, while the
  // later operations and the marks below fall at 12:00:01.
  s.relogio().avancar(std::chrono::seconds(1));
  s.enfileirar("/b");
  s.enfileirar("/c");
  s.enfileirar("/d");
  // Ids follow the order of queuing, so 1 ends as an error, 3 as synchronised and 4 as refused,
  // and 2 stays pending: one of each.
  ASSERT_TRUE(registar_falha(s.armazenamento(), 1, "x").has_value());
  ASSERT_TRUE(marcar_sincronizada(s.armazenamento(), 3, "ok").has_value());
  ASSERT_TRUE(marcar_recusada(s.armazenamento(), 4, "não").has_value());
  s.estado().sincronizando->store(true);

  auto j = s.pedir("GET", "/api/estado").json();
  EXPECT_EQ(j["pendentes"], 1);
  EXPECT_EQ(j["erros"], 1);
  EXPECT_EQ(j["sincronizadas"], 1);
  EXPECT_EQ(j["recusadas"], 1);
  // This is operation 1's time, though that one is counted as an error: failed operations still
  // count when looking for the oldest waiting one.
  EXPECT_EQ(j["mais_antiga_pendente"], "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(j["ultima_sincronizacao"], "2026-03-01T12:00:01+00:00");
  EXPECT_EQ(j["sincronizando"], true);
  EXPECT_EQ(j["online"], true);  // any HTTP status is an answer
  EXPECT_EQ(j["cloud_url"], nuvem.url(""));
  EXPECT_EQ(nuvem.requests().size(), 1u);

  // Within 10 seconds the probe's answer is reused: no second request to the cloud.
  s.estado().sincronizando->store(false);
  auto outra = s.pedir("GET", "/api/estado").json();
  EXPECT_EQ(outra["online"], true);
  EXPECT_EQ(outra["sincronizando"], false);
  EXPECT_EQ(nuvem.requests().size(), 1u);
}

TEST(Estado, ResumoQueFalhaDa500SemSondarENaoTocaNaSaude) {
  TestHttpServer nuvem;
  ServidorTeste s(ServidorTeste::Opcoes{.porta = 0, .cloud_url = nuvem.url(""), .iniciar = true});
  // The planted record is valid JSON but a list, not an operation, so the summary cannot be built
  // from it.
  s.plantar(1, "[\"estragado\"]");
  auto r = s.pedir("GET", "/api/estado");
  EXPECT_EQ(r.estado, 500u);
  ASSERT_TRUE(r.json().contains("message")) << r.corpo;
  EXPECT_EQ(r.json().size(), 1u);
  EXPECT_TRUE(nuvem.requests().empty());
  auto saude = s.pedir("GET", "/saude");
  EXPECT_EQ(saude.estado, 200u);
  EXPECT_EQ(saude.corpo, R"({"estado":"ok","porta":)" + std::to_string(s.porta()) +
                             R"(,"servico":"pratovia-local","versao":"0.5.0"})");
}

}  // namespace
}  // namespace pratovia::testing
