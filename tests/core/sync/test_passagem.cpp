/*
 * Drives a synchronisation pass end to end: operations are queued through the fixture, a fake
 * cloud is given its replies, a pass runs, and the tests then compare the pass's summary, the
 * stored operations, the learned local ids and the requests that reached the cloud. Replies come
 * either from a list consumed in request order or from a responder that looks at the request. Time
 * comes from the fixture's clock, so back-off is tested by moving that clock instead of sleeping.
 * The order of enqueueing matters throughout, since ids decide what a pass meets first.
 */
#include "core/sincronizacao/passagem.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/json/escritor.hpp"
#include "core/sincronizacao/ids_locais.hpp"
#include "core/texto.hpp"
#include "tests/core/sync/fixture.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/pico_memoria.hpp"

namespace pratovia::testing {
namespace {

using namespace std::chrono_literals;

// Log target that the warning of a failed or incomplete delivery must carry. The outcome test
// compares it exactly, so renaming the target in the pass means changing it here too.
constexpr std::string_view ALVO = "pratovia_core::sincronizacao";

// ---- outcome of one request ----

struct CasoDesfecho {
  // Shown when a case fails. It need not be unique: the cases built in the two loops below share
  // "recusada" and "repetida", and there the status has to be read from the expected error text.
  const char* nome;
  ScriptedReply resposta;
  bool com_id_local;
  std::string estado;                      // stored afterwards
  std::optional<std::string> ultimo_erro;  // stored afterwards; "*" any non-empty text
  std::optional<std::string> aviso;        // the WARN record's message; "*" any "erro de rede"
  std::optional<std::string> id_cloud;     // learned for the local id
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CasoDesfecho. Without it a failing case would be printed as raw bytes.
void PrintTo(const CasoDesfecho& c, std::ostream* os) {
  *os << c.nome;
}

// Pairs one scripted reply with all that must be observable afterwards. Success or failure is not
// a field of its own: the test derives it from estado, so a new case needs a state that agrees
// with its error and warning texts.
std::vector<CasoDesfecho> casos_desfecho() {
  // Must be the same id that the test body builds, because it is part of the expected "resposta
  // sem _id para" warning and the key under which a learned cloud id is looked up.
  const std::string L = id_local('1');
  std::vector<CasoDesfecho> v = {
      {"201 com _id", cloud_reply::created("c-1"), true, "sincronizado", {}, {}, "c-1"},
      {"200 com data._id",
       cloud_reply::created("c-2", "data"),
       true,
       "sincronizado",
       {},
       {},
       "c-2"},
      {"201 sem _id",
       cloud_reply::status(201, "{}"),
       true,
       "sincronizado",
       {},
       "resposta sem _id para " + L,
       {}},
      {"204 sem id local", cloud_reply::status(204), false, "sincronizado", {}, {}, {}},
      {"299 com corpo ilegivel",
       cloud_reply::status(299, "\xff\xfe"),
       true,
       "sincronizado",
       {},
       "resposta sem _id para " + L,
       {}},
      {"404 com message",
       cloud_reply::message(404, "não existe"),
       false,
       "recusada",
       "HTTP 404: não existe",
       "falha ao sincronizar: HTTP 404: não existe",
       {}},
      {"500 com HTML",
       cloud_reply::html(500, 1000),
       false,
       "erro",
       "HTTP 500: " + std::string(primeiros_caracteres(cloud_reply::html_page(1000), 300)),
       "falha ao sincronizar: HTTP 500: " +
           std::string(primeiros_caracteres(cloud_reply::html_page(1000), 300)),
       {}},
      {"422 com texto simples",
       cloud_reply::status(422, "inválido", "text/plain"),
       false,
       "recusada",
       "HTTP 422: inválido",
       "falha ao sincronizar: HTTP 422: inválido",
       {}},
      {"400 com UTF-8 invalido",
       cloud_reply::status(400, "a\xffz", "text/plain"),
       false,
       "recusada",
       "HTTP 400: a\xEF\xBF\xBDz",
       "falha ao sincronizar: HTTP 400: a\xEF\xBF\xBDz",
       {}},
      {"409 com message vazia",
       cloud_reply::message(409, ""),
       true,
       "recusada",
       "HTTP 409: ",
       "falha ao sincronizar: HTTP 409: ",
       {}},
      {"sem resposta (ligacao fechada)", cloud_reply::close(), false, "erro", "*", "*", {}},
      {"corpo cortado por reset",
       cloud_reply::reset_mid_body(200, std::string(4000, 'x')),
       false,
       "erro",
       "*",
       "*",
       {}},
  };
  // These statuses end the operation for good, as 404 and 422 do above, while those of the next
  // loop leave it queued as "erro" for a later attempt. The two groups differ in restantes: 0 for
  // a refusal, 1 for a retry. In the second group 304 expects nothing after the colon, because
  // HTTP gives a 304 response no body and the "m" cannot arrive.
  for (unsigned s : {403u, 410u})
    v.push_back({"recusada",
                 cloud_reply::message(s, "m"),
                 false,
                 "recusada",
                 "HTTP " + std::to_string(s) + ": m",
                 "falha ao sincronizar: HTTP " + std::to_string(s) + ": m",
                 {}});
  // 304 has no Location, so the client does not follow it: a 3xx ends the exchange.
  for (unsigned s : {401u, 408u, 429u, 503u, 304u, 300u})
    v.push_back({"repetida",
                 cloud_reply::message(s, "m"),
                 false,
                 "erro",
                 "HTTP " + std::to_string(s) + ": " + (s == 304 ? "" : "m"),
                 "falha ao sincronizar: HTTP " + std::to_string(s) + ": " + (s == 304 ? "" : "m"),
                 {}});
  // The message is stored cut to 600 characters, but logged whole.
  const std::string longa(700, 'm');
  // The prefix counts towards the cut: "HTTP 422: " is 10 characters, so a text of 710 is
  // shortened as a whole, not the 700 of the message alone. The warning expects all 710.
  v.push_back({"message longa",
               cloud_reply::message(422, longa),
               false,
               "recusada",
               cortar_texto("HTTP 422: " + longa),
               "falha ao sincronizar: HTTP 422: " + longa,
               {}});
  return v;
}

// Joins the fixture with the table, so GoogleTest builds a fresh fixture for each case and no
// queue or learned id carries over from one reply to the next.
class Desfecho : public SyncTest, public ::testing::WithParamInterface<CasoDesfecho> {};

// Checks one reply from all sides: the summary of the pass, the stored operation, the map of local
// ids and the log. The expected counts follow from estado alone: "sincronizado" gives 1 sent and 0
// attempts, "recusada" gives 1 failed and nothing left, "erro" gives 1 failed and 1 left.
TEST_P(Desfecho, EstadoGuardadoContagemERegisto) {
  const auto& c = GetParam();
  const std::string L = id_local('1');
  const Operacao op =
      enfileirar("/api/vendas", {{"total", 5}}, c.com_id_local ? std::optional(L) : std::nullopt);
  nuvem.push(c.resposta);
  // Opened after the enqueue and before the pass, so the records examined below are those written
  // while the pass runs.
  log::Captura captura;

  const auto r = passar_ou_falhar();
  const bool sucesso = c.estado == "sincronizado";
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.enviadas, sucesso ? 1u : 0u);
  EXPECT_EQ(r.falhadas, sucesso ? 0u : 1u);
  EXPECT_EQ(r.restantes, c.estado == "erro" ? 1u : 0u);
  EXPECT_EQ(r.mensagem, sucesso ? "Tudo sincronizado." : "0 operações enviadas, 1 falharam.");
  // One request whatever the reply: even a retryable status is not tried again within the same
  // pass.
  EXPECT_EQ(nuvem.writes().size(), 1u);

