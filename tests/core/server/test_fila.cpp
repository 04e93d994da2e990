// POST /api/enfileirar, GET /api/fila, POST /api/fila/limpar and POST /api/token through the
// server: exact reply bytes, the token never answered, the blank tests, the limit clamps and
// the store's errors as 500.

#include <gtest/gtest.h>

#include <set>

#include "core/json/escritor.hpp"
#include "tests/core/server/fixture.hpp"

namespace pratovia::testing {
namespace {

// Drives the queue endpoints with literal JSON bodies and checks both the reply and what the store
// then holds. The fixture gives each test its own server, and todas() reads the store without
// HTTP, which is how a test sees the tokens that replies show as null. Ids start at 1 and follow
// the order of queuing, so tests name operations by number. No test here moves the clock, so each
// timestamp compared equals AGORA.
const std::string AGORA = "2026-03-01T12:00:00+00:00";

class Fila : public ::testing::Test {
 public:
  ServidorTeste s;
  // Lists newest first with no state filter, so at(0) is the operation queued last. The limit of
  // 1000 is above what any test here stores.
  std::vector<Operacao> todas() {
    return listar_historico(s.armazenamento(), std::nullopt, 1000).value();
  }
};

TEST_F(Fila, EnfileirarRespondeORegistoGuardadoComOTokenANulo) {
  // The body is untidy so that each normalisation shows: "patch" becomes "PATCH", "api/vendas"
  // gains its "/", the payload's keys are sorted at both levels and the unknown key "x" is
  // dropped.
  auto r = s.json(
      "POST", "/api/enfileirar",
      R"({"payload":{"b":1,"a":[1,{"d":0,"c":null}]},"rota":"api/vendas",)"
      R"("metodo":"patch","token":"segredo","tipo":"venda","entidade":"Venda",)"
      R"("utilizador_id":"u1","chave_idempotencia":"k1","id_local":"local_1","x":{"y":[]}})");
  EXPECT_EQ(r.estado, 201u);
  EXPECT_EQ(r.cabecalho("content-type"), "application/json");
  EXPECT_EQ(r.corpo,
            R"({"id":1,"tipo":"venda","entidade":"Venda","metodo":"PATCH","rota":"/api/vendas",)"
            R"("payload":{"a":[1,{"c":null,"d":0}],"b":1},"token":null,"utilizador_id":"u1",)"
            R"("chave_idempotencia":"k1","id_local":"local_1","estado":"pendente","tentativas":0,)"
            R"("ultimo_erro":null,"criado_em":")" +
                AGORA + R"(","atualizado_em":")" + AGORA + R"("})");
  // The token is kept for the sync pass all the same.
  EXPECT_EQ(todas().at(0).token, "segredo");

  // Only the route must be non-blank: an empty "tipo" is stored as it is, a missing method becomes
  // POST and the other missing fields become null.
  auto minima = s.json("POST", "/api/enfileirar", R"({"tipo":"","rota":"/x"})");
  EXPECT_EQ(minima.corpo,
            R"({"id":2,"tipo":"","entidade":null,"metodo":"POST","rota":"/x","payload":null,)"
            R"("token":null,"utilizador_id":null,"chave_idempotencia":null,"id_local":null,)"
            R"("estado":"pendente","tentativas":0,"ultimo_erro":null,"criado_em":")" +
                AGORA + R"(","atualizado_em":")" + AGORA + R"("})");
}

TEST_F(Fila, PayloadLongoGuardadoERespondidoComoOCurto) {
  // Past the length at which a body is read from its text instead of a tree: white space,
  // keys out of order, a repeated key, escapes, numbers and a long list must come out as the
  // short body's payload does (compact, keys in order, the last of a repeated key).
  std::string lista = "[";
  // The list takes 120,000 bytes with its brackets: one "0", then 39,999 times ", 0". Without the
  // spaces it would still be 80,001, above the 65,536 asserted below.
  for (int i = 0; i < 40000; ++i) lista += i ? ", 0" : "0";
  lista += "]";
  const std::string payload =
      R"({ "z": )" + lista +
      R"(, "b": {"y": 2, "x": "a\"b\u00e9\n"}, "b": {"k": [1.50, -0, 1e2]},)"
      R"( "a": "local_x" })";
  ASSERT_GT(payload.size(), 64u * 1024);
  // The expected text comes from parsing the same payload into a tree, which sorts the keys and
  // keeps the second "b", so the long path is measured against the ordinary one.
  const std::string compacto = json::valor_compacto(nlohmann::json::parse(payload));
  auto r = s.json("POST", "/api/enfileirar",
                  R"({"tipo":"v","rota":"/x","token":"t","payload":)" + payload + "}");
  EXPECT_EQ(r.estado, 201u);
  // The record's text is split around the token, so the same two halves check the reply, where the
  // token is null, and the stored operation, where it is "t".
  const std::string antes = R"({"id":1,"tipo":"v","entidade":null,"metodo":"POST","rota":"/x",)"
                            R"("payload":)" +
                            compacto;
  const std::string depois = R"(,"utilizador_id":null,"chave_idempotencia":null,"id_local":null,)"
                             R"("estado":"pendente","tentativas":0,"ultimo_erro":null,)"
                             R"("criado_em":")" +
                             AGORA + R"(","atualizado_em":")" + AGORA + R"("})";
  EXPECT_EQ(r.corpo, antes + R"(,"token":null)" + depois);
  const auto guardadas = todas();
  ASSERT_EQ(guardadas.size(), 1u);
  EXPECT_EQ(operacao_para_json(guardadas[0]).value(), antes + R"(,"token":"t")" + depois);
  EXPECT_EQ(guardadas[0].payload, nlohmann::json::parse(payload));

  auto fila = s.pedir("GET", "/api/fila").json();
  EXPECT_EQ(fila["operacoes"][0]["payload"], nlohmann::json::parse(payload));
}

