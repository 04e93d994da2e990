/*
 * Checks how local ids are found in routes and payloads and replaced by cloud ids, how a cloud id
 * or error message is read from a reply, and when a failed operation may be sent again. Replies
 * are read by a walk over the text without building a tree, so the tests compare it with
 * nlohmann's tree and parser events over one large table of bodies. That table is used whole, cut
 * at each byte, and next to separate deep or large bodies whose peak memory is measured. The
 * oracles must keep the same lookup rules as the code under test, so a change of rule has to be
 * made in both.
 */
#include "core/sincronizacao/ids_locais.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/percurso.hpp"
#include "core/texto.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia {
namespace {

// Exactly 32 hex digits in both cases, so that adding or dropping one character gives the 33 and
// 31 digit samples.
const std::string H32 = "0123456789abcdef0123456789ABCDEF";
const std::string A = "local_" + std::string(32, 'a');
const std::string B = "local_" + std::string(32, 'b');

struct CasoExtrair {
  const char* nome;
  std::string texto;
  std::vector<std::string> ids;
};

// An id is "local_" in lower case and 32 hex digits of either case, not followed by another letter
// or digit; an underscore or a non-ASCII character may follow. What stands before it does not
// matter. Each id comes back once, in order of first appearance, and its case is kept, so the same
// digits in upper and lower case are two ids.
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

// The two lists are walked as one, route first, and an id found in both is given twice. With A as
// the operation's own id, {A, B} and {B, A, H32} give B, B and the H32 id, because A is skipped in
// either list.
TEST(IdsLocais, ReferenciasDaRotaDepoisDoPayloadSemOProprio) {
  const std::vector<std::string> rota = {A, B};
  const std::vector<std::string> payload = {B, A, "local_" + H32};
  const auto todas = [&](std::optional<std::string> proprio) {
    std::vector<std::string> v;
    // The cursor across both lists: the call moves it past the id it returns, and the loop ends
    // when the call returns nothing. It must start at 0 for each new walk.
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

// Replacement takes two steps. An id must first appear whole in the route or the payload; then
// each occurrence in both is replaced, even one that runs on into a letter. So "ref A…x" alone
// stays as it is, but with A whole in the route, a payload text A + "q" becomes "c1q".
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
  // Without a mapping even a whole id stays in both places, so the operation keeps its local id.
  const auto r = substituir_ids_locais("/a/" + A, p, {});
  EXPECT_EQ(r.rota, "/a/" + A);
  EXPECT_EQ(r.payload, p);
}

TEST(IdsLocais, IdCloudComAspasEBarraFicaTextoDoPayload) {
  // The id holds a quote, a backslash and a newline. The route takes it raw, but in the payload's
  // compact text it must be escaped, since its quote would otherwise end the string early and
  // break the JSON.
  const std::string id = "c\"1\\2\n";
  const MapaIdsLocais mapa = {{A, id}};
  // Also the occurrence that runs on into a letter is written as string content.
  auto r = substituir_ids_locais("/p/" + A, {{"cliente", A}, {"nota", A + "b"}, {"n", 2}}, mapa);
  EXPECT_EQ(r.rota, "/p/" + id);
  EXPECT_EQ(r.payload, (nlohmann::json{{"cliente", id}, {"nota", id + "b"}, {"n", 2}}));
}

TEST(IdsLocais, IdCloudDaResposta) {
  // The order is the root's `_id`, then the one inside `data`, `documento` and `pedido`. Only a
  // non-empty string counts; anything else passes the search on, so
  // {"_id":7,"pedido":{"_id":"p1"}} gives p1. An `_id` in a list, in another member or deeper down
  // is not looked at.
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos = {
      {R"({"_id":"abc"})", "abc"},
      {R"({"_id":" a b "})", " a b "},
      {R"({"_id":"","data":{"_id":"d1"}})", "d1"},
      {R"({"_id":7,"pedido":{"_id":"p1"}})", "p1"},
      {R"({"documento":{"_id":"doc"},"pedido":{"_id":"p1"}})", "doc"},
      {R"({"data":{"_id":""},"documento":"x","pedido":{"_id":"p"}})", "p"},
      {R"({"documento":"x"})", std::nullopt},
      {R"({"data":[{"_id":"x"}]})", std::nullopt},
      // a parent object closed, then another object at the first level
      {R"({"data":{"a":1},"outro":{"_id":"y"}})", std::nullopt},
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
  // "<html>" is 6 characters in 6 bytes, so 294 two-byte characters remain of the 300: 6 + 588 =
  // 594 bytes. A cut by bytes could split an "é".
  EXPECT_EQ(corte.size(), 6 + 294 * 2);

  // An empty `message` is still a message and gives "", not the body. A `message` that is no
  // string, or a body that is no object, gives the start of the body instead.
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

// How the replies were read before: a whole tree of the body.
std::optional<std::string> id_cloud_pela_arvore(std::string_view corpo) {
  // With exceptions off, a broken text gives a discarded value instead of throwing. In the tree a
  // repeated key keeps its last value, which is the rule the walk has to match.
  const auto valor = nlohmann::json::parse(corpo, nullptr, false);
  if (valor.is_discarded() || !valor.is_object()) return std::nullopt;
  const auto id_de = [](const nlohmann::json& objeto) -> std::optional<std::string> {
    auto it = objeto.find("_id");
    // The type is tested before `get_ref`, which throws if the value is not a string.
    if (it == objeto.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::nullopt;
    return it->get<std::string>();
  };
  if (auto id = id_de(valor)) return id;
  for (const char* pai : {"data", "documento", "pedido"}) {
    auto it = valor.find(pai);
    // A parent that is missing or not an object does not end the search: with "data":5 the `_id`
    // in `pedido` is still found.
    if (it == valor.end() || !it->is_object()) continue;
    if (auto id = id_de(*it)) return id;
  }
  return std::nullopt;
}

std::string mensagem_pela_arvore(std::string_view corpo) {
  const auto valor = nlohmann::json::parse(corpo, nullptr, false);
  if (!valor.is_discarded() && valor.is_object()) {
    auto it = valor.find("message");
    if (it != valor.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(primeiros_caracteres(corpo, LIMITE_MENSAGEM_RESPOSTA));
}

// Reply shapes on which the reading of `_id` and `message` could go wrong.
std::vector<std::string> corpos_de_resposta() {
  const std::string longo(5000, 'x');  // past what the parser reads itself
  // A raw string, so the escapes reach the reader as JSON text and must be decoded there: é, a
  // quote, a backslash and an emoji written as a surrogate pair. Plain text stands on both sides,
  // which puts the escapes in the middle of a long string.
  const std::string longo_escapes = std::string(4000, 'y') + R"(\u00e9\"\\\ud83d\ude00)" + longo;
  // The samples carry no expected result, as the tests take it from nlohmann; a new shape, valid
  // or not, can simply be added. Samples with a NUL byte need an explicit length: the one ending
  // in "resto" has 11 + 1 + 5 = 17 bytes, and without the length it would end at the NUL.
  std::vector<std::string> corpos = {
      // duplicates: the last one counts, whatever it holds
      R"({"_id":"a","_id":"b"})",
      R"({"_id":"a","_id":5,"data":{"_id":"d"}})",
      R"({"_id":"a","_id":""})",
      R"({"_id":5,"_id":"b"})",
      R"({"data":{"_id":"x"},"data":{}})",
      R"({"data":{"_id":"x"},"data":5,"pedido":{"_id":"p"}})",
      R"({"data":{"_id":"x"},"data":{"_id":"z"}})",
      R"({"data":{"_id":"x","_id":"y"}})",
      R"({"data":{"_id":"x","_id":{"_id":"y"}}})",
      R"({"data":{"_id":"x"},"data":{"outro":1},"documento":{"_id":"doc"}})",
      R"({"message":"a","message":1})",
      R"({"message":1,"message":"b"})",
      R"({"message":"a","message":"b"})",
      // escapes in keys and values
      R"({"\u005fid":"x"})",
      R"({"_\u0069d":"caf\u00e9"})",
      R"({"_id":"\ud83d\ude00"})",
      R"({"_id":"\ud83d"})",
      R"({"_id":"\ude00\ud83d"})",
      R"({"_id":"a\"b\\c\/d\n\t\b\f\r"})",
      R"({"_id":"\x"})",
      R"({"d\u0061ta":{"_id":"d"}})",
      R"({"message":"\u00e9\u0000fim"})",
      "{\"_id\":\"a\tb\"}",
      // places that do not count
      R"({"outro":{"_id":"x"}})",
      R"({"data":{"a":1},"outro":{"_id":"y"}})",
      R"({"data":{"_id":"x"},"outro":{"_id":"y"}})",
      R"({"data":{"data":{"_id":"x"}}})",
      R"({"data":{"sub":{"_id":"s"}},"pedido":{"a":{"_id":"q"},"_id":"p"}})",
      R"({"x":[{"_id":"a"}],"data":[{"_id":"b"}]})",
      R"({"_ID":"x","Data":{"_id":"y"},"_id ":"z"})",
      R"({"_id":null,"data":null,"documento":true,"pedido":[]})",
      R"({"_id":{"_id":"x"},"data":{"_id":["y"]}})",
      R"({"_id":["x"]})",
      R"({"data":{"message":"m"}})",
      R"({"message":{"message":"m"}})",
      R"({"message":null})",
      R"({})",
      R"({"a":{},"b":[],"c":[{}, [ ]],"_id":"x","data":{ },"pedido":{"_id":"p"}})",
      // not an object
      R"([])",
      R"([{"_id":"x","message":"m"}])",
      R"("_id")",
      "12",
      "null",
      "true",
      "",
      " ",
      "<html><body>erro</body></html>",
      // white space and what may follow the value
      " \n\t{ \"_id\" : \"x\" , \"message\" : \"m\" } \r\n",
      "\f{\"_id\":\"x\"}",
      "{\"_id\":\"x\"}\v",
      "{\"_id\":\"x\"}\xC2\xA0",
      R"({"_id":"x"}x)",
      R"({"_id":"x"}{})",
      R"({"_id":"x"},)",
      R"({"_id":"x"} "mais")",
      R"({"_id":"x"} ")" + longo + "\"",
      std::string("{\"_id\":\"x\"}\0resto", 17),
      std::string("{\"_id\":\"x\"} \0", 13),
      std::string("{\"_id\":\"x\",\0}", 13),
      std::string("\0{\"_id\":\"x\"}", 12),
      "\xEF\xBB\xBF{\"_id\":\"x\"}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"_id\":\"x\"}",
      "\xEF\xBB{\"_id\":\"x\"}",
      R"({"_id":"x"/*nota*/})",
      R"({"_id":"x",})",
      R"({"_id":"x")",
      R"({"_id":"x)",
      R"({"_id" "x"})",
      R"({'_id':'x'})",
      R"({_id:"x"})",
      // invalid UTF-8, raw and as the pass hands it on
      "{\"_id\":\"\xFF\"}",
      "{\"_id\":\"x\",\"k\":\"\xC3\"}",
      "{\"_id\":\"\xED\xA0\x80\"}",
      "{\"_id\":\"\xC0\xAF\"}",
      tornar_utf8_valido("{\"_id\":\"\xFF\",\"message\":\"\xC3(\"}"),
      // numbers
      R"({"_id":"x","n":1e400})",
      R"({"_id":"x","n":-1e400})",
      R"({"_id":"x","n":123456789012345678901234567890})",
      R"({"_id":"x","n":1e-400})",
      R"({"_id":-0,"data":{"_id":"d"}})",
      R"({"_id":1.5e308,"pedido":{"_id":"p"}})",
      R"({"_id":"x","n":01})",
      R"({"_id":"x","n":1.})",
      R"({"_id":"x","n":-})",
      R"({"_id":"x","n":+1})",
      R"({"_id":"x","n":.5})",
      R"({"_id":"x","n":1e5,"m":-2.5E-3,"o":18446744073709551615,"p":-9223372036854775808})",
      R"({"_id":"x","n":18446744073709551616})",
      R"({"_id":"x","n":nul})",
      R"({"_id":"x","n":True})",
      // long strings, which the parser passes over
      R"({"_id":")" + longo + "\"}",
      R"({"_id":")" + longo_escapes + "\"}",
      R"({"message":")" + longo_escapes + "\"}",
      R"({"_id":"",")" + longo + R"(":1,"data":{")" + longo_escapes + R"(":2,"_id":"d"}})",
      R"({"_id":")" + longo + "\t\"}",
      R"({"_id":")" + longo + "\\q\"}",
      R"({"_id":")" + longo + "\\ud83d\"}",
      R"({"_id":")" + longo + "\xFF\"}",
      R"({"_id":")" + longo,
      R"({"_id":")" + longo + R"(","_id":"curto"})",
      R"({"_id":"curto","_id":")" + longo + "\"}",
      // deeper values around the places
      R"({"a":{"b":{"c":[1,[2,{"_id":"fundo"}]]}},"_id":"topo"})",
      R"({"data":{"a":[{"_id":"f"}],"_id":"d"},"_id":""})",
  };
  // Numbers at the edges of what the parser takes: 64-bit integers, and doubles that overflow.
  const std::string_view numeros[] = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.0e-0",
                                      "1E5",
                                      "1e+5",
                                      "9223372036854775807",
                                      "-9223372036854775808",
                                      "-9223372036854775809",
                                      "18446744073709551615",
                                      "18446744073709551616",
                                      "123456789012345678",
                                      "-123456789012345678",
                                      "1234567890123456789",
                                      "1.7976931348623157e308",
                                      "1.7976931348623158e308",
                                      "1.7976931348623159e308",
                                      "-1.797693134862316e308",
                                      "1e308",
                                      "1e309",
                                      "10e307",
                                      "100e306",
                                      "0.1e309",
                                      "0.01e310",
                                      "0.99999999999999999999e309",
                                      "0.000000000000000000001e329",
                                      "9.9e307",
                                      "1e99999999999999999999",
                                      "1e-99999999999999999999",
                                      "0e99999999999999999999",
                                      "0.0e400",
                                      "4.9e-324",
                                      "2e-324",
                                      "1e-400",
                                      "-1e-400",
                                      "00",
                                      "-",
                                      "-a",
                                      "1.",
                                      "1.e5",
                                      "1e",
                                      "1e+",
                                      "1e-",
                                      ".1",
                                      "+1",
                                      "1x",
                                      "1.5.2",
                                      "0x10",
                                      "1_000",
                                      "Infinity",
                                      "NaN",
                                      "-0e",
                                      "1.0E-5",
                                      "2.2250738585072014e-308"};
  // The number comes after an `_id` or `message` that was already read, so a refused number must
  // also take back what was found before it. The first form ends the number with a brace, the
  // second with a bracket.
  for (const auto numero : numeros) {
    corpos.push_back(fmt::format(R"({{"_id":"x","n":{}}})", numero));
    corpos.push_back(fmt::format(R"({{"message":"m","a":[{}]}})", numero));
  }
  // Integers written out in full, around 10^308.
  corpos.push_back(R"({"_id":"x","n":1)" + std::string(308, '0') + "}");
  // A one with 309 zeros is 1e309, too large for a double, while the one above with 308 zeros
  // still fits.
  corpos.push_back(R"({"_id":"x","n":1)" + std::string(309, '0') + "}");
  // 17 digits and 292 zeros make 1.7976931348623158e308, which still rounds down to the largest
  // double. The next sample, ending in 9 instead of 8, lies past the rounding limit and overflows.
  corpos.push_back(R"({"_id":"x","n":17976931348623158)" + std::string(292, '0') + "}");
  corpos.push_back(R"({"_id":"x","n":17976931348623159)" + std::string(292, '0') + "}");
  // The first non-zero digit is the 401st decimal, so the value is -10^(708 - 401) = -10^307 and
  // fits. Judging by the exponent alone would wrongly call it an overflow.
  corpos.push_back(R"({"_id":"x","n":-0.)" + std::string(400, '0') + "1e708}");
  // String contents: escapes, and bytes of well-formed and broken UTF-8.
  const std::string_view conteudos[] = {R"(\u00)",
                                        R"(\uZZZZ)",
                                        R"(\U0041)",
                                        R"(\ud800\u0041)",
                                        R"(\ud800\n)",
                                        R"(\udbff\udfff)",
                                        R"(\u0000)",
                                        R"(\/)",
                                        R"(\')",
                                        R"(\a)",
                                        "\\",
                                        "\x7F",
                                        "\x80",
                                        "\xC1\xBF",
                                        "\xC2\x80",
                                        "\xDF\xBF",
                                        "\xE0\x80\x80",
                                        "\xE0\xA0\x80",
                                        "\xED\x9F\xBF",
                                        "\xED\xA0\x80",
                                        "\xEF\xBF\xBF",
                                        "\xF0\x8F\xBF\xBF",
                                        "\xF0\x90\x80\x80",
                                        "\xF4\x8F\xBF\xBF",
                                        "\xF4\x90\x80\x80",
                                        "\xF5\x80\x80\x80",
                                        "\xE2\x82",
                                        "\xE2\x82\xAC",
                                        "\xC3",
                                        "\x1F",
                                        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                        "\xEF\xB7\x90",
                                        "\xEF\xBF\xBE",
                                        "\xC0\x80"};
  for (const auto conteudo : conteudos) {
    // The same bytes are tried as a short value, as a key after a good `_id`, and at the end of a
    // long string, because short and long strings may be read in different ways.
    corpos.push_back(R"({"_id":")" + std::string(conteudo) + "\"}");
    corpos.push_back(R"({"_id":"x",")" + std::string(conteudo) + R"(":1})");
    corpos.push_back(R"({"message":")" + longo + std::string(conteudo) + "\"}");
  }
  for (const std::string_view literal :
       {"true", "false", "null", "tru", "nul", "fals", "nulll", "TRUE", "truefalse", "true1"}) {
    corpos.push_back(fmt::format(R"({{"_id":"x","v":{}}})", literal));
  }

  // The same shapes behind a mark, after more text, and inside another value.
  const std::size_t n = corpos.size();
  // `n` was taken before the loop; a bound of `corpos.size()` would never be reached, as each
  // round adds six entries. The table ends up with 7n bodies.
  for (std::size_t i = 0; i < n; ++i) {
    // A copy, not a reference: `push_back` may move the vector's elements, and a reference to one
    // of them would then dangle.
    const std::string c = corpos[i];
    corpos.push_back("\xEF\xBB\xBF" + c);
    corpos.push_back(c + " \n");
    corpos.push_back(c + "]");
    corpos.push_back(R"({"data":)" + c + "}");
    // The empty `_id` at the root must not count, so the search has to go on into `pedido`.
    corpos.push_back(R"({"pedido":)" + c + R"(,"_id":""})");
    corpos.push_back("[" + c + "]");
  }
  return corpos;
}

