// Repeat and discard of one operation, the history pages with the id map, GET /api/ids and
// the backup mark through the server.

#include <gtest/gtest.h>

#include "tests/core/server/fixture.hpp"

namespace pratovia::testing {
namespace {

// Checks what happens to operations after they are queued, by changing the store directly or over
// HTTP and reading the result from the other side. The paging tests plant many records with
// consecutive ids and follow "proximo", which a client sends back as "antes" to get the next older
// page. Time comes from the fixture's clock, which tests move by hand, so timestamps can be
// compared exactly.
class Historico : public ::testing::Test {
 public:
  ServidorTeste s;
  // Searches the whole history for one id. A missing id records a failure and returns an empty
  // operation, so the caller's own checks still run.
  Operacao ler(std::uint64_t id) {
    const auto todas = listar_historico(s.armazenamento(), std::nullopt, 1000).value();
    for (const auto& o : todas) {
      if (o.id == id) return o;
    }
    ADD_FAILURE() << "no operation " << id;
    return {};
  }
};

TEST_F(Historico, RepetirReiniciaEDescartarGuardaTentativas) {
  s.enfileirar();
  ASSERT_TRUE(registar_falha(s.armazenamento(), 1, "falhou").has_value());
  ASSERT_TRUE(registar_falha(s.armazenamento(), 1, "falhou de novo").has_value());
  // Moving the clock makes the discard visible in "atualizado_em", which becomes 12:00:05. The two
  // failures before it leave two attempts and the later message, and discarding must keep both.
  s.relogio().avancar(std::chrono::seconds(5));

  auto descartar = s.pedir("POST", "/api/fila/1/descartar");
  EXPECT_EQ(descartar.estado, 200u);
  EXPECT_EQ(descartar.cabecalho("content-type"), "application/json");
  EXPECT_EQ(descartar.corpo, R"({"ok":true})");
  auto o = ler(1);
  EXPECT_EQ(o.estado, "descartada");
  EXPECT_EQ(o.tentativas, 2u);
  EXPECT_EQ(o.ultimo_erro, "falhou de novo");
  EXPECT_EQ(o.atualizado_em, "2026-03-01T12:00:05+00:00");
  // Discarding again still answers true.
  EXPECT_EQ(s.pedir("POST", "/api/fila/1/descartar").corpo, R"({"ok":true})");

  // A discarded operation can be brought back: it is pending again with no attempts and no error.
  EXPECT_EQ(s.pedir("POST", "/api/fila/1/repetir").corpo, R"({"ok":true})");
  o = ler(1);
  EXPECT_EQ(o.estado, "pendente");
  EXPECT_EQ(o.tentativas, 0u);
  EXPECT_EQ(o.ultimo_erro, std::nullopt);
}

TEST_F(Historico, IdInexistenteOuSincronizadaDaOkFalso) {
  s.enfileirar();
  ASSERT_TRUE(marcar_sincronizada(s.armazenamento(), 1, "ok").has_value());
  // The first two targets exist but are already synchronised, the other two name no operation.
  // Both cases are an ordinary 200 with false, not a 404.
  for (const char* alvo : {"/api/fila/1/repetir", "/api/fila/1/descartar", "/api/fila/99/repetir",
                           "/api/fila/0/descartar"}) {
    auto r = s.pedir("POST", alvo);
    EXPECT_EQ(r.estado, 200u) << alvo;
    EXPECT_EQ(r.corpo, R"({"ok":false})") << alvo;
  }
  EXPECT_EQ(ler(1).estado, "sincronizado");
}

TEST_F(Historico, PaginasDeCemComProximo) {
  s.plantar_varias(250);
  // Saved in reverse order, so the sorted "ids" in the replies cannot come from the order of
  // insertion.
  ASSERT_TRUE(guardar_id_local(s.armazenamento(), "local_b", "nb").has_value());
  ASSERT_TRUE(guardar_id_local(s.armazenamento(), "local_a", "na").has_value());
  struct Pagina {
    std::string alvo;
    std::uint64_t primeiro, ultimo;
    nlohmann::json proximo;
  };
  // "antes" is exclusive: 151 starts the page at 150. "proximo" is the last id of a full page and
  // null for a short one, so 50 records under the default limit of 100 end the history. The same
  // 50 with a limit of 50 fill the page and give 1, although nothing older exists.
  const Pagina paginas[] = {
      {"/api/historico", 250, 151, 151},
      {"/api/historico?antes=151", 150, 51, 51},
      {"/api/historico?antes=51", 50, 1, nullptr},
      {"/api/historico?limite=50&antes=51", 50, 1, 1},
      {"/api/historico?limite=%2B5&antes=6", 5, 1, 1},
  };
  for (const Pagina& p : paginas) {
    auto r = s.pedir("GET", p.alvo);
    ASSERT_EQ(r.estado, 200u) << p.alvo << " " << r.corpo;
    auto j = r.json();
    ASSERT_FALSE(j["operacoes"].empty()) << p.alvo;
    EXPECT_EQ(j["operacoes"].front()["id"], p.primeiro) << p.alvo;
    EXPECT_EQ(j["operacoes"].back()["id"], p.ultimo) << p.alvo;
    // Ids are consecutive, so first minus last plus one is the page size: 250 - 151 + 1 = 100.
    EXPECT_EQ(j["operacoes"].size(), p.primeiro - p.ultimo + 1) << p.alvo;
    EXPECT_EQ(j["proximo"], p.proximo) << p.alvo;
    EXPECT_TRUE(r.corpo.starts_with(
        R"({"ids":{"local_a":"na","local_b":"nb"},"operacoes":[{"atualizado_em":)"))
        << p.alvo;
  }
  // Nothing is older than id 1, so a client that follows a "proximo" of 1 gets an empty page with
  // null and stops there. The id map is still sent.
  for (const char* alvo :
       {"/api/historico?antes=1", "/api/historico?antes=0", "/api/historico?antes=1&limite=5"}) {
    EXPECT_EQ(s.pedir("GET", alvo).corpo,
              R"({"ids":{"local_a":"na","local_b":"nb"},"operacoes":[],"proximo":null})")
        << alvo;
  }
  // A limit of 0 becomes 1, so the page holds only operation 250, which is also where the next one
  // starts.
  auto um = s.pedir("GET", "/api/historico?limite=0").json();
  EXPECT_EQ(um["operacoes"].size(), 1u);
  EXPECT_EQ(um["proximo"], 250);
  EXPECT_EQ(s.pedir("GET", "/api/historico?limite=1000&x=1").json()["operacoes"].size(), 250u);
}

TEST_F(Historico, LimiteDaPaginaAteQuinhentos) {
  s.plantar_varias(501);
  // The limit falls to 500, so the page runs from 501 down to 2 and operation 1 is left for the
  // next.
  auto j = s.pedir("GET", "/api/historico?limite=1000").json();
  EXPECT_EQ(j["operacoes"].size(), 500u);
  EXPECT_EQ(j["proximo"], 2);
}

TEST_F(Historico, ConsultaRecusada) {
  // Here "+5" decodes to a space and a 5, which is no number, while "%2B5" is accepted in the
  // paging test. An empty "antes" is refused too, unlike an empty state in the queue list.
  for (const char* alvo :
       {"/api/historico?limite=abc", "/api/historico?limite=1&limite=2", "/api/historico?limite=+5",
        "/api/historico?antes=", "/api/historico?antes=-3"}) {
    auto r = s.pedir("GET", alvo);
    EXPECT_EQ(r.estado, 400u) << alvo;
    EXPECT_TRUE(r.corpo.starts_with("Failed to deserialize query string: ")) << r.corpo;
  }
}

TEST_F(Historico, MapaDeIdsEOTokenNuncaRespondido) {
  EXPECT_EQ(s.pedir("GET", "/api/ids").corpo, "{}");
  ASSERT_TRUE(guardar_id_local(s.armazenamento(), "local_2", "b").has_value());
  ASSERT_TRUE(guardar_id_local(s.armazenamento(), "local_1", "a").has_value());
  EXPECT_EQ(s.pedir("GET", "/api/ids").corpo, R"({"local_1":"a","local_2":"b"})");

  NovaOperacao n;
  n.tipo = "v";
  n.rota = "/x";
  n.token = "segredo";
  s.enfileirar(n);
  auto h = s.pedir("GET", "/api/historico");
  EXPECT_EQ(h.json()["operacoes"][0]["token"], nullptr);
  // Searching the raw body makes sure the token does not appear under another key either.
  EXPECT_EQ(h.corpo.find("segredo"), std::string::npos);
}

TEST_F(Historico, CopiaRegistaOMomentoEOEstadoMostraO) {
  auto r = s.pedir("POST", "/api/copia");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo, R"({"ultima_copia":"2026-03-01T12:00:00+00:00"})");
  EXPECT_EQ(s.pedir("GET", "/api/estado").json()["ultima_copia"], "2026-03-01T12:00:00+00:00");
  // The extra 1,250 ms show that a fraction is written when there is one: 12:00:01.250. The first
  // mark, on a whole second, has none.
  s.relogio().avancar(std::chrono::milliseconds(1250));
  EXPECT_EQ(s.pedir("POST", "/api/copia").corpo,
            R"({"ultima_copia":"2026-03-01T12:00:01.250+00:00"})");
}

}  // namespace
}  // namespace pratovia::testing