  const Operacao depois = ler(op.id);
  EXPECT_EQ(depois.estado, c.estado);
  // Counts failed attempts, not requests, so a delivery at the first try leaves it at 0.
  EXPECT_EQ(depois.tentativas, sucesso ? 0u : 1u);
  // The wording of a network failure depends on the system, so "*" asks just for some text. An
  // empty optional compares unequal to "*", so successful cases take the other branch, which then
  // checks that no error was stored.
  if (c.ultimo_erro == "*") {
    ASSERT_TRUE(depois.ultimo_erro.has_value());
    EXPECT_FALSE(depois.ultimo_erro->empty());
  } else {
    EXPECT_EQ(depois.ultimo_erro, c.ultimo_erro);
  }

  auto ids = ler_ids_locais(a());
  ASSERT_TRUE(ids.has_value());
  // With no id_cloud expected the map must be empty, which also covers a delivered operation whose
  // reply held no usable _id: it counts as sent, yet its local id stays unknown.
  if (c.id_cloud) {
    EXPECT_EQ(*ids, (MapaIdsLocais{{L, *c.id_cloud}}));
  } else {
    EXPECT_TRUE(ids->empty());
  }

  std::vector<log::Registo> avisos;
  for (auto& reg : captura.registos())
    if (reg.nivel == log::Nivel::aviso) avisos.push_back(reg);
  // Without an expected warning there is no record whose target or fields could be checked, so the
  // case ends here.
  if (!c.aviso) {
    EXPECT_TRUE(avisos.empty());
    return;
  }
  // An ASSERT and not an EXPECT, since the lines below index the first element. Exactly one
  // warning is wanted per troubled reply.
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].alvo, ALVO);
  if (c.aviso == "*") {
    // Dereferencing is fine here because the "*" warnings in the table go with a "*" error, whose
    // presence was asserted above. The log must carry the same text as the stored operation,
    // behind its own prefix.
    EXPECT_EQ(avisos[0].mensagem, "erro de rede: " + *depois.ultimo_erro);
  } else {
    EXPECT_EQ(avisos[0].mensagem, *c.aviso);
  }
  ASSERT_NE(log::campo(avisos[0], "id"), nullptr);
  EXPECT_EQ(*log::campo(avisos[0], "id"), log::ValorCampo(op.id));
}

// No name generator is given, so GoogleTest numbers the cases by their place in the table. That is
// also why repeated values of nome cause no clash.
INSTANTIATE_TEST_SUITE_P(Respostas, Desfecho, ::testing::ValuesIn(casos_desfecho()));

// The stalled reply goes to the first request and the 200 to the second, as scripted replies are
// used in the order they are pushed. The limit of one second ends the stalled exchange soon, and
// the pass must then go on to the other route instead of stopping at the failure.
TEST_F(SyncTest, PedidoQueEsgotaOTempoFicaComErroEAPassagemContinua) {
  criar(OpcoesTeste{.tempo_limite_pedido = 1s});
  const Operacao a1 = enfileirar("/a");
  const Operacao a2 = enfileirar("/b");
  nuvem.push({cloud_reply::stall(), cloud_reply::status(200)});
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.falhadas, 1u);
  EXPECT_EQ(r.mensagem, "1 operações enviadas, 1 falharam.");
  EXPECT_EQ(ler(a1.id).estado, "erro");
  EXPECT_EQ(ler(a2.id).estado, "sincronizado");
}

// The space becomes %20, the carriage return %0D and the line feed %0A, while the colon stays. The
// whole text therefore remains inside the request line, and the second half of the route must not
// show up as a header.
TEST_F(SyncTest, RotaComQuebrasDeLinhaChegaCodificadaSemCabecalhoInjetado) {
  // Once refused by the client and retried for ever; now one request, its line breaks encoded.
  const Operacao op = enfileirar("/a b\r\nX-Injetado: 1");
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.falhadas, 0u);
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].target, "/a%20b%0D%0AX-Injetado:%201");
  EXPECT_FALSE(pedidos[0].header("X-Injetado"));
  EXPECT_EQ(ler(op.id).estado, "sincronizado");
}

// ---- the request as the cloud receives it ----

TEST_F(SyncTest, MetodoRotaCabecalhosECorpo) {
  // The configured token is the fallback for operations that bring none of their own, which is
  // what the cases with an empty token optional rely on.
  criar({.token_sincronizacao = "tok-sync"});
  struct Caso {
    std::string metodo;
    std::string rota;
    nlohmann::json payload;
    std::optional<std::string> token;
    // An empty string is not the same as no value: "" is sent as an empty Idempotency-Key, while
    // nullopt makes the pass build a key from the operation's id.
    std::optional<std::string> chave;
    // expected
    std::string metodo_enviado;
    std::optional<std::string> autorizacao;
    std::optional<std::string> chave_enviada;  // nullopt: "pratovia-op-{id}"
  };
  // Methods are sent in upper case, and one that is unusual but well formed, such as "purge", is
  // kept. "GE T", the empty string and "G(T" are no valid HTTP method tokens, and all three go out
  // as POST.
  const std::vector<Caso> casos = {
      {"post",
       "/api/vendas",
       {{"b", 1}, {"a", {{"z", "é"}, {"c", nullptr}}}},
       "tok-op",
       "k-1",
       "POST",
       "Bearer tok-op",
       "k-1"},
      {"PUT", "api/x?a=1&b=%20c", {1, 2}, std::nullopt, "", "PUT", "Bearer tok-sync", ""},
      {"delete", "/d", nullptr, std::nullopt, std::nullopt, "DELETE", "Bearer tok-sync", {}},
      {"patch", "/p", "texto", std::nullopt, std::nullopt, "PATCH", "Bearer tok-sync", {}},
      {"purge", "/custom", nullptr, std::nullopt, std::nullopt, "PURGE", "Bearer tok-sync", {}},
      {"GE T", "/x", nullptr, std::nullopt, std::nullopt, "POST", "Bearer tok-sync", {}},
      {"", "/vazio", nullptr, std::nullopt, std::nullopt, "POST", "Bearer tok-sync", {}},
      {"G(T", "/y", {{"k", 1}}, std::nullopt, std::nullopt, "POST", "Bearer tok-sync", {}},
  };
  // Keeps the operations as stored, in step with casos. One pass sends them in the order of their
  // ids, so index i means the same thing in casos, ops and pedidos.
  std::vector<Operacao> ops;
  for (const auto& c : casos) {
    NovaOperacao n;
    n.tipo = "t";
    n.metodo = c.metodo;
    n.rota = c.rota;
    n.payload = c.payload;
    n.token = c.token;
    n.chave_idempotencia = c.chave;
    ops.push_back(enfileirar(std::move(n)));
  }
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, casos.size());
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), casos.size());
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    const auto& p = pedidos[i];
    SCOPED_TRACE(c.metodo + " " + c.rota);
    EXPECT_EQ(p.method, c.metodo_enviado);
    // Compared with the stored route, not with the one given: "api/x?a=1&b=%20c" is queued without
    // its leading slash and arrives with one, as the literal check after the loop confirms.
    EXPECT_EQ(p.target, ops[i].rota);
    EXPECT_EQ(p.header("Idempotency-Key"),
              c.chave_enviada.value_or("pratovia-op-" + std::to_string(ops[i].id)));
    EXPECT_EQ(p.header_count("Idempotency-Key"), 1u);
    EXPECT_EQ(p.header("X-Pratovia-Operation-Id"), std::to_string(ops[i].id));
    EXPECT_EQ(p.header("Authorization"), c.autorizacao);
    EXPECT_EQ(p.header("User-Agent"), "PratoviaDesktop/0.5.0");
    // A null payload means no body at all, not the JSON text null, and then no Content-Type
    // either.
    if (c.payload.is_null()) {
      EXPECT_EQ(p.body, "");
      EXPECT_FALSE(p.header("Content-Type"));
    } else {
      EXPECT_EQ(p.body, json::valor_compacto(c.payload));
      EXPECT_EQ(p.header("Content-Type"), "application/json");
    }
  }
  // Pins the exact bytes: keys are sorted at both levels, the null member is kept, and é goes out
  // as plain UTF-8 instead of an escape.
  EXPECT_EQ(pedidos[0].body, R"({"a":{"c":null,"z":"é"},"b":1})");
  EXPECT_EQ(pedidos[1].target, "/api/x?a=1&b=%20c");

  // The headers of the pass come in this order.
  const auto posicao = [](const RecordedRequest& p, std::string_view nome) {
    for (std::size_t i = 0; i < p.headers.size(); ++i)
      if (p.headers[i].first == nome) return i;
    return p.headers.size();
  };
  const auto& p0 = pedidos[0];
  EXPECT_LT(posicao(p0, "Idempotency-Key"), posicao(p0, "X-Pratovia-Operation-Id"));
  EXPECT_LT(posicao(p0, "X-Pratovia-Operation-Id"), posicao(p0, "Authorization"));
  EXPECT_LT(posicao(p0, "Authorization"), posicao(p0, "Content-Type"));
  EXPECT_LT(posicao(p0, "Content-Type"), p0.headers.size());
}

