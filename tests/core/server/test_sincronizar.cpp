// POST /api/sincronizar through the server: the pass's result in byte order, the busy answer,
// a failing pass as 500, and a client that goes away in the middle of a pass.

#if __has_include("core/sincronizacao/sincronizacao.hpp")

#include <gtest/gtest.h>

#include "core/sincronizacao/sincronizacao.hpp"
#include "tests/core/server/fixture.hpp"
#include "tests/support/test_http_server.hpp"

namespace pratovia::testing {
namespace {

// Polls every 10 ms for about 10 s, then looks once more so that a change during the last sleep
// still counts.
bool esperar(const std::function<bool()>& condicao) {
  for (int i = 0; i < 1000; ++i) {
    if (condicao()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condicao();
}

TEST(Sincronizar, OcupadoRespondeDeImediato) {
  ServidorTeste s;
  // Raised by hand, so the server sees a pass under way without one having to run.
  s.estado().sincronizando->store(true);
  auto r = s.pedir("POST", "/api/sincronizar", "ignorado");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.cabecalho("content-type"), "application/json");
  EXPECT_EQ(r.corpo, R"({"concluido_em":"2026-03-01T12:00:00+00:00","enviadas":0,"falhadas":0,)"
                     R"("mensagem":"Sincronização já em curso.","online":true,"restantes":0})");
  // The busy answer must leave the flag alone, as it belongs to the pass that raised it.
  EXPECT_TRUE(s.estado().sincronizando->load());
}

TEST(Sincronizar, SemNuvemRespondeOfflineComAsChavesPorOrdem) {
  ServidorTeste s;
  s.enfileirar();
  auto r = s.pedir("POST", "/api/sincronizar");
  EXPECT_EQ(r.estado, 200u);
  auto j = r.json();
  EXPECT_EQ(j["online"], false);
  EXPECT_EQ(j["restantes"], 1);
  // Checked on the raw text, because looking up keys in the parsed object would not show their
  // order.
  EXPECT_TRUE(r.corpo.starts_with(R"({"concluido_em":)")) << r.corpo;
  EXPECT_FALSE(s.estado().sincronizando->load());
}

TEST(Sincronizar, PassagemQueFalhaDa500ELibertaAGuarda) {
  ServidorTeste s;
  // A record that is not valid JSON makes the pass fail when it reads the queue.
  s.plantar(1, "{estragado");
  auto r = s.pedir("POST", "/api/sincronizar");
  EXPECT_EQ(r.estado, 500u);
  EXPECT_TRUE(r.json().contains("message")) << r.corpo;
  // If a failed pass kept the flag, each later trigger would get the busy answer.
  EXPECT_FALSE(s.estado().sincronizando->load());
}

TEST(Sincronizar, ClienteQueSaiAMeioLibertaAGuardaEGuardaOQueAcabou) {
  TestHttpServer nuvem;
  nuvem.set_handler([](const RecordedRequest& pedido) {
    ScriptedReply r;
    if (pedido.target == "/api/b") {
      r.action = ReplyAction::stall;  // the second operation never gets its answer
    } else if (pedido.target == "/api/a") {
      r.status = 201;
      r.body = R"({"_id":"n1"})";
      r.headers = {{"Content-Type", "application/json"}};
    }
    return r;
  });
  ServidorTeste s(ServidorTeste::Opcoes{.porta = 0, .cloud_url = nuvem.url(""), .iniciar = true});
  s.enfileirar("/api/a");
  s.enfileirar("/api/b");

  {
    Ligacao l(s.porta());
    l.enviar(montar_pedido("POST", "/api/sincronizar", "", {}, s.porta()));
    // The request for /api/b shows that the first operation is done and the second is in flight.
    // Leaving earlier could interrupt the first one instead.
    ASSERT_TRUE(esperar([&] {
      for (const auto& p : nuvem.requests()) {
        if (p.target == "/api/b") return true;
      }
      return false;
    }));
    EXPECT_TRUE(s.estado().sincronizando->load());
    l.fechar();
  }
  // The cloud never answers /api/b, so the flag can fall only if the client's leaving ends the
  // pass.
  EXPECT_TRUE(esperar([&] { return !s.estado().sincronizando->load(); }));

  const auto ops = listar_historico(s.armazenamento(), std::nullopt, 10).value();
  // The history lists the newest first, so ops[0] is id 2 and ops[1] is id 1.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].estado, "sincronizado");  // id 1 finished before the client left
  EXPECT_EQ(ops[0].estado, "pendente");      // id 2 was in flight: unchanged
  // An interrupted send does not count as an attempt.
  EXPECT_EQ(ops[0].tentativas, 0u);

  // The next trigger runs a real pass, not the busy answer.
  nuvem.set_handler([](const RecordedRequest&) {
    ScriptedReply r;
    r.status = 200;
    return r;
  });
  auto r = s.pedir("POST", "/api/sincronizar");
  EXPECT_EQ(r.estado, 200u);
  // The flag alone could look free; a different message with online true shows that the pass ran
  // against the cloud.
  EXPECT_NE(r.json()["mensagem"], "Sincronização já em curso.") << r.corpo;
  EXPECT_EQ(r.json()["online"], true);
}

}  // namespace
}  // namespace pratovia::testing

#endif
