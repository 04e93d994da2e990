// Image proxy, sign-in return, browser opening and console page through the real local
// server and a real HTTP client on 127.0.0.1.

#include "core/servidor/consola.hpp"
#include "tests/core/exterior/rotas_fixture.hpp"

namespace pratovia {
namespace {

using testing::ChamadaAbridor;
using testing::RotasExterior;

TEST_F(RotasExterior, ImageRouteRefusesLoopbackAndServesStoredCopiesInertly) {
  auto r = s.pedir("GET", "/api/imagem?url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(s.porta()) +
                              "%2Fapi%2Festado");
  EXPECT_EQ(r.estado, 400u);
  EXPECT_EQ(r.corpo, R"({"message":"Endereço de imagem inválido."})");
  r = s.pedir("GET", "/api/imagem?url=http://localhost:1/x&v=2");
  EXPECT_EQ(r.estado, 400u);
  r = s.pedir("GET", "/api/imagem");
  EXPECT_EQ(r.estado, 400u);
  EXPECT_TRUE(r.corpo.starts_with("Failed to deserialize query string")) << r.corpo;

  // An address the client cannot parse never reaches the network: the stored copy answers,
  // and "+" in the query is the space of the stored key.
  r = s.json("PUT", "/api/cache/img%7Chttp%3A%2F%2Fex%20ample.ao%2Ff.svg",
             R"({"b64":"PHN2Zy8+","tipo":"image/svg+xml"})");
  ASSERT_EQ(r.estado, 200u) << r.corpo;
  r = s.pedir("GET", "/api/imagem?url=+http://ex+ample.ao/f.svg+");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo, "<svg/>");
  EXPECT_EQ(r.cabecalho("content-type"), "image/svg+xml");
  EXPECT_EQ(r.cabecalho("cache-control"), "max-age=86400");
  EXPECT_EQ(r.cabecalho("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.cabecalho("content-security-policy"), "sandbox");

  r = s.json("PUT", "/api/cache/img%7Chttp%3A%2F%2Fex%20ample.ao%2Fg.png",
             R"({"b64":"AAE=","tipo":"image/png\nx: y"})");
  ASSERT_EQ(r.estado, 200u);
  r = s.pedir("GET", "/api/imagem?url=http://ex%20ample.ao/g.png");
  EXPECT_EQ(r.estado, 500u);
  EXPECT_EQ(r.cabecalho("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.corpo, "failed to parse header value");

  r = s.pedir("GET", "/api/imagem?url=http://ex%20ample.ao/nada.png");
  EXPECT_EQ(r.estado, 404u);
  EXPECT_EQ(r.corpo, R"({"message":"Imagem indisponível offline."})");
}

TEST_F(RotasExterior, SignInReturnHandsThePathOverAsReceived) {
  std::mutex m;
  std::vector<std::string> recebidos;
  instalar_retorno_login(s.estado(), [&](std::string c) {
    std::lock_guard b(m);
    recebidos.push_back(std::move(c));
  });
  auto r = s.pedir("GET", "/auth/google/regresso?caminho=%2Flogin%3Ferror%3Daccess_denied%26x%3D1");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.cabecalho("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.corpo.find("<title>Pratovia · Não foi possível entrar</title>"), std::string::npos);
  r = s.pedir("GET", "/auth/google/regresso?caminho=/painel?aba=1&outro=2");
  EXPECT_NE(r.corpo.find("<h1>Sessão iniciada</h1>"), std::string::npos);
  EXPECT_NE(r.corpo.find("o Pratovia continua na app."), std::string::npos);
  // A "+" of the query is a space, and a failed sign-in's reason holds spaces.
  r = s.pedir("GET", "/auth/google/regresso?caminho=/a+b");
  EXPECT_NE(r.corpo.find("<h1>Sessão iniciada</h1>"), std::string::npos);
  r = s.pedir("GET", "/auth/google/regresso?caminho=/login%3Ferror%3DConta%20desativada");
  EXPECT_NE(r.corpo.find("<h1>Não foi possível entrar</h1>"), std::string::npos);
  r = s.pedir("GET", "/auth/google/regresso");
  EXPECT_NE(r.corpo.find("<h1>Pedido inválido</h1>"), std::string::npos);
  r = s.pedir("GET", "/auth/google/regresso?caminho=/a&caminho=/b");
  EXPECT_EQ(r.estado, 400u);
  std::lock_guard b(m);
  EXPECT_EQ(recebidos, (std::vector<std::string>{"/login?error=access_denied&x=1", "/painel?aba=1",
                                                 "/a b", "/login?error=Conta desativada"}));
}

TEST_F(RotasExterior, BrowserOpeningThroughTheRoute) {
  auto r = s.json("POST", "/api/abrir-navegador", R"({"url":" https://pratovia.ao/a b\n","x":1})");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo, R"({"aberto":true})");
  r = s.json("POST", "/api/abrir-navegador", R"(["https://pratovia.ao/c"])");
  EXPECT_EQ(r.estado, 200u);
  r = s.json("POST", "/api/abrir-navegador", R"({"url":"http://pratovia.ao"})");
  EXPECT_EQ(r.estado, 400u);
  EXPECT_EQ(r.corpo, R"({"message":"Só se abrem endereços https."})");
  r = s.json("POST", "/api/abrir-navegador", R"({"url":"https://x.ao/\u0000"})");
  EXPECT_EQ(r.estado, 400u);
  r = s.pedir("POST", "/api/abrir-navegador", R"({"url":"https://x.ao"})",
              {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.estado, 415u);
  r = s.json("POST", "/api/abrir-navegador", R"({})");
  EXPECT_EQ(r.estado, 422u);
  gravador->falhar_abrir("program not found");
  r = s.json("POST", "/api/abrir-navegador", R"({"url":"https://x.ao"})");
  EXPECT_EQ(r.estado, 500u);
  EXPECT_EQ(r.corpo, R"({"message":"program not found"})");
  EXPECT_EQ(gravador->chamadas(),
            (std::vector<ChamadaAbridor>{{ChamadaAbridor::Tipo::abrir, "https://pratovia.ao/a b"},
                                         {ChamadaAbridor::Tipo::abrir, "https://pratovia.ao/c"},
                                         {ChamadaAbridor::Tipo::abrir, "https://x.ao"}}));
}

TEST_F(RotasExterior, ConsolePageAndItsHead) {
  auto r = s.pedir("GET", "/");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.cabecalho("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.corpo, PAGINA_CONSOLA);
  auto h = s.pedir("HEAD", "/");
  EXPECT_EQ(h.estado, 200u);
  EXPECT_EQ(h.cabecalho("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(h.corpo, "");
}

}  // namespace
}  // namespace pratovia