// The base address has a path of its own, and the route is appended to it: "/v1" and "/api/a" give
// "/v1/api/a". Resolving the route as a relative reference would instead drop "/v1", since it
// begins with a slash.
TEST_F(SyncTest, SemTokenNenhumNaoHaAuthorizationEUrlPorConcatenacao) {
  criar({.cloud_url = nuvem.url() + "/v1"});
  // The fake cloud has to know where the connectivity check will arrive, now that the base address
  // has a path. The count at the end shows one check for the pass, not one per operation.
  nuvem.set_probe_target("/v1");
  NovaOperacao n;
  n.tipo = "t";
  n.rota = "/api/a";
  n.token = "";  // present but empty: still the operation's own
  enfileirar(n);
  n.token.reset();
  enfileirar(n);
  passar_ou_falhar();
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].target, "/v1/api/a");
  EXPECT_TRUE(pedidos[0].header("Authorization"));
  // Tests for a prefix. It stops before the space after the word because white space at the end of
  // a header value is not part of the value in HTTP, so an empty token may arrive as a bare
  // "Bearer".
  EXPECT_EQ(pedidos[0].header("Authorization")->rfind("Bearer", 0), 0u);
  EXPECT_FALSE(pedidos[1].header("Authorization"));
  EXPECT_EQ(nuvem.probes(), 1u);
}

// ---- local-id chains ----

TEST_F(SyncTest, CadeiaReescritaNaMesmaPassagem) {
  const std::string L = id_local('a');
  const Operacao pai = enfileirar("/clientes", {{"nome", "Ana"}}, L);
  const Operacao filho = enfileirar("/clientes/" + L + "/pedidos", {{"cliente", L}, {"n", 1}});
  // The cloud id holds a quotation mark and a backslash on purpose. Pasted into the payload's text
  // unescaped it would break the JSON, so the child's body is parsed and compared as a value.
  nuvem.push({cloud_reply::created("c\"9\\", "documento"), cloud_reply::created("p1")});
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 2u);
  EXPECT_EQ(r.mensagem, "Tudo sincronizado.");
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 2u);
  // The payload keeps its JSON shape with the cloud id as string content.
  EXPECT_EQ(nlohmann::json::parse(pedidos[1].body),
            (nlohmann::json{{"cliente", "c\"9\\"}, {"n", 1}}));
  EXPECT_EQ(pedidos[1].body.find("local_"), std::string::npos);
  EXPECT_EQ(ler(pai.id).estado, "sincronizado");
  EXPECT_EQ(ler(filho.id).estado, "sincronizado");
}

// Covers what encoding must change and what it must leave: spaces and UTF-8 bytes are encoded, the
// separators / ? & = are kept, an escape already present stays %20 instead of becoming %2520, and
// a % that starts no escape becomes %25.
TEST_F(SyncTest, UmaRotaComEspacosOuAcentosChegaUmaVezCodificada) {
  const std::string L = id_local('f');
  // Stored directly, as if an earlier pass had learned it. The slash inside the id stays a path
  // separator in the final route, while its space is encoded.
  ASSERT_TRUE(guardar_id_local(a(), L, "cli ente/1").has_value());
  struct Caso {
    std::string rota;
    std::string alvo;
  };
  const std::vector<Caso> casos = {
      {"/clientes/Jo\xc3\xa3o Silva", "/clientes/Jo%C3%A3o%20Silva"},
      {"/pedidos?nome=Ana Lu&mesa=2", "/pedidos?nome=Ana%20Lu&mesa=2"},
      // A cloud id goes into the route as it is, then what it holds is encoded.
      {"/clientes/" + L + "/moradas", "/clientes/cli%20ente/1/moradas"},
      {"/ja%20codificada/50%", "/ja%20codificada/50%25"},
  };
  std::vector<std::uint64_t> ids;
  for (const auto& c : casos) ids.push_back(enfileirar(c.rota, {{"n", 1}}).id);
  auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, casos.size());
  EXPECT_EQ(r.falhadas, 0u);
  r = passar_ou_falhar();  // nothing left to send
  EXPECT_EQ(r.enviadas, 0u);
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), casos.size());
  for (std::size_t i = 0; i < casos.size(); ++i) {
    EXPECT_EQ(pedidos[i].target, casos[i].alvo);
    const Operacao o = ler(ids[i]);
    EXPECT_EQ(o.estado, "sincronizado") << casos[i].rota;
    EXPECT_EQ(o.rota, casos[i].rota);  // stored as it was given
  }
}

// L is already known and is replaced in both route and payload. M is the id this operation itself
// will define, so nobody else can supply it: treating it as a dependency would make the operation
// wait for itself. It goes out unchanged.
TEST_F(SyncTest, IdDoMapaGuardadoEReescritoEOProprioIdNaoEDependencia) {
  const std::string L = id_local('b');
  const std::string M = id_local('c');
  ASSERT_TRUE(guardar_id_local(a(), L, "cl-1").has_value());
  const Operacao op = enfileirar("/x/" + L, {{"eu", M}, {"outro", L}}, M);
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].target, "/x/cl-1");
  EXPECT_EQ(pedidos[0].body, R"({"eu":")" + M + R"(","outro":"cl-1"})");
  EXPECT_EQ(ler(op.id).estado, "sincronizado");
}

// The child has the lower id and is met while its parent is still queued. Waiting is not a
// failure: no attempt is counted, the state stays "pendente" and the summary still reports
// success. The second pass finds the parent's id learned and sends the child.
TEST_F(SyncTest, FilhoAntesDoPaiEsperaSemNadaGuardado) {
  const std::string L = id_local('d');
  const Operacao filho = enfileirar("/pedidos", {{"cliente", L}});
  const Operacao pai = enfileirar("/clientes", nullptr, L);
  // The first reply is for the parent, even though it was queued second, because the child makes
  // no request in the first pass.
  nuvem.push({cloud_reply::created("c-7"), cloud_reply::created("p-1")});

  auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.falhadas, 0u);
  EXPECT_EQ(r.restantes, 1u);
  EXPECT_EQ(r.mensagem, "Tudo sincronizado.");
  Operacao f = ler(filho.id);
  EXPECT_EQ(f.estado, "pendente");
  EXPECT_EQ(f.tentativas, 0u);
  EXPECT_EQ(f.atualizado_em, filho.atualizado_em);

  r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.mensagem, "Tudo sincronizado.");
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[0].header("X-Pratovia-Operation-Id"), std::to_string(pai.id));
  EXPECT_EQ(pedidos[1].body, R"({"cliente":"c-7"})");
}