TEST(IdsLocais, RespostaLidaSemArvoreDaOMesmoQueAArvore) {
  for (const auto& corpo : corpos_de_resposta()) {
    // Only shortens the failure message; the comparison uses the whole body.
    const std::string nome = corpo.size() < 200 ? corpo : corpo.substr(0, 200) + "...";
    EXPECT_EQ(extrair_id_cloud(corpo), id_cloud_pela_arvore(corpo)) << nome;
    EXPECT_EQ(mensagem_erro_resposta(corpo), mensagem_pela_arvore(corpo)) << nome;
  }
}

// The walk's events written out, and nlohmann's for the same text in the same form.
class EventosDoPercurso final : public json::Percurso {
 public:
  bool abrir(bool objeto) override { return anotar(objeto ? "{" : "["); }
  // `fechar` does not tell whether an object or a list ended, so both are noted as "}". The
  // parser's class below does the same for `end_array`, or the two lists could never match.
  bool fechar() override { return anotar("}"); }
  bool chave(const json::TextoNoDocumento& c) override { return anotar("k:" + json::valor_de(c)); }
  bool texto(const json::TextoNoDocumento& v) override { return anotar("s:" + json::valor_de(v)); }
  // Numbers, booleans and null arrive without their value, so the parser's separate events for
  // them are all reduced to the same "v".
  bool escalar() override { return anotar("v"); }
  std::vector<std::string> eventos;

