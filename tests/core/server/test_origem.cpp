// Which pages may use the server: the Origin rule byte by byte, the Host rule, and the
// cross-origin layer's answers and headers around every route.

#include <gtest/gtest.h>

#include "core/armazenamento/armazenamento.hpp"
#include "core/servidor/origem.hpp"
#include "tests/core/server/fixture.hpp"

namespace pratovia::testing {
namespace {

// Tests the two rules first as plain functions over tables of cases, then the layer that applies
// them through a running server. The layer judges a request before its route or body is looked at,
// so a refused request must leave the store unchanged, which the fixture checks by counting
// pending operations. VARY is the exact header value expected on preflights, on refusals by origin
// and on ordinary answers.
const std::string VARY = "origin, access-control-request-method, access-control-request-headers";

TEST(Origem, Regra) {
  struct Caso {
    // A std::string and not a C string, because one case contains a NUL byte and has to keep its
    // full length.
    std::string origem;
    bool aceite;
  };
  const Caso casos[] = {
      {"http://localhost:3000", true},
      {"http://localhost", true},
      {"http://localhost:", true},
      {"http://localhost.", false},
      {"http://localhost.evil.com", false},
      {"http://localhostx", false},
      {"http://localhost3000", false},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:", true},
      {"http://127.0.0.1:4317", true},
      {"http://127.0.0.1:abc/x", true},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1.nip.io", false},
      {"https://localhost:3000", false},
      {"https://127.0.0.1", false},
      {"HTTP://LOCALHOST:3000", false},
      {"http://LOCALHOST", false},
      {"null", false},
      {"", false},
      {"pratovia://localhost", true},
      {"http://pratovia.localhost", true},
      {"pratovia://localhost:1", false},
      {"http://pratovia.localhost.", false},
      {"http://[::1]:3000", false},
      {"http://localhost:3000\x80", false},
      {"http://localhost:\xc3\xa9", false},
      {"http://localhost:3000\x7f", false},
      {"http://localhost:30\n00", false},
      {std::string("http://localhost:3000\0", 22), false},
      {"http://localhost:\t3000", true},
      {"http://example.com", false},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(origem_permitida(c.origem), c.aceite) << c.origem;
  }
}

TEST(Origem, RegraDoHost) {
  struct Caso {
    std::string host;
    bool aceite;
  };
  const Caso casos[] = {
      {"127.0.0.1:4317", true},
      {"localhost:4317", true},
      {"127.0.0.1:4318", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"LOCALHOST:4317", false},
      {"evil.com:4317", false},
      {"127.0.0.1:4317 ", false},
      {"[::1]:4317", false},
      {"localhost.:4317", false},
      {"", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(host_permitido(c.host, 4317), c.aceite) << c.host;
}

class CamadaOrigem : public ::testing::Test {
 public:
  ServidorTeste s;
  // Counts what is waiting in the store, read without HTTP so that the layer under test plays no
  // part in the count.
  std::uint64_t operacoes() { return listar_pendentes(s.armazenamento(), 1000).value().size(); }
};

TEST_F(CamadaOrigem, HostEstranhoOuAusenteDa403VazioENaoFazNada) {
  const std::string corpo = R"({"tipo":"v","rota":"/x"})";
  // Each host is wrong in one way: a foreign name with the right port, the right address with
  // another port, and the right name with no port. The body is a valid operation, so only the Host
  // can be the reason for the refusal.
  for (const std::string& host : {std::string("evil.example:") + std::to_string(s.porta()),
                                  std::string("127.0.0.1:1"), std::string("localhost")}) {
    auto r = s.pedir("POST", "/api/enfileirar", corpo,
                     {{"Host", host}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.estado, 403u) << host;
    EXPECT_EQ(r.corpo, "") << host;
    EXPECT_FALSE(r.cabecalho("access-control-allow-origin")) << host;
  }
  // No Host at all (HTTP/1.0 style).
  Ligacao l(s.porta());
  // HTTP/1.1 requires a Host header and 1.0 does not, so this is a well-formed request that
  // reaches the rule with nothing to compare.
  l.enviar("GET /saude HTTP/1.0\r\n\r\n");
  EXPECT_EQ(l.ler().estado, 403u);
  EXPECT_EQ(operacoes(), 0u);

  EXPECT_EQ(
      s.pedir("GET", "/saude", "", {{"Host", "localhost:" + std::to_string(s.porta())}}).estado,
      200u);
}

TEST_F(CamadaOrigem, PreflightEmQualquerCaminhoComQualquerOrigem) {
  struct Caso {
    std::string caminho;
    std::string origem;
    bool ecoada;
  };
  // "/nao/existe" gets the same 200 as a real route, so the layer answers a preflight itself,
  // before any route is chosen. An empty origin in this table means that no Origin header is sent.
  const Caso casos[] = {
      {"/api/enfileirar", "http://localhost:3000", true},
      {"/nao/existe", "http://localhost:3000", true},
      {"/api/enfileirar", "https://evil.example", false},
      {"/api/imprimir", "pratovia://localhost", true},
      {"/saude", "", false},
  };
  for (const Caso& c : casos) {
    Cabecalhos h = {{"Access-Control-Request-Method", "POST"}};
    if (!c.origem.empty()) h.emplace_back("Origin", c.origem);
    auto r = s.pedir("OPTIONS", c.caminho, "", h);
    EXPECT_EQ(r.estado, 200u) << c.caminho;
    EXPECT_EQ(r.corpo, "");
    EXPECT_EQ(r.cabecalho("content-length"), "0");
    EXPECT_EQ(r.cabecalho("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(r.cabecalho("access-control-allow-headers"), "*");
    EXPECT_EQ(r.cabecalho("access-control-max-age"), "3600");
    EXPECT_EQ(r.cabecalho("vary"), VARY);
    // A refused origin still gets 200 and the other headers. What stops the browser is the missing
    // allow-origin header, which appears only with an accepted origin, repeated exactly.
    EXPECT_EQ(r.cabecalho("access-control-allow-origin"),
              c.ecoada ? std::optional(c.origem) : std::nullopt)
        << c.origem;
    EXPECT_FALSE(r.cabecalho("access-control-allow-credentials"));
    EXPECT_FALSE(r.cabecalho("allow"));
  }
  EXPECT_EQ(operacoes(), 0u);
}

TEST_F(CamadaOrigem, PostDeOrigemRecusadaDa403EMesmoPostSemOrigemEProcessado) {
  const std::string corpo = R"({"tipo":"v","rota":"/x"})";
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames, so it
  // must be refused like a foreign site.
  for (const char* origem : {"https://evil.example", "null", "http://localhost.evil"}) {
    auto r = s.pedir("POST", "/api/enfileirar", corpo,
                     {{"Content-Type", "application/json"}, {"Origin", origem}});
    EXPECT_EQ(r.estado, 403u) << origem;
    EXPECT_EQ(r.corpo, "");
    EXPECT_EQ(r.cabecalho("vary"), VARY);
    EXPECT_FALSE(r.cabecalho("access-control-allow-origin"));
  }
  // Refused before the body limit too: a refused origin never learns of a 413.
  auto grande = s.pedir("POST", "/api/enfileirar", std::string(3 * 1024 * 1024, ' '),
                        {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(grande.estado, 403u);
  EXPECT_EQ(operacoes(), 0u);

  auto aceite =
      s.pedir("POST", "/api/enfileirar", corpo,
              {{"Content-Type", "application/json"}, {"Origin", "http://localhost:3000"}});
  EXPECT_EQ(aceite.estado, 201u);
  EXPECT_EQ(aceite.cabecalho("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(aceite.cabecalho("vary"), VARY);
  // A client that is not a web page usually sends no Origin. It is served, and there is nothing to
  // echo.
  auto sem_origem = s.json("POST", "/api/enfileirar", corpo);
  EXPECT_EQ(sem_origem.estado, 201u);
  EXPECT_FALSE(sem_origem.cabecalho("access-control-allow-origin"));
  // Only the accepted origin and the request without one were stored. The four refused requests
  // added nothing.
  EXPECT_EQ(operacoes(), 2u);
}

TEST_F(CamadaOrigem, VaryE404E405ERejeicoesLevamOsCabecalhos) {
  // An error needs these headers as much as a success does: without them the browser would hide
  // the status and body from the page's script.
  const Cabecalhos origem = {{"Origin", "http://127.0.0.1:5173"}};
  auto nao_encontrado = s.pedir("GET", "/api/nada", "", origem);
  EXPECT_EQ(nao_encontrado.estado, 404u);
  EXPECT_EQ(nao_encontrado.cabecalho("vary"), VARY);
  EXPECT_EQ(nao_encontrado.cabecalho("access-control-allow-origin"), "http://127.0.0.1:5173");
  auto metodo = s.pedir("PUT", "/saude", "", origem);
  EXPECT_EQ(metodo.estado, 405u);
  EXPECT_EQ(metodo.cabecalho("vary"), VARY);
  EXPECT_EQ(metodo.cabecalho("access-control-allow-origin"), "http://127.0.0.1:5173");
  // No Content-Type is sent, so the answer is 415 before the empty object is checked for its
  // missing fields.
  auto rejeitado = s.pedir("POST", "/api/enfileirar", "{}", origem);
  EXPECT_EQ(rejeitado.estado, 415u);
  EXPECT_EQ(rejeitado.cabecalho("vary"), VARY);
  EXPECT_EQ(rejeitado.cabecalho("access-control-allow-origin"), "http://127.0.0.1:5173");
}

}  // namespace
}  // namespace pratovia::testing