TEST_F(SyncTest, PaiSemIdOuRecusadoDeixaOFilhoEsperarEDepoisRecusa) {
  // Two ways for a local id to remain unknown once its parent has left the queue: delivered but
  // answered without an _id, or refused. The child must end the same way in both.
  for (auto resposta : {cloud_reply::status(201, "{}"), cloud_reply::message(422, "não")}) {
    // GoogleTest calls SetUp once before the body. Calling it again here starts the next reply
    // with an empty queue.
    SetUp();
    const std::string L = id_local('e');
    const Operacao pai = enfileirar("/clientes", nullptr, L);
    const Operacao filho = enfileirar("/pedidos/" + L);
    nuvem.push(resposta);
    // Requests are counted relative to this point, so the checks hold whether or not the cloud
    // still remembers those of the previous round.
    const auto antes = nuvem.writes().size();

    auto r = passar_ou_falhar();
    EXPECT_EQ(nuvem.writes().size(), antes + 1);
    EXPECT_EQ(ler(filho.id).estado, "pendente");
    EXPECT_EQ(r.restantes, 1u);

    // In the first pass the parent was still part of the queue, so the child waited. Now nothing
    // queued can supply the id and none was learned, so waiting would have no end: the child is
    // refused, which counts as one attempt but sends nothing.
    r = passar_ou_falhar();
    EXPECT_EQ(nuvem.writes().size(), antes + 1);  // no request for the refused one
    EXPECT_EQ(r.falhadas, 1u);
    EXPECT_EQ(r.restantes, 0u);
    const Operacao f = ler(filho.id);
    EXPECT_EQ(f.estado, "recusada");
    EXPECT_EQ(f.tentativas, 1u);
    EXPECT_EQ(f.ultimo_erro, "Depende de um registo que não chegou à cloud (" + L + ").");
    (void)pai;
  }
}

// References are taken from the route first and then from the payload: R1 missing, P1 missing, W
// waiting, P2 missing. The error names the last missing one, P2, and the waiting W neither saves
// the operation nor appears in the text.
TEST_F(SyncTest, ReferenciaEmFaltaRecusadaPeloUltimoIdSemPedidoNemRegisto) {
  const std::string R1 = id_local('1');
  const std::string P1 = id_local('2');
  const std::string P2 = id_local('3');
  const std::string W = id_local('4');
  enfileirar("/espera", nullptr, W);  // in the batch: waiting, not missing
  nuvem.push(cloud_reply::status(200, "{}"));
  const Operacao op = enfileirar("/x/" + R1, {{"a", P1}, {"b", W}, {"c", P2}});
  // A missing reference refuses even inside the back-off.
  ASSERT_TRUE(registar_falha(a(), op.id, "antes").has_value());
  log::Captura captura;
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.falhadas, 1u);
  EXPECT_EQ(nuvem.writes().size(), 1u);
  const Operacao depois = ler(op.id);
  EXPECT_EQ(depois.estado, "recusada");
  EXPECT_EQ(depois.ultimo_erro, "Depende de um registo que não chegou à cloud (" + P2 + ").");
  // A dependency refusal writes no log record (the parent's own record is about the parent).
  for (const auto& reg : captura.registos())
    EXPECT_NE(log::campo(reg, "id"), nullptr) << reg.mensagem;
  for (const auto& reg : captura.registos())
    EXPECT_NE(*log::campo(reg, "id"), log::ValorCampo(op.id)) << reg.mensagem;
}

// ---- back-off, offline, empty ----

TEST_F(SyncTest, EsperaContadaEmSegundosInteirosDesdeAUltimaFalha) {
  const Operacao op = enfileirar("/a");
  relogio.definir(INSTANTE_BASE_NS - 2 * 3600'000'000'000LL + 900'000'000);  // 10:00:00.900
  ASSERT_TRUE(registar_falha(a(), op.id, "HTTP 500: x").has_value());

  relogio.avancar(1050ms);  // 10:00:01.950: 1 whole second
  auto r = passar_ou_falhar();
  EXPECT_TRUE(nuvem.writes().empty());
  EXPECT_EQ(r.falhadas, 0u);
  EXPECT_EQ(r.restantes, 1u);
  EXPECT_EQ(r.mensagem, "Tudo sincronizado.");

  relogio.avancar(150ms);  // 10:00:02.100
  r = passar_ou_falhar();
  EXPECT_EQ(nuvem.writes().size(), 1u);
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(ler(op.id).estado, "sincronizado");
  // A later success does not reset the count: the one failed attempt stays on record.
  EXPECT_EQ(ler(op.id).tentativas, 1u);
}

// With the clock set back, the time since the last failure is negative, about minus one day. Read
// as "not yet long enough", it would hold the operation for a day or more; the pass must treat it
// as due.
TEST_F(SyncTest, FalhasDeUmRelogioAdiantadoUmDiaSaoEnviadasQuandoEleVoltaAtras) {
  const Operacao op = enfileirar("/a");
  relogio.definir(INSTANTE_BASE_NS + 24 * 3600'000'000'000LL);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(registar_falha(a(), op.id, "HTTP 500: x").has_value());
  ASSERT_EQ(ler(op.id).estado, "erro");
  ASSERT_EQ(ler(op.id).tentativas, 3u);

  relogio.definir(INSTANTE_BASE_NS);  // corrected: the last attempt now lies a day ahead
  const auto r = passar_ou_falhar();
  EXPECT_EQ(nuvem.writes().size(), 1u);
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.restantes, 0u);
  EXPECT_EQ(ler(op.id).estado, "sincronizado");
}

// An empty queue still reports online and the time of completion. Offline, the pass sends nothing
// and counts nothing as failed, so the two operations remain exactly as they were and show up in
// restantes.
TEST_F(SyncTest, OfflineSoContaEVazioOnlineETudoSincronizado) {
  auto r = passar_ou_falhar();
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.enviadas + r.falhadas + r.restantes, 0u);
  EXPECT_EQ(r.mensagem, "Tudo sincronizado.");
  EXPECT_EQ(r.concluido_em, TEXTO_INSTANTE_BASE);

  enfileirar("/a");
  enfileirar("/b");
  nuvem.go_offline();
  r = passar_ou_falhar();
  EXPECT_FALSE(r.online);
  EXPECT_EQ(r.enviadas, 0u);
  EXPECT_EQ(r.falhadas, 0u);
  EXPECT_EQ(r.restantes, 2u);
  EXPECT_EQ(r.mensagem, "Sem ligação à cloud. As operações continuam guardadas neste computador.");
  nuvem.go_online();
  EXPECT_TRUE(nuvem.writes().empty());
}

// Being online is decided by the connectivity check, not by how the operations fare. Three closed
// connections are three failures that stay queued, and the message is the one for failures, not
// the offline one.
TEST_F(SyncTest, OnlineComTodosOsPedidosSemRespostaContinuaOnline) {
  nuvem.set_default_reply(cloud_reply::close());
  for (int i = 0; i < 3; ++i) enfileirar("/a");
  const auto r = passar_ou_falhar();
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.falhadas, 3u);
  EXPECT_EQ(r.restantes, 3u);
  EXPECT_EQ(r.mensagem, "0 operações enviadas, 3 falharam.");
}

