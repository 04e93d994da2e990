#include "core/sincronizacao/ids_locais.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pratovia {
namespace {

const std::string H32 = "0123456789abcdef0123456789ABCDEF";
const std::string A = "local_" + std::string(32, 'a');
const std::string B = "local_" + std::string(32, 'b');

struct CasoExtrair {
  const char* nome;
  std::string texto;
  std::vector<std::string> ids;
};

TEST(IdsLocais, ExtrairReconheceSoIdsCompletos) {
  const std::vector<CasoExtrair> casos = {
      {"31 digitos e g", "local_" + H32.substr(0, 31) + "g", {}},
      {"32 digitos e sublinhado", "local_" + H32 + "_x", {"local_" + H32}},
      {"33 digitos", "local_" + H32 + "0", {}},
      {"fim do texto", "local_" + H32, {"local_" + H32}},
      {"tres vezes", A + "," + A + "/" + A, {A}},
      {"maiusculas e minusculas",
       "local_" + std::string(32, 'A') + " " + A,
       {"local_" + std::string(32, 'A'), A}},
      {"entre barras", "/clientes/" + A + "/moradas", {A}},
      {"letra antes conta", "x" + A, {A}},
      {"prefixo repetido", "local_" + A, {A}},
      {"prefixo em maiusculas", "LOCAL_" + std::string(32, 'a'), {}},
      {"nao ascii depois", A + "é", {A}},
      {"letra depois", A + "z " + B, {B}},
      // B runs straight into A, so A is the first id and B is found after it.
      {"colados", B + A + "\"" + B, {A, B}},
      {"aspas", "{\"a\":\"" + A + "\",\"b\":\"" + B + "\"}", {A, B}},
  };
  for (const auto& c : casos) EXPECT_EQ(extrair_ids_locais(c.texto), c.ids) << c.nome;
}

TEST(IdsLocais, ReferenciasDaRotaDepoisDoPayloadSemOProprio) {
  const std::vector<std::string> rota = {A, B};
  const std::vector<std::string> payload = {B, A, "local_" + H32};
  const auto todas = [&](std::optional<std::string> proprio) {
    std::vector<std::string> v;
    std::size_t p = 0;
    while (auto id = proximo_id_referenciado(rota, payload, proprio, p)) v.emplace_back(*id);
    return v;
  };
  EXPECT_EQ(todas(std::nullopt), (std::vector<std::string>{A, B, B, A, "local_" + H32}));
  EXPECT_EQ(todas(A), (std::vector<std::string>{B, B, "local_" + H32}));
}

struct CasoSubstituir {
  const char* nome;
  std::string rota;
  nlohmann::json payload;
  std::string rota_depois;
  nlohmann::json payload_depois;
};

TEST(IdsLocais, SubstituirTodasAsOcorrenciasDeUmIdReferido) {
  const MapaIdsLocais mapa = {{A, "c1"}};
  const std::vector<CasoSubstituir> casos = {
      {"entre barras e no payload, tambem dentro de uma palavra",
       "/clientes/" + A + "/moradas",
       {{"cliente", A}, {"texto", "ref " + A + "x"}, {"outro", B}},
       "/clientes/c1/moradas",
       {{"cliente", "c1"}, {"texto", "ref c1x"}, {"outro", B}}},
      // Only inside a longer word it is no reference, so nothing is rewritten.
      {"so dentro de uma palavra",
       "/x",
       {{"texto", "ref " + A + "x"}},
       "/x",
       {{"texto", "ref " + A + "x"}}},
      // Referred to from the payload: the route's occurrence is rewritten too.
      {"na rota so dentro de uma palavra", "/x/" + A + "z", {{"a", A}}, "/x/c1z", {{"a", "c1"}}},
      {"referido na rota, dentro de uma palavra no payload",
       "/x/" + A,
       {{"t", A + "q"}},
       "/x/c1",
       {{"t", "c1q"}}},
      // A key is rewritten like any other string of the compact text.
      {"chave e lista",
       "/x",
       {{A, 1}, {"lista", {A, "a" + A}}},
       "/x",
       {{"c1", 1}, {"lista", {"c1", "ac1"}}}},
      {"id desconhecido", "/a/" + B, {{"b", B + "x"}}, "/a/" + B, {{"b", B + "x"}}},
  };
  for (const auto& c : casos) {
    const auto r = substituir_ids_locais(c.rota, c.payload, mapa);
    EXPECT_EQ(r.rota, c.rota_depois) << c.nome;
    EXPECT_EQ(r.payload, c.payload_depois) << c.nome;
  }
  // A rewritten key takes its place among its object's members: the body stays in key order.
  EXPECT_EQ(substituir_ids_locais("/x", {{A, 1}, {"lista", 2}}, mapa).payload.texto,
            R"({"c1":1,"lista":2})");
  // An empty map gives both back unchanged.
  const nlohmann::json p = {{"x", A}};
  const auto r = substituir_ids_locais("/a/" + A, p, {});
  EXPECT_EQ(r.rota, "/a/" + A);
  EXPECT_EQ(r.payload, p);
}

TEST(IdsLocais, IdCloudComAspasEBarraFicaTextoDoPayload) {
  const std::string id = "c\"1\\2\n";
  const MapaIdsLocais mapa = {{A, id}};
  // Also the occurrence that runs on into a letter is written as string content.
  auto r = substituir_ids_locais("/p/" + A, {{"cliente", A}, {"nota", A + "b"}, {"n", 2}}, mapa);
  EXPECT_EQ(r.rota, "/p/" + id);
  EXPECT_EQ(r.payload, (nlohmann::json{{"cliente", id}, {"nota", id + "b"}, {"n", 2}}));
}

TEST(IdsLocais, IdCloudDaResposta) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos = {
      {R"({"_id":"abc"})", "abc"},
      {R"({"_id":" a b "})", " a b "},
      {R"({"_id":"","data":{"_id":"d1"}})", "d1"},
      {R"({"_id":7,"pedido":{"_id":"p1"}})", "p1"},
      {R"({"documento":{"_id":"doc"},"pedido":{"_id":"p1"}})", "doc"},
      {R"({"data":{"_id":""},"documento":"x","pedido":{"_id":"p"}})", "p"},
      {R"({"documento":"x"})", std::nullopt},
      {R"({"data":[{"_id":"x"}]})", std::nullopt},
      {R"([{"_id":"x"}])", std::nullopt},
      {R"("abc")", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [corpo, id] : casos) EXPECT_EQ(extrair_id_cloud(corpo), id) << corpo;
}

TEST(IdsLocais, MensagemDeErroDaResposta) {
  std::string html = "<html>";
  while (html.size() < 1000) html += "é";  // two bytes each: the cut counts characters
  const std::string corte(primeiros_caracteres(html, 300));
  EXPECT_EQ(corte.size(), 6 + 294 * 2);

  const std::vector<std::pair<std::string, std::string>> casos = {
      {R"({"message":"não existe"})", "não existe"},
      {R"({"message":""})", ""},
      {R"({"message":12})", R"({"message":12})"},
      {R"(["message"])", R"(["message"])"},
      {"texto simples", "texto simples"},
      {html, corte},
      {"", ""},
  };
  for (const auto& [corpo, mensagem] : casos) EXPECT_EQ(mensagem_erro_resposta(corpo), mensagem);
}

TEST(IdsLocais, EsperaPorSegundosInteiros) {
  const auto em = [](const char* texto) { return *instante_de_texto(texto); };
  struct Caso {
    std::uint32_t tentativas;
    const char* atualizado_em;
    const char* agora;
    bool pronta;
  };
  const std::vector<Caso> casos = {
      {0, "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00+00:00", true},
      // 1.2 s later, but 2 whole seconds apart.
      {1, "2026-03-01T10:00:00.900+00:00", "2026-03-01T10:00:02.100+00:00", true},
      {1, "2026-03-01T10:00:00.000+00:00", "2026-03-01T10:00:01.999+00:00", false},
      {3, "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:07+00:00", false},
      {3, "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:08+00:00", true},
      {8, "2026-03-01T10:00:00+00:00", "2026-03-01T10:04:15+00:00", false},
      {8, "2026-03-01T10:00:00+00:00", "2026-03-01T10:04:16+00:00", true},
      {20, "2026-03-01T10:00:00+00:00", "2026-03-01T10:04:15+00:00", false},
      {20, "2026-03-01T10:00:00+00:00", "2026-03-01T10:04:16+00:00", true},
      {4294967295u, "2026-03-01T10:00:00+00:00", "2026-03-01T10:04:16+00:00", true},
      // Another offset is the same instant.
      {1, "2026-03-01T11:00:00+01:00", "2026-03-01T10:00:01+00:00", false},
      // A last attempt after now (the clock went back): ready, however far ahead it lies.
      {3, "2026-03-02T10:00:00+00:00", "2026-03-01T10:00:00+00:00", true},
      {1, "2026-03-01T10:10:00+00:00", "2026-03-01T10:00:00+00:00", true},
      {3, "2026-03-01T10:00:01+00:00", "2026-03-01T10:00:00+00:00", true},
      // Later in the same whole second is no jump back: the back-off still runs.
      {3, "2026-03-01T10:00:00.900+00:00", "2026-03-01T10:00:00.100+00:00", false},
      // Counted back from now, the back-off is unchanged.
      {3, "2026-03-01T09:59:53+00:00", "2026-03-01T10:00:00+00:00", false},
      {3, "2026-03-01T09:59:52+00:00", "2026-03-01T10:00:00+00:00", true},
      // Once the clock has caught up, the back-off runs from the last attempt again.
      {1, "2026-03-01T10:10:00+00:00", "2026-03-01T10:10:01+00:00", false},
      {1, "2026-03-01T10:10:00+00:00", "2026-03-01T10:10:02+00:00", true},
      {5, "ontem", "2026-03-01T10:00:00+00:00", true},
      {5, "", "2026-03-01T10:00:00+00:00", true},
  };
  for (const auto& c : casos) {
    Operacao o;
    o.tentativas = c.tentativas;
    o.atualizado_em = c.atualizado_em;
    EXPECT_EQ(pronta_para_envio(o, em(c.agora)), c.pronta)
        << c.tentativas << " " << c.atualizado_em << " " << c.agora;
  }
}

}  // namespace
}  // namespace pratovia