 private:
  bool anotar(std::string e) {
    eventos.push_back(std::move(e));
    return true;
  }
};

class EventosDoParser final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // These handlers must return true, since false makes nlohmann stop the parse. `binary` may
  // return false because JSON text never produces that event.
  bool null() override { return anotar("v"); }
  bool boolean(bool) override { return anotar("v"); }
  bool number_integer(number_integer_t) override { return anotar("v"); }
  bool number_unsigned(number_unsigned_t) override { return anotar("v"); }
  bool number_float(number_float_t, const string_t&) override { return anotar("v"); }
  bool string(string_t& v) override { return anotar("s:" + v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return anotar("{"); }
  bool start_array(std::size_t) override { return anotar("["); }
  bool key(string_t& k) override { return anotar("k:" + k); }
  bool end_object() override { return anotar("}"); }
  bool end_array() override { return anotar("}"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  std::vector<std::string> eventos;

 private:
  bool anotar(std::string e) {
    eventos.push_back(std::move(e));
    return true;
  }
};

// The walk takes a text when the parser does, and hands on what the parser's events carry.
TEST(IdsLocais, PercursoAceitaEEntregaOQueOParserLe) {
  for (const auto& corpo : corpos_de_resposta()) {
    const std::string nome = corpo.size() < 200 ? corpo : corpo.substr(0, 200) + "...";
    EventosDoPercurso percurso;
    const auto fim = json::percorrer_json(corpo, percurso);
    // The handler never asks the walk to stop, so the only outcomes left for a whole text are
    // accepted or refused.
    EXPECT_NE(fim, json::FimDoPercurso::parado) << nome;
    EXPECT_EQ(fim == json::FimDoPercurso::aceite, nlohmann::json::accept(corpo)) << nome;
    // For a refused text the events before the error are not compared; walk and parser may notice
    // the error at different points.
    if (fim != json::FimDoPercurso::aceite) continue;
    EventosDoParser parser;
    ASSERT_TRUE(nlohmann::json::sax_parse(corpo, &parser)) << nome;
    EXPECT_EQ(percurso.eventos, parser.eventos) << nome;
  }
}

// ---- a reply cut at the client's bound ----

TEST(IdsLocais, RespostaCortadaDaOQueAcabouAntesDoCorte) {
  struct Caso {
    std::string corpo;  // the part kept
    std::optional<std::string> id;
    std::string mensagem;  // "" here: the body's first 300 characters
  };
  // The last key of a name counts even if its value was cut off. In {"_id":"a","_id":"b the second
  // value is unknown, so the result is nothing rather than "a". In the same way a second `pedido`
  // discards the id found in the first. A syntax error before the cut makes the whole text count
  // for nothing.
  const std::vector<Caso> casos = {
      {R"({"_id":"c-grande","dados":"xxxx)", "c-grande", ""},
      {R"({"_id":"c-gra)", std::nullopt, ""},
      {R"({"_id")", std::nullopt, ""},
      {R"({"_id":"a","outro":{"x":[1,2,{"y":tr)", "a", ""},
      // the later key's value is cut: it would have replaced the earlier one
      {R"({"_id":"a","_id":"b)", std::nullopt, ""},
      {R"({"_id":"a","_id":)", std::nullopt, ""},
      {R"({"data":{"_id":"d","x":[1,2)", "d", ""},
      {R"({"data":{"x":1,"_id":"d)", std::nullopt, ""},
      {R"({"_id":"","pedido":{"_id":"p"},"pedido":{"a":1e)", std::nullopt, ""},
      {R"({"data":{"a":1},"outro":{"_id":"y")", std::nullopt, ""},
      {R"({"message":"falhou","detalhe":"muito)", std::nullopt, "falhou"},
      {R"({"message":"falh)", std::nullopt, ""},
      {"\xEF\xBB\xBF{\"_id\":\"x\",\"n\":-", "x", ""},
      {"\xEF\xBB", std::nullopt, ""},
      // refused before the cut: no JSON, so nothing
      {R"({"_id":"x",,"n":)", std::nullopt, ""},
      {R"({"_id":"x"}{"_id":"y)", std::nullopt, ""},
      {R"([{"_id":"x","message":"m")", std::nullopt, ""},
      {"<html><body>a resposta longa", std::nullopt, ""},
      // whole after all (a long tail of spaces was cut)
      {R"({"_id":"x","message":"m"}   )", "x", "m"},
  };
  for (const auto& c : casos) {
    // The `true` says that the text was cut, so reaching its end inside a value is no error.
    // Without it such a text is refused as a whole.
    EXPECT_EQ(extrair_id_cloud(c.corpo, true), c.id) << c.corpo;
    const std::string mensagem =
        c.mensagem.empty() ? std::string(primeiros_caracteres(c.corpo, 300)) : c.mensagem;
    EXPECT_EQ(mensagem_erro_resposta(c.corpo, true), mensagem) << c.corpo;
    // Not said to be cut, the same text is no JSON and gives nothing of it.
    if (!nlohmann::json::accept(c.corpo)) {
      EXPECT_EQ(extrair_id_cloud(c.corpo), std::nullopt) << c.corpo;
    }
  }
}

// What a cut body should give, found from nlohmann's own events up to the end of the text:
// the last key seen of each place, holding a string that was whole before the cut.
class LugaresPeloParser final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> id() const {
    // The same order as for a whole reply: the root first, then `data`, `documento` and `pedido`,
    // passing over empty ids.
    for (const auto* v : {&raiz_, &filhos_[0], &filhos_[1], &filhos_[2]})
      if (v->has_value() && !(*v)->empty()) return *v;
    return std::nullopt;
  }
  std::optional<std::string> mensagem;
  bool objeto = false;        // the value is an object
  bool fim_do_texto = false;  // the parser stopped at the end of the text

  bool null() override { return valor(); }
  bool boolean(bool) override { return valor(); }
  bool number_integer(number_integer_t) override { return valor(); }
  bool number_unsigned(number_unsigned_t) override { return valor(); }
  bool number_float(number_float_t, const string_t&) override { return valor(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& v) override {
    // The level tells which place a string belongs to: 1 is the root object, 2 with `pai_` set is
    // one of the three parents. Strings in a list never match, since `chave_` is empty in a root
    // list and `pai_` is -1 in a list below the root.
    if (nivel_ == 1 && chave_ == "_id") raiz_ = v;
    if (nivel_ == 1 && chave_ == "message") mensagem = v;
    if (nivel_ == 2 && pai_ >= 0 && chave_ == "_id") filhos_[pai_] = v;
    return valor();
  }
  bool start_object(std::size_t) override {
    if (nivel_ == 0) objeto = true;
    // Called while `chave_` still holds the key that this object belongs to; clearing the key
    // first would lose the parent.
    if (nivel_ == 1) pai_ = indice_pai(chave_);
    ++nivel_;
    chave_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    // A list under `data` is no parent: an `_id` in an object inside it lies at level 3 and must
    // not count.
    if (nivel_ == 1) pai_ = -1;
    ++nivel_;
    chave_.clear();
    return true;
  }
  bool end_object() override { return fim(); }
  bool end_array() override { return fim(); }
  bool key(string_t& k) override {
    chave_ = k;
    if (nivel_ == 1) {
      // The earlier value is dropped as soon as the key appears again, not when its new value
      // arrives. If the text ends between the two, or the new value is no string, nothing is left,
      // which is the last-key rule.
      if (k == "_id") raiz_.reset();
      if (k == "message") mensagem.reset();
      if (indice_pai(k) >= 0) filhos_[indice_pai(k)].reset();
      pai_ = -1;
    } else if (nivel_ == 2 && pai_ >= 0 && k == "_id") {
      filhos_[pai_].reset();
    }
    return true;
  }
  bool parse_error(std::size_t posicao, const std::string&,
                   const nlohmann::detail::exception&) override {
    // An error at or past the last byte means that the text simply ended; an earlier position is a
    // real mistake in it. This is what tells a cut from broken JSON.
    fim_do_texto = posicao >= tamanho;
    return false;
  }
  // Must be set to the text's length before parsing. Left at 0, any error would look like the end
  // of the text.
  std::size_t tamanho = 0;

 private:
  // The numbers are indexes into `filhos_`, and `id` searches in their order, so changing them
  // changes which parent wins.
  static int indice_pai(std::string_view k) {
    if (k == "data") return 0;
    if (k == "documento") return 1;
    if (k == "pedido") return 2;
    return -1;
  }
  bool valor() {
    chave_.clear();
    return true;
  }
  // On returning to the root object the parent is forgotten, so a later object under another key
  // is not taken for it.
  bool fim() {
    --nivel_;
    if (nivel_ == 1) pai_ = -1;
    chave_.clear();
    return true;
  }
  // The number of objects and lists open at this moment; 0 is outside the top value.
  int nivel_ = 0;
  int pai_ = -1;  // the parent whose object is open at level 2
  std::string chave_;
  // Empty when the key was not seen, or when its latest value is not a string that arrived whole.
  // The same holds for `filhos_`.
  std::optional<std::string> raiz_;
  std::optional<std::string> filhos_[3];
};

// Every reply of the table cut at every byte (and after a tail that makes it a cut one): the
// walk never refuses the start of a JSON text, and reads what the parser's events show.
TEST(IdsLocais, QualquerCorteDeUmaRespostaLeOQueOParserViuAteAi) {
  // Counts the cuts that were really compared, so the test fails if its filters come to skip
  // nearly everything.
  std::size_t cortes = 0;
  for (const auto& inteiro : corpos_de_resposta()) {
    // Each byte of a body gives one more text to parse, so the work grows with the square of its
    // length; hence the limit of 400. Only valid JSON is taken, because only then must the walk
    // accept each beginning of it.
    if (inteiro.size() > 400 || !nlohmann::json::accept(inteiro)) continue;
    for (std::size_t k = 0; k < inteiro.size(); ++k) {
      const std::string corpo = inteiro.substr(0, k);
      const std::string nome = inteiro + " cut at " + std::to_string(k);
      EventosDoPercurso percurso;
      const auto fim = json::percorrer_json(corpo, percurso);
      EXPECT_NE(fim, json::FimDoPercurso::recusado) << nome;

      LugaresPeloParser esperado;
      esperado.tamanho = corpo.size();
      // A cut text can still be whole JSON, for instance when only trailing spaces were lost or
      // when "12" became "1".
      const bool inteira = nlohmann::json::sax_parse(corpo, &esperado);
      if (!inteira && !esperado.fim_do_texto) continue;  // a NUL byte ended the text early
      ++cortes;
      // Nothing is read from a top value that is not an object, even if the parser noted strings
      // inside it.
      const bool lido = esperado.objeto;
      EXPECT_EQ(extrair_id_cloud(corpo, true), lido ? esperado.id() : std::nullopt) << nome;
      EXPECT_EQ(mensagem_erro_resposta(corpo, true),
                lido && esperado.mensagem ? *esperado.mensagem
                                          : std::string(primeiros_caracteres(corpo, 300)))
          << nome;
    }
  }
  EXPECT_GT(cortes, 2000u);
}

// A figure of /proc/self/status, in bytes.
std::size_t memoria(std::string_view campo) {
  std::ifstream status("/proc/self/status");
  std::string linha;
  while (std::getline(status, linha)) {
    // The colon after the name keeps a field whose name merely begins with `campo` from matching.
    // The figure is in kB, hence the 1024; `stoull` skips the blanks before it and stops at the
    // unit.
    if (linha.starts_with(campo) && linha.size() > campo.size() && linha[campo.size()] == ':')
      return std::stoull(linha.substr(campo.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << campo << " in /proc/self/status";
  return 0;
}

// How far the peak memory of the process rises above what it holds now while `f` runs.
template <class F>
std::size_t subida_do_pico(F&& f) {
  malloc_trim(0);                                 // what earlier tests freed would hide a rise
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  // Read after the peak was reset and before `f` runs; otherwise the peak of an earlier test would
  // be counted as part of this rise.
  const std::size_t antes = memoria("VmRSS");
  f();
  const std::size_t pico = memoria("VmHWM");
  // The sizes are unsigned, so a peak below the starting figure must give 0 and not wrap round to
  // a huge number.
  return pico > antes ? pico - antes : 0;
}

TEST(IdsLocais, RespostaFundaOuGrandeLidaSemArvore) {
  testing::Vigia vigia("the reading of deep and large replies", std::chrono::minutes(5));
  // A reader that called itself once per level would be likely to exhaust the stack at this depth.
  constexpr std::size_t NIVEIS = 1'000'000;
  const auto lista_funda = std::string(NIVEIS, '[') + std::string(NIVEIS, ']');
  std::string objeto_fundo;
  // Each opening takes 5 bytes, so the first 5 * NIVEIS bytes are all the openings without the
  // inner 1. The case of the unclosed object below relies on this.
  for (std::size_t i = 0; i < NIVEIS; ++i) objeto_fundo += R"({"a":)";
  objeto_fundo += "1" + std::string(NIVEIS, '}');

  struct Caso {
    const char* nome;
    std::string corpo;
    std::optional<std::string> id;
    std::string mensagem;  // empty: the body's first characters
  };
  // The two unclosed bodies are not marked as cut, so they give no id, even where an `_id` of "x"
  // stands at the very start.
  std::vector<Caso> casos = {
      {"lista funda antes do _id", R"({"message":"m","a":)" + lista_funda + R"(,"_id":"fim"})",
       "fim", "m"},
      {"objeto fundo antes do _id", R"({"message":"m","data":)" + objeto_fundo + R"(,"_id":"fim"})",
       "fim", "m"},
      {"lista funda no topo", lista_funda, std::nullopt, ""},
      {"lista funda por fechar", std::string(NIVEIS, '['), std::nullopt, ""},
      {"objeto fundo por fechar", R"({"_id":"x","a":)" + objeto_fundo.substr(0, 5 * NIVEIS),
       std::nullopt, ""},
  };
  // About 4 MiB of records, the id at the very end.
  std::string grande = R"({"itens":[)";
  // The records hold an `_id` and escapes of their own, but inside a list, so none of these ids
  // may be taken for the reply's.
  for (int i = 0; grande.size() < 4 * 1024 * 1024; ++i) {
    grande += (i ? "," : "") +
              fmt::format(R"({{"_id":"i{}","nome":"artigo \u00e9 {}","preco":{}.5}})", i, i, i);
  }
  grande += R"(],"message":"fim da lista","_id":"o id"})";
  casos.push_back({"4 MiB com o _id no fim", grande, "o id", "fim da lista"});

  for (const auto& c : casos) {
    std::optional<std::string> id;
    std::string mensagem;
    // Both readings are measured together, and the results live outside the lambda so that they
    // can be checked after the memory figure is taken.
    const std::size_t subida = subida_do_pico([&] {
      id = extrair_id_cloud(c.corpo);
      mensagem = mensagem_erro_resposta(c.corpo);
    });
    EXPECT_EQ(id, c.id) << c.nome;
    EXPECT_EQ(mensagem,
              c.mensagem.empty() ? std::string(primeiros_caracteres(c.corpo, 300)) : c.mensagem)
        << c.nome;
    // A tree of these bodies takes ten to forty times their size; the reading a bit per level.
    // The margin leaves room for the sanitizers' quarantine of freed blocks, which holds what
    // the level stack left behind as it grew.
    EXPECT_LT(subida, c.corpo.size() / 2 + 2 * 1024 * 1024)
        << c.nome << ": " << c.corpo.size() << " bytes";
  }
}

TEST(IdsLocais, EsperaPorSegundosInteiros) {
  // The result is dereferenced unchecked, so each `agora` in the table must be a readable instant.
  // `atualizado_em` goes in as text and may be unreadable.
  const auto em = [](const char* texto) { return *instante_de_texto(texto); };
  struct Caso {
    std::uint32_t tentativas;
    const char* atualizado_em;
    const char* agora;
    bool pronta;
  };
  // The wait is 2^tentativas seconds, at most 256: 2 s after one attempt, 8 s after three, 4 min
  // 16 s from the eighth on. The limit must also hold for 4294967295, a count no shift could take.
  // Both instants are cut to whole seconds first, so 00.900 to 02.100 counts as 2 s and 00.000 to
  // 01.999 as 1 s. An unreadable date makes the operation ready, so it cannot be stuck forever.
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