TEST_F(SyncTest, UmaPassagemOlhaParaMilOperacoes) {
  // Stored in one transaction: enqueueing them one by one would only make the test slow.
  {
    // The first operation goes through the normal path and then serves as a template: the loop
    // copies it under ids 2 to 1003. That makes 1,003 in all, of which one pass sends 1,000 and
    // leaves 3.
    Operacao o = enfileirar("/a");
    auto tx = a().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(t.has_value());
      for (std::uint64_t id = 2; id <= 1003; ++id) {
        o.id = id;
        ASSERT_TRUE(t->insert(id, operacao_para_json(o).value()).has_value());
      }
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }
  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1000u);
  EXPECT_EQ(r.restantes, 3u);
  EXPECT_EQ(r.mensagem, "Tudo sincronizado.");
  EXPECT_EQ(nuvem.writes().size(), 1000u);
}

// A POST stored as it would be after `tentativas` failed attempts at the base instant.
Operacao registo_na_fila(std::uint64_t id, std::string rota, nlohmann::json payload,
                         std::uint32_t tentativas) {
  Operacao o;
  o.id = id;
  o.tipo = "teste";
  o.metodo = "POST";
  o.rota = std::move(rota);
  o.payload = std::move(payload);
  // Keeps state and count consistent, as a real failure would: 0 attempts is "pendente", 1 or 8 is
  // "erro". A record with attempts but still "pendente" would describe a queue that the failure
  // tests above do not produce.
  o.estado = tentativas == 0 ? "pendente" : "erro";
  o.tentativas = tentativas;
  o.criado_em = std::string(TEXTO_INSTANTE_BASE);
  // The back-off is counted from the last update, so leaving this at the base instant puts a
  // record with attempts inside its wait until a test moves the clock.
  o.atualizado_em = o.criado_em;
  return o;
}

TEST_F(SyncTest, UmFilhoCujoPaiVemDepoisDeMilProntasEsperaPorEle) {
  // The child, then a full batch of ready operations, then 1,000 in a long back-off, then the
  // child's parent: the first pass ends at the batch, long before it meets the parent.
  const std::string L = id_local('f');
  std::vector<Operacao> ops;
  ops.push_back(registo_na_fila(1, "/pedidos", {{"cliente", L}}, 0));
  // The id is one more than the number already in the list, so ids run without gaps and follow the
  // list: the child is 1, the first ready operation 2, and the parent gets the highest. A pass
  // meets them in that order.
  for (std::uint64_t i = 0; i < LIMITE_LOTE; ++i)
    ops.push_back(registo_na_fila(ops.size() + 1, "/prontas", {{"i", i}}, 0));
  for (int i = 0; i < 1000; ++i)
    ops.push_back(registo_na_fila(ops.size() + 1, "/espera", {{"i", i}}, 8));
  ops.push_back(registo_na_fila(ops.size() + 1, "/clientes", {{"nome", "Ana"}}, 0));
  ops.back().id_local = L;
  const std::uint64_t filho = ops.front().id, pai = ops.back().id;
  gravar_de_uma_vez(ops);
  // An empty optional hands the request back to the cloud's ordinary reply, which accepts it. The
  // parent alone needs an _id in its answer.
  nuvem.set_responder([](const RecordedRequest& p) -> std::optional<ScriptedReply> {
    if (p.target == "/clientes") return cloud_reply::created("c-ana");
    return std::nullopt;
  });

  auto r = passar_ou_falhar();
  // The batch is used up by the ready operations, and the child must not be refused just because
  // this pass ended before reaching its parent.
  EXPECT_EQ(r.enviadas, LIMITE_LOTE);
  EXPECT_EQ(r.falhadas, 0u);
  Operacao f = ler(filho);
  EXPECT_EQ(f.estado, "pendente");
  EXPECT_EQ(f.tentativas, 0u);
  EXPECT_EQ(f.ultimo_erro, std::nullopt);

  // The next pass meets the parent and sends it; the child, met before it, waits once more.
  r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.falhadas, 0u);
  EXPECT_EQ(ler(pai).estado, "sincronizado");
  EXPECT_EQ(ler(filho).estado, "pendente");

  r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), LIMITE_LOTE + 2);
  EXPECT_EQ(pedidos.back().header("X-Pratovia-Operation-Id"), std::to_string(filho));
  EXPECT_EQ(pedidos.back().body, R"({"cliente":"c-ana"})");
  EXPECT_EQ(ler(filho).estado, "sincronizado");
}

// ---- the order of writes to one record ----

// A cloud that keeps each route's last write (a DELETE removes it) and answers the first
// attempt of the operations given a reply of their own with that reply. Every write that it
// accepts gets a 201 whose "_id" is "c-" and the operation's id.
class NuvemComRegistos {
 public:
  // The responder keeps a pointer to this object, so the object must stay where it is for as long
  // as the responder is installed. The destructor removes it again.
  explicit NuvemComRegistos(FakeCloud& nuvem) : nuvem_(nuvem) {
    nuvem.set_responder([this](const RecordedRequest& p) -> std::optional<ScriptedReply> {
      const std::string id = p.header("X-Pratovia-Operation-Id").value_or("");
      // Both maps are used by the responder and by the test's own calls, which need not run on the
      // same thread, so each access takes the lock.
      std::lock_guard lock(mutex_);
      // A scripted reply is used up by the first attempt and returned before the records are
      // touched. A failed attempt therefore leaves no trace in registos_, and the retry is
      // accepted as a normal write.
      if (auto it = primeira_.find(id); it != primeira_.end()) {
        ScriptedReply r = std::move(it->second);
        primeira_.erase(it);
        return r;
      }
      // Any method other than DELETE overwrites the entry, POST included, so what remains under a
      // route shows which write came last.
      if (p.method == "DELETE") {
        registos_.erase(p.target);
      } else {
        registos_[p.target] = p.body;
      }
      return cloud_reply::created("c-" + id);
    });
  }

  // Must run before the fake cloud answers anything else, or the old responder would use maps that
  // no longer exist.
  ~NuvemComRegistos() { nuvem_.set_responder({}); }

  // Has to be called after the enqueue, which gives the id, and before the pass that sends the
  // operation. A second call for the same id leaves the first reply in place.
  void primeira_resposta(std::uint64_t id, ScriptedReply r) {
    std::lock_guard lock(mutex_);
    primeira_.emplace(std::to_string(id), std::move(r));
  }