TEST_F(Fila, RotaEmBrancoDa400ENaoGastaId) {
  // The tab, line feed and carriage return are written as JSON escapes because raw control
  // characters are not allowed inside a JSON string. The Unicode spaces go in as plain UTF-8.
  for (const char* rota : {"", " ", "\\t\\n\\r", "\u00a0", "\u3000", " \u2028 "}) {
    auto r =
        s.json("POST", "/api/enfileirar", std::string(R"({"tipo":"v","rota":")") + rota + "\"}");
    EXPECT_EQ(r.estado, 400u) << rota;
    EXPECT_EQ(r.cabecalho("content-type"), "application/json");
    EXPECT_EQ(r.corpo, R"({"message":"A rota da operação é obrigatória."})");
  }
  EXPECT_TRUE(todas().empty());
  // U+200B is no white space; " x " is kept untrimmed behind the added "/".
  EXPECT_EQ(s.json("POST", "/api/enfileirar", R"({"tipo":"v","rota":"\u200b"})").json()["id"], 1);
  EXPECT_EQ(s.json("POST", "/api/enfileirar", R"({"tipo":"v","rota":" x "})").json()["rota"],
            "/ x ");
  EXPECT_EQ(todas().at(0).rota, "/ x ");
}

TEST_F(Fila, EnfileirarEmFormaDeLista) {
  // In list form the values are taken by position: type, entity, method, route, then the optional
  // rest, which may be left off. The method and route are normalised as in object form.
  auto r = s.json("POST", "/api/enfileirar", R"(["venda",null,"put","x"])");
  EXPECT_EQ(r.estado, 201u);
  EXPECT_EQ(r.json()["metodo"], "PUT");
  EXPECT_EQ(r.json()["rota"], "/x");
  // One value is too few, since the route is missing. Ten are one more than the nine fields, and
  // the extra value is an error here, whereas an unknown key in an object is ignored.
  for (const char* corpo :
       {R"(["venda"])", R"(["v",null,"POST","/x",null,null,null,null,null,1])"}) {
    EXPECT_EQ(s.json("POST", "/api/enfileirar", corpo).estado, 422u) << corpo;
  }
  EXPECT_EQ(todas().size(), 1u);
}

TEST_F(Fila, PedidosSimultaneosRecebemIdsSeguidos) {
  std::vector<std::thread> fios;
  std::mutex guarda;
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    fios.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = s.json("POST", "/api/enfileirar", R"({"tipo":"v","rota":"/x"})");
        // The lock is taken only after the reply has arrived, so the requests themselves still
        // overlap. It protects the shared set.
        std::lock_guard l(guarda);
        EXPECT_EQ(r.estado, 201u);
        ids.insert(r.json()["id"].get<std::uint64_t>());
      }
    });
  }
  for (auto& f : fios) f.join();
  // Eight threads with five requests each make 40. A set of 40 distinct ids with lowest 1 and
  // highest 40 can only be 1 to 40, with no gap and no repeat.
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 40u);
}