  std::optional<std::string> registo(const std::string& rota) const {
    std::lock_guard lock(mutex_);
    auto it = registos_.find(rota);
    return it == registos_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  FakeCloud& nuvem_;
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedReply> primeira_;
  // Keyed by the target as it arrived, so a route written with a local id and its plain form end
  // up under the same key once the id has been replaced.
  std::map<std::string, std::string> registos_;
};

// The rule under test: a write waits while an earlier one to the same record has failed and is
// still to be retried, except that a POST goes ahead. A refusal no longer holds anyone back, and
// similar routes such as /mesas/5 and /mesas/50 are unrelated.
TEST_F(SyncTest, EscritasNaMesmaRotaChegamPelaOrdemDosIds) {
  const std::string L = id_local('a');  // known before: the cloud's "m9"
  const std::string M = id_local('b');  // learned in the pass, from the operation that creates it
  struct Op {
    std::string metodo;
    std::string rota;
    nlohmann::json payload;
    std::optional<ScriptedReply> primeira = std::nullopt;  // the first attempt's reply
    std::optional<std::string> local = std::nullopt;
    bool depois_da_primeira = false;  // enqueued once the first pass has ended
  };
  struct Caso {
    const char* nome;
    std::vector<Op> ops;
    // Failed attempts count as arrivals. {0, 0, 1} is operation 0 failing, succeeding on its
    // retry, and then operation 1; {0, 1, 0} means that operation 1 went past the failed one, so
    // the retry of 0 writes last.
    std::vector<std::size_t> chegadas;   // indices into ops, in the order the cloud got them
    std::string rota;                    // whose last write is then...
    std::optional<std::string> registo;  // ...this body (none: deleted)
  };
  const auto falha = cloud_reply::message(503, "ocupado");
  const std::vector<Caso> casos = {
      {"dois PUT, o primeiro com 503",
       {{"PUT", "/mesas/5", {{"estado", "ocupada"}}, falha},
        {"PUT", "/mesas/5", {{"estado", "livre"}}}},
       {0, 0, 1},
       "/mesas/5",
       R"({"estado":"livre"})"},
      {"um PUT enfileirado depois da falha espera pelo fim da espera dela",
       {{"PUT", "/mesas/5", {{"estado", "ocupada"}}, falha},
        {"PUT", "/mesas/5", {{"estado", "livre"}}, std::nullopt, std::nullopt, true}},
       {0, 0, 1},
       "/mesas/5",
       R"({"estado":"livre"})"},
      {"um POST passa um POST falhado",
       {{"POST", "/mesas", {{"n", 1}}, falha}, {"POST", "/mesas", {{"n", 2}}}},
       {0, 1, 0},
       "/mesas",
       R"({"n":1})"},
      {"um POST passa um PUT falhado",
       {{"PUT", "/mesas", {{"n", 1}}, falha}, {"POST", "/mesas", {{"n", 2}}}},
       {0, 1, 0},
       "/mesas",
       R"({"n":1})"},
      {"um PUT espera por um POST falhado",
       {{"POST", "/mesas/6", {{"n", 1}}, falha}, {"PUT", "/mesas/6", {{"n", 2}}}},
       {0, 0, 1},
       "/mesas/6",
       R"({"n":2})"},
      {"PATCH e depois DELETE",
       {{"PATCH", "/mesas/7", {{"n", 1}}, falha}, {"DELETE", "/mesas/7", nullptr}},
       {0, 0, 1},
       "/mesas/7",
       std::nullopt},
      {"uma resposta cortada conta como falha",
       {{"DELETE", "/mesas/8", nullptr, cloud_reply::reset_mid_body(200, std::string(4000, 'x'))},
        {"PUT", "/mesas/8", {{"n", 2}}}},
       {0, 0, 1},
       "/mesas/8",
       R"({"n":2})"},
      {"outra rota não espera",
       {{"PUT", "/mesas/5", {{"n", 1}}, falha}, {"PUT", "/mesas/50", {{"n", 2}}}},
       {0, 1, 0},
       "/mesas/5",
       R"({"n":1})"},
      {"uma recusa já não retém",
       {{"PUT", "/mesas/5", {{"n", 1}}, cloud_reply::message(422, "não")},
        {"PUT", "/mesas/5", {{"n", 2}}}},
       {0, 1},
       "/mesas/5",
       R"({"n":2})"},
      {"um id local e a rota simples do mesmo registo",
       {{"PUT", "/mesas/" + L, {{"n", 1}}, falha}, {"PUT", "/mesas/m9", {{"n", 2}}}},
       {0, 0, 1},
       "/mesas/m9",
       R"({"n":2})"},
      // The first waits for the record's creation, which comes after it; the third, written
      // with the same local id, is held by the first once the pass has learned the cloud id.
      {"um id local aprendido na mesma passagem",
       {{"PUT", "/mesas/" + M, {{"n", 1}}},
        {"POST", "/mesas", {{"n", 0}}, std::nullopt, M},
        {"PUT", "/mesas/" + M, {{"n", 2}}}},
       {1, 0, 2},
       "/mesas/c-",  // + the creating operation's id
       R"({"n":2})"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    SetUp();
    ASSERT_TRUE(guardar_id_local(a(), L, "m9").has_value());
    // Created after SetUp and destroyed at the end of each round, so records and scripted replies
    // do not pass from one case to the next.
    NuvemComRegistos nuvem_com_registos(nuvem);
    const std::size_t antes = nuvem.writes().size();
    std::vector<std::uint64_t> ids;
    // Ids are appended in the order of enqueueing, so ids[i] matches ops[i] as long as the
    // operations marked as late come last in their case, as they do in the table.
    const auto enfileirar_ops = [&](bool depois_da_primeira) {
      for (const auto& op : c.ops) {
        if (op.depois_da_primeira != depois_da_primeira) continue;
        NovaOperacao n;
        n.tipo = "teste";
        n.metodo = op.metodo;
        n.rota = op.rota;
        n.payload = op.payload;
        n.id_local = op.local;
        ids.push_back(enfileirar(std::move(n)).id);
        if (op.primeira) nuvem_com_registos.primeira_resposta(ids.back(), *op.primeira);
      }
    };
    enfileirar_ops(false);
    // Each round makes two passes at the same instant and then moves the clock on. In the first
    // case the opening pass gets the 503, the second finds operation 0 still waiting and must not
    // let operation 1 overtake it, and after 3 seconds the retry is due.
    for (int passagem = 0; passagem < 4; ++passagem) {
      passar_ou_falhar();
      if (passagem == 0) enfileirar_ops(true);
      // Again while a failed attempt is still in its back-off: what waits for it waits on.
      passar_ou_falhar();
      relogio.avancar(3s);  // past the back-off of one failed attempt
    }
    std::vector<std::size_t> chegadas;
    // Held in a named variable because the span below does not own the requests; a span over a
    // temporary would dangle.
    const auto pedidos = nuvem.writes();
    for (const auto& p : std::span(pedidos).subspan(antes)) {
      const auto id = std::stoull(p.header("X-Pratovia-Operation-Id").value_or("0"));
      // An id that is not in the list gives ids.size(), an index no case expects, so a stray
      // request makes the comparison fail.
      chegadas.push_back(std::find(ids.begin(), ids.end(), id) - ids.begin());
    }
    EXPECT_EQ(chegadas, c.chegadas);
    std::string rota = c.rota;
    // The cloud id depends on the creating operation's id, known just now. If ids[1] is 2,
    // "/mesas/c-" becomes "/mesas/c-2".
    if (rota.ends_with("c-")) rota += std::to_string(ids[1]);
    EXPECT_EQ(nuvem_com_registos.registo(rota), c.registo);
    // After four rounds nothing may be left waiting or failed, which rules out a pair of writes
    // that hold each other for ever.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto estado = ler(ids[i]).estado;
      EXPECT_TRUE(estado == "sincronizado" || estado == "recusada") << i << ": " << estado;
    }
  }
}

// ---- a queue that never stalls behind what it cannot send ----

TEST_F(SyncTest, MilOperacoesEmEsperaNaoParamAsSeguintesNemRecusamUmFilho) {
  const std::string L = id_local('c');
  // Stored in one transaction: the child first, then 1,000 operations whose route the cloud
  // answers 503, in a long back-off, then the child's parent in a short one, then one more.
  std::uint64_t id = 0;
  // The counter is raised before use: the child is 1, the failing operations are 2 to 1001, the
  // parent is 1002 and the last one 1003. The parent is thus at index 1001 of the list.
  const auto registo = [&](std::string rota, nlohmann::json payload, std::uint32_t tentativas) {
    return registo_na_fila(++id, std::move(rota), std::move(payload), tentativas);
  };
  std::vector<Operacao> ops;
  ops.push_back(registo("/pedidos", {{"cliente", L}}, 0));
  for (int i = 0; i < 1000; ++i) ops.push_back(registo("/falha", {{"i", i}}, 8));
  ops.push_back(registo("/clientes", {{"nome", "Ana"}}, 1));
  ops.back().id_local = L;
  ops.push_back(registo("/aceita", {{"n", 1}}, 0));
  const std::uint64_t filho = ops.front().id, pai = ops[1001].id, ultima = ops.back().id;
  gravar_de_uma_vez(ops);
  // The 503 would show up as failures if one of the thousand were sent. None is due in these
  // passes, and the exact request counts below depend on that.
  nuvem.set_responder([](const RecordedRequest& p) -> std::optional<ScriptedReply> {
    if (p.target == "/falha") return cloud_reply::message(503, "indisponível");
    if (p.target == "/clientes") return cloud_reply::created("c-ana");
    return std::nullopt;
  });

  // The first pass sends the one that is ready; the child waits for its parent.
  auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.falhadas, 0u);
  // The child, the thousand in back-off and the parent. Those in back-off must not use up the
  // places of the pass, or the ready operation behind them would not be reached.
  EXPECT_EQ(r.restantes, 1002u);
  auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].header("X-Pratovia-Operation-Id"), std::to_string(ultima));
  EXPECT_EQ(ler(ultima).estado, "sincronizado");
  Operacao f = ler(filho);
  EXPECT_EQ(f.estado, "pendente");
  EXPECT_EQ(f.tentativas, 0u);

  // The parent's back-off is over: it goes, and its child (met before it) waits once more.
  relogio.avancar(3s);
  r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.falhadas, 0u);
  pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[1].header("X-Pratovia-Operation-Id"), std::to_string(pai));
  EXPECT_EQ(ler(pai).estado, "sincronizado");
  EXPECT_EQ(ler(filho).estado, "pendente");

  // Then the child, with the parent's cloud id.
  r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  // Three seconds cover the wait after one failure but not the one after eight, so the thousand
  // are still queued and untouched.
  EXPECT_EQ(r.restantes, 1000u);
  pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 3u);
  EXPECT_EQ(pedidos[2].header("X-Pratovia-Operation-Id"), std::to_string(filho));
  EXPECT_EQ(pedidos[2].body, R"({"cliente":"c-ana"})");
  EXPECT_EQ(ler(filho).estado, "sincronizado");
}

TEST_F(SyncTest, UmPaiEnfileiradoDuranteAPassagemFicaParaAProximaESeuFilhoEspera) {
  const std::string L = id_local('d');
  const Operacao primeira = enfileirar("/outra", {{"n", 1}});
  const Operacao filho = enfileirar("/pedidos", {{"cliente", L}});
  std::optional<Operacao> pai;
  nuvem.set_responder([&](const RecordedRequest& p) -> std::optional<ScriptedReply> {
    // Runs while the pass is waiting for the reply to its first request, so the parent enters the
    // queue halfway through. The check on pai makes sure it is queued just once.
    if (p.target == "/outra" && !pai) pai = enfileirar("/clientes", {{"nome", "Rui"}}, L);
    if (p.target == "/clientes") return cloud_reply::created("c-rui");
    return std::nullopt;
  });

  auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(r.falhadas, 0u);
  // Child and parent. The child is met when its parent is already queued but not part of this
  // pass, and must be left waiting instead of refused.
  EXPECT_EQ(r.restantes, 2u);
  ASSERT_TRUE(pai.has_value());
  EXPECT_EQ(nuvem.writes().size(), 1u);         // the parent waits for the next pass...
  EXPECT_EQ(ler(filho.id).estado, "pendente");  // ...and its child for it

  // The parent goes now. Its child has the lower id and is met before it, so it needs the third
  // pass.
  passar_ou_falhar();
  EXPECT_EQ(ler(pai->id).estado, "sincronizado");
  passar_ou_falhar();
  const auto pedidos = nuvem.writes();
  ASSERT_EQ(pedidos.size(), 3u);
  EXPECT_EQ(pedidos[2].header("X-Pratovia-Operation-Id"), std::to_string(filho.id));
  EXPECT_EQ(pedidos[2].body, R"({"cliente":"c-rui"})");
  EXPECT_EQ(ler(filho.id).estado, "sincronizado");
  (void)primeira;
}

// ---- redirects and replies of any size ----

TEST_F(SyncTest, UmRedirecionamentoNuncaEntregaAOperacaoSemOQueElaEnvia) {
  // 307 and 308 are sent again as they are; so are 301 and 302 (a client may turn those into
  // a GET, which this one never does); 303 says "GET something else": no delivery, retried.
  // Here every redirect stays on the cloud's own origin (another origin: test_respostas.cpp).
  criar({.token_sincronizacao = "tok-sync"});
  struct Caso {
    std::string metodo;
    unsigned estado;
    std::uint64_t id = 0;
    std::string corpo;
  };
  std::vector<Caso> casos;
  for (const char* metodo : {"POST", "PUT", "PATCH", "DELETE"})
    for (unsigned estado : {301u, 302u, 303u, 307u, 308u}) casos.push_back({metodo, estado, 0, {}});
  // Lets the responder choose the status from the request's path. The final address is not in this
  // map, so a followed redirect gets the cloud's ordinary reply and does not loop.
  std::map<std::string, unsigned> estado_da_rota;
  for (auto& c : casos) {
    NovaOperacao n;
    n.tipo = "teste";
    n.metodo = c.metodo;
    n.rota = fmt::format("/r/{}/{}", c.metodo, c.estado);
    n.payload = nlohmann::json{{"metodo", c.metodo}, {"estado", c.estado}};
    const Operacao op = enfileirar(n);
    c.id = op.id;
    // The payload's stored text, so that the body arriving after the redirect can be compared byte
    // for byte.
    c.corpo = op.payload.texto;
    estado_da_rota[n.rota] = c.estado;
  }
  nuvem.set_responder([&](const RecordedRequest& p) -> std::optional<ScriptedReply> {
    auto it = estado_da_rota.find(p.target);
    if (it == estado_da_rota.end()) return std::nullopt;
    // Dropping the two characters "/r" turns "/r/PUT/307" into "/final/PUT/307", a separate
    // address for each pair of method and status.
    auto r = cloud_reply::redirect(it->second, nuvem.url() + "/final" + p.target.substr(2));
    // The reply's own body is what a 303 leaves as the error's message.
    r.body = R"({"message":"veja outro"})";
    return r;
  });

  const auto r = passar_ou_falhar();
  // Four methods by four followed statuses give 16 deliveries; the 303 of each method gives the 4
  // failures.
  EXPECT_EQ(r.enviadas, 16u);
  EXPECT_EQ(r.falhadas, 4u);
  const auto chegadas = nuvem.writes();
  for (const auto& c : casos) {
    SCOPED_TRACE(fmt::format("{} {}", c.metodo, c.estado));
    const Operacao op = ler(c.id);
    std::vector<RecordedRequest> aqui;
    // The first request of each redirect is recorded too, so those that reached the final address
    // are picked out by target.
    for (const auto& p : chegadas)
      if (p.target == fmt::format("/final/{}/{}", c.metodo, c.estado)) aqui.push_back(p);
    if (c.estado == 303) {
      EXPECT_EQ(op.estado, "erro");
      EXPECT_EQ(op.ultimo_erro, "HTTP 303: veja outro");
      EXPECT_TRUE(aqui.empty());
      continue;
    }
    EXPECT_EQ(op.estado, "sincronizado") << op.ultimo_erro.value_or("");
    ASSERT_EQ(aqui.size(), 1u);
    EXPECT_EQ(aqui[0].method, c.metodo);
    EXPECT_EQ(aqui[0].body, c.corpo);
    EXPECT_EQ(aqui[0].header("Content-Type"), "application/json");
    EXPECT_EQ(aqui[0].header("Idempotency-Key"), fmt::format("pratovia-op-{}", c.id));
    EXPECT_EQ(aqui[0].header("X-Pratovia-Operation-Id"), std::to_string(c.id));
    EXPECT_EQ(aqui[0].header("Authorization"), "Bearer tok-sync");
  }
}