TEST_F(Fila, ListarPendentesMaisAntigasPrimeiroEPorEstadoMaisRecentesPrimeiro) {
  NovaOperacao com_token;
  com_token.tipo = "venda";
  com_token.rota = "/a";
  com_token.token = "segredo";
  s.enfileirar(com_token);  // 1 pendente
  s.enfileirar("/b");       // 2 erro
  s.enfileirar("/c");       // 3 sincronizado
  s.enfileirar("/d");       // 4 erro
  s.enfileirar("/e");       // 5 recusada
  ASSERT_TRUE(registar_falha(s.armazenamento(), 2, "falhou").has_value());
  ASSERT_TRUE(marcar_sincronizada(s.armazenamento(), 3, "ok").has_value());
  ASSERT_TRUE(registar_falha(s.armazenamento(), 4, "falhou").has_value());
  ASSERT_TRUE(marcar_recusada(s.armazenamento(), 5, "não").has_value());

  // Collects the ids in reply order and checks on the way that "total" equals the number of
  // operations in that same reply.
  auto ids = [](const RespostaTeste& r) {
    std::vector<std::uint64_t> v;
    const auto j = r.json();
    for (const auto& o : j["operacoes"]) v.push_back(o["id"]);
    EXPECT_EQ(j["total"], v.size());
    return v;
  };
  auto todas_pendentes = s.pedir("GET", "/api/fila");
  // Without a state the list holds what is still to be sent, failed operations included, oldest
  // first. Naming a state switches to newest first, which is why "erro" below gives 4 before 2.
  EXPECT_EQ(ids(todas_pendentes), (std::vector<std::uint64_t>{1, 2, 4}));
  // Here the keys come in byte order, unlike the reply to queuing, which starts with "id".
  // Operation 1 was stored with a token, yet the list shows null.
  EXPECT_TRUE(todas_pendentes.corpo.starts_with(
      R"({"operacoes":[{"atualizado_em":")" + AGORA +
      R"(","chave_idempotencia":null,"criado_em":")" + AGORA +
      R"(","entidade":null,"estado":"pendente","id":1,"id_local":null,"metodo":"POST",)"
      R"("payload":null,"rota":"/a","tentativas":0,"tipo":"venda","token":null,)"
      R"("ultimo_erro":null,"utilizador_id":null},)"))
      << todas_pendentes.corpo;
  EXPECT_TRUE(todas_pendentes.corpo.ends_with(R"(}],"total":3})"));

  EXPECT_EQ(ids(s.pedir("GET", "/api/fila?estado=erro")), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(ids(s.pedir("GET", "/api/fila?estado=pendente&outra=1")),
            (std::vector<std::uint64_t>{1}));
  // An empty state counts as no state at all and gives the default list.
  EXPECT_EQ(ids(s.pedir("GET", "/api/fila?estado=")), (std::vector<std::uint64_t>{1, 2, 4}));
  // The "+" decodes to a space, which is neither trimmed nor taken as empty, so it matches no
  // operation. "Erro" fails too, because the comparison respects case.
  EXPECT_EQ(s.pedir("GET", "/api/fila?estado=+").corpo, R"({"operacoes":[],"total":0})");
  EXPECT_EQ(s.pedir("GET", "/api/fila?estado=Erro").corpo, R"({"operacoes":[],"total":0})");
  EXPECT_EQ(ids(s.pedir("GET", "/api/fila?estado=recusada")), (std::vector<std::uint64_t>{5}));
  // A limit of 0 is raised to 1 instead of giving an empty list.
  EXPECT_EQ(ids(s.pedir("GET", "/api/fila?limite=0")), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(ids(s.pedir("GET", "/api/fila?limite=2")), (std::vector<std::uint64_t>{1, 2}));
  // "%2B2" decodes to "+2", and a number may carry a plus sign. A bare "+" would arrive as a
  // space.
  EXPECT_EQ(ids(s.pedir("GET", "/api/fila?limite=%2B2")), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Fila, LimiteDaListagemPorOmissaoEMaximo) {
  // 600 operations exceed both the default of 100 and the maximum of 500, so each limit shows in
  // "total", which counts the operations returned and not those queued.
  s.plantar_varias(600);
  auto tamanho = [&](std::string alvo) { return s.pedir("GET", alvo).json()["total"].get<int>(); };
  EXPECT_EQ(tamanho("/api/fila"), 100);
  EXPECT_EQ(tamanho("/api/fila?limite=501"), 500);
  // This is the largest 64-bit unsigned value: it must be read without overflow and then lowered
  // to 500.
  EXPECT_EQ(tamanho("/api/fila?limite=18446744073709551615"), 500);
  EXPECT_EQ(tamanho("/api/fila?limite=500&estado=pendente"), 500);
  // With a state the newest comes first even for "pendente", so a limit of 1 gives the last id,
  // 600, and not 1.
  EXPECT_EQ(s.pedir("GET", "/api/fila?limite=1&estado=pendente").json()["operacoes"][0]["id"], 600);
}

TEST_F(Fila, RegistoIlegivelDa500ComAMensagemDoArmazenamento) {
  s.enfileirar();
  // Record 1 is readable and record 2 is not. One bad record fails the whole answer instead of
  // being skipped, even when the filter asks for a state that record 1 does not have.
  s.plantar(2, "{isto não é json");
  for (const char* alvo : {"/api/fila", "/api/fila?estado=erro", "/api/historico", "/api/estado"}) {
    auto r = s.pedir("GET", alvo);
    EXPECT_EQ(r.estado, 500u) << alvo;
    EXPECT_EQ(r.cabecalho("content-type"), "application/json");
    ASSERT_TRUE(r.json().is_object()) << r.corpo;
    EXPECT_EQ(r.json().size(), 1u);
    EXPECT_FALSE(r.json()["message"].get<std::string>().empty()) << r.corpo;
  }
}

TEST_F(Fila, LimparRemoveAsSincronizadas) {
  s.enfileirar();
  s.enfileirar();
  s.enfileirar();
  ASSERT_TRUE(marcar_sincronizada(s.armazenamento(), 1, "ok").has_value());
  ASSERT_TRUE(marcar_sincronizada(s.armazenamento(), 3, "ok").has_value());
  // The body is there only to be ignored. Further down the same call is made without one and works
  // too, finding nothing left to remove.
  auto r = s.pedir("POST", "/api/fila/limpar", R"({"ignorado":true})", JSON);
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo,
            R"({"message":"2 operações sincronizadas removidas da fila local.","removidas":2})");
  ASSERT_EQ(todas().size(), 1u);
  EXPECT_EQ(todas().at(0).id, 2u);
  EXPECT_EQ(s.pedir("POST", "/api/fila/limpar").corpo,
            R"({"message":"0 operações sincronizadas removidas da fila local.","removidas":0})");
}

TEST_F(Fila, TokenRenovadoNasOperacoesDoMesmoUtilizador) {
  NovaOperacao de_u1;
  de_u1.tipo = "v";
  de_u1.rota = "/x";
  de_u1.utilizador_id = "u1";
  s.enfileirar();       // 1: no user, pendente
  s.enfileirar(de_u1);  // 2: u1
  s.enfileirar();       // 3: no user, recusada
  s.enfileirar();       // 4: no user, sincronizado
  s.enfileirar();       // 5: no user, descartada
  ASSERT_TRUE(marcar_recusada(s.armazenamento(), 3, "não").has_value());
  ASSERT_TRUE(marcar_sincronizada(s.armazenamento(), 4, "ok").has_value());
  ASSERT_TRUE(
      alterar_estado_pelo_utilizador(s.armazenamento(), 5, "descartada", false).has_value());

  // With no user in the body the token goes to operations that have no user: 1, 3 and 5, so
  // refused and discarded ones are renewed as well. Operation 2 belongs to u1 and 4 is already
  // synchronised, which leaves three. The trailing space in "novo " must be kept.
  auto r = s.json("POST", "/api/token", R"({"token":"novo ","outra":[1]})");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo,
            R"({"actualizadas":3,"message":"3 operações locais ficaram com o token renovado."})");
  auto ops = todas();  // newest first
  // Newest first, the index of an operation here is 5 minus its id: ops[4] is operation 1 and
  // ops[0] is operation 5.
  EXPECT_EQ(ops[4].token, "novo ");
  EXPECT_EQ(ops[3].token, std::nullopt);
  EXPECT_EQ(ops[2].token, "novo ");
  EXPECT_EQ(ops[1].token, std::nullopt);
  EXPECT_EQ(ops[0].token, "novo ");

  // The list form gives token and user by position, and only operation 2 belongs to u1.
  EXPECT_EQ(s.json("POST", "/api/token", R"(["t2","u1"])").json()["actualizadas"], 1);
  EXPECT_EQ(todas()[3].token, "t2");
  EXPECT_EQ(s.json("POST", "/api/token", R"({"token":"t3","utilizador_id":"ninguem"})").corpo,
            R"({"actualizadas":0,"message":"0 operações locais ficaram com o token renovado."})");
}

TEST_F(Fila, TokenEmBrancoOuMalFormado) {
  s.enfileirar();
  for (const char* corpo : {R"({"token":""})", R"({"token":" \t\u3000"})"}) {
    auto r = s.json("POST", "/api/token", corpo);
    EXPECT_EQ(r.estado, 400u) << corpo;
    EXPECT_EQ(r.corpo, R"({"message":"O token não pode estar vazio."})");
  }
  // These fail on shape, before the blank test, hence 422 and not 400. A repeated "token" is an
  // error, though a repeated key inside a payload keeps its last value. The list must carry both
  // places, while an object may omit the user.
  for (const char* corpo : {R"({})", R"({"token":null})", R"({"token":"a","token":"b"})",
                            R"(["t"])", R"({"token":"t","utilizador_id":5})"}) {
    EXPECT_EQ(s.json("POST", "/api/token", corpo).estado, 422u) << corpo;
  }
  EXPECT_EQ(todas().at(0).token, std::nullopt);
}

}  // namespace
}  // namespace pratovia::testing