// Measures how far the process's peak memory rises during a pass for bodies that are huge,
// endless, shorter than announced or tightly compressed. The outcome must still follow the status,
// and the next operation in the queue must still be delivered.
TEST_F(SyncTest, UmaRespostaDeQualquerTamanhoOuCodificacaoCustaMemoriaLimitada) {
  // The program's own limit ends the endless body; the others end well within it, also under
  // the sanitizers on a loaded machine.
  criar({.tempo_limite_pedido = 8s});
  // Chosen to exceed the bound checked below: with 4 MiB kept and 24 MiB of slack the limit is 28
  // MiB, so a client that stored the whole 48 MiB would fail the test.
  constexpr std::uint64_t grande = 48 * 1024 * 1024;
  constexpr std::uint64_t sem_fim = std::numeric_limits<std::uint64_t>::max();
  // Room for what the sanitizers keep of freed blocks.
  constexpr std::uint64_t folga = 24 * 1024 * 1024;
  const std::string cabeca_id = R"({"_id":"c-longo","p":")";
  // Unpacks to more than 256 MiB while the assertion below keeps the packed form under 1 MiB, so
  // the fake cloud's own copy hardly weighs on the measurement.
  const std::string bomba = cloud_reply::gzip_of_repeated(cabeca_id, 'a', 256 * 1024 * 1024, "\"}");
  ASSERT_LT(bomba.size(), 1024u * 1024u);
  const HeaderList json = {{"Content-Type", "application/json"}};
  // Takes the headers by value, so the shared base list is not changed from one case to the next.
  auto com = [](HeaderList h, std::string nome, std::string valor) {
    h.emplace_back(std::move(nome), std::move(valor));
    return h;
  };
  // Prefix, filler and the two closing characters. The 500 case reuses this length: its own prefix
  // has 20 bytes, so its filler is grande plus cabeca_id.size() less 20, which brings the total to
  // the same number.
  const std::string comprimento = std::to_string(cabeca_id.size() + grande + 2);
  ScriptedReply gzip_no_conteudo = cloud_reply::status(500, bomba);
  gzip_no_conteudo.headers.emplace_back("Content-Encoding", "gzip");

  struct Caso {
    const char* nome;
    ScriptedReply resposta;
    std::string estado;
    std::string inicio_erro;  // how ultimo_erro begins; empty: no error
    // Set for the 500 whose message stands at the front of a body too long to keep whole: "x" must
    // be found even though the JSON is cut before its end.
    std::optional<std::string> erro_exato;
  };
  const std::vector<Caso> casos = {
      {"comprimento mentiroso",
       cloud_reply::streamed(201, com(json, "Content-Length", "1099511627776"),
                             cloud_reply::repeated_body(cabeca_id, 'a', grande, "")),
       "erro",
       "a ligação a 127.0.0.1:",
       {}},
      {"corpo sem fim",
       cloud_reply::streamed(200, com(json, "Transfer-Encoding", "chunked"),
                             cloud_reply::repeated_body(cabeca_id, 'a', sem_fim, "", true)),
       "erro",
       "o pedido a 127.0.0.1:",
       {}},
      {"201 muito acima do limite",
       cloud_reply::streamed(201, com(json, "Content-Length", comprimento),
                             cloud_reply::repeated_body(cabeca_id, 'a', grande, "\"}")),
       "sincronizado",
       "",
       {}},
      {"500 muito acima do limite",
       cloud_reply::streamed(500, com(json, "Content-Length", comprimento),
                             cloud_reply::repeated_body(R"({"message":"x","p":")", 'a',
                                                        grande + cabeca_id.size() - 20, "\"}")),
       "erro", "HTTP 500: ", "HTTP 500: x"},
      {"bomba gzip na transferência",
       cloud_reply::streamed(201, com(json, "Transfer-Encoding", "gzip, chunked"),
                             cloud_reply::repeated_body(bomba, ' ', 0, "", true)),
       "sincronizado",
       "",
       {}},
      // Not asked for, so left packed: the outcome follows the status all the same.
      {"bomba gzip no conteúdo", gzip_no_conteudo, "erro", "HTTP 500: ", {}},
  };

  // What the first pass sets up once (connections, the client's buffers, the allocator's
  // arenas) is not a cost of any one reply.
  enfileirar("/primeira");
  // One byte more than is kept, so that the handling of an oversized body has also run once before
  // anything is measured.
  nuvem.push(cloud_reply::status(200, std::string(LIMITE_CORPO_RESPOSTA + 1, ' ')));
  ASSERT_EQ(passar_ou_falhar().enviadas, 1u);

  char digito = '0';
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The queue and the id map are shared by all the cases here, so each needs a local id of its
    // own. The digit is raised before use and runs from 1 to 6.
    const std::string local = id_local(++digito);
    const Operacao op = enfileirar("/grande", nlohmann::json{{"n", 1}}, local);
    const Operacao seguinte = enfileirar("/seguinte", nlohmann::json{{"n", 2}});
    nuvem.push({c.resposta, cloud_reply::created("c-seguinte")});
    const auto escritas = nuvem.writes().size();

    // Reset after the replies are built and queued, so the memory they already occupy is part of
    // the starting value and not of the rise.
    ASSERT_TRUE(repor_pico_memoria());
    const std::uint64_t antes = pico_memoria();
    const auto r = passar_ou_falhar();
    // The kernel's counts lag by a few pages per thread: a peak may read a little lower.
    const std::uint64_t subida = std::max(pico_memoria(), antes) - antes;
    EXPECT_LE(subida, LIMITE_CORPO_RESPOSTA + folga)
        << "the peak rose by " << subida / (1024 * 1024) << " MiB";

    const Operacao lida = ler(op.id);
    EXPECT_EQ(lida.estado, c.estado) << lida.ultimo_erro.value_or("");
    if (c.inicio_erro.empty()) {
      EXPECT_EQ(lida.ultimo_erro, std::nullopt);
    } else {
      EXPECT_TRUE(lida.ultimo_erro.value_or("").starts_with(c.inicio_erro))
          << lida.ultimo_erro.value_or("(none)");
    }
    if (c.erro_exato) {
      EXPECT_EQ(lida.ultimo_erro, c.erro_exato);
    }
    // The id lies in the first 4 MiB kept: a delivered one learns it.
    EXPECT_EQ(ler_ids_locais(a()).value().contains(local), c.estado == "sincronizado");
    EXPECT_EQ(ler(seguinte.id).estado, "sincronizado");
    // One request for each of the two new operations. Those that failed in earlier cases are still
    // queued, but the clock does not move in this test, so they stay in their back-off and add
    // none.
    EXPECT_EQ(nuvem.writes().size(), escritas + 2);
    EXPECT_EQ(r.enviadas, c.estado == "sincronizado" ? 2u : 1u);
  }
}

}  // namespace
}  // namespace pratovia::testing
