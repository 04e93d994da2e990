/*
 * Checks the image route, which validates an address, fetches it up to a size limit, keeps a copy
 * in the cache and falls back on that copy when the fetch fails. Each fixture test scripts the
 * reply of a loopback server, runs the handler to its end, and then compares the answer, the
 * requests the server recorded and the cache. The default rule refuses loopback, so the fixture
 * passes options that open one port; refusals are tested with the default options or with a second
 * server on another port. The last test covers the base64 codec that the stored copies use.
 */
#include "core/servidor/imagem.hpp"

#include <gtest/gtest.h>

#include "core/armazenamento/armazenamento.hpp"
#include "core/base64.hpp"
#include "tests/core/exterior/fixture.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/vista_resposta.hpp"

namespace pratovia {
namespace {

using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestHttpServer;

ScriptedReply imagem(unsigned estado, std::optional<std::string> tipo, std::string corpo) {
  ScriptedReply r;
  r.status = estado;
  // No value means no Content-Type header at all, which is a different case from a header with an
  // empty value.
  if (tipo) r.headers.emplace_back("Content-Type", *tipo);
  r.body = std::move(corpo);
  return r;
}

class Imagem : public ::testing::Test {
 protected:
  // The fake image server is on loopback: let the fetch reach its port, and only that.
  OpcoesImagem opcoes() const {
    OpcoesImagem o;
    o.ligacao_permitida = [porta = servidor.port()](const boost::asio::ip::address& ip,
                                                    std::uint16_t p) {
      // Other ports still go through the normal rule, which is why a redirect to a second loopback
      // server is refused.
      return p == porta || ligacao_publica(ip, p);
    };
    return o;
  }
  // Without options of its own a call may reach the fake server; passing `OpcoesImagem{}` selects
  // the default rule.
  testing::VistaResposta pedir(const std::string& url,
                               std::optional<OpcoesImagem> o = std::nullopt) {
    return testing::ver(
        testing::executar(servir_imagem(estado, PedidoImagem{url}, o ? *o : opcoes())));
  }
  // The handler keeps its own copy of the reply and gives it to each request until the next call
  // replaces it.
  void responder(ScriptedReply r) {
    servidor.set_handler([r](const RecordedRequest&) { return r; });
  }
  std::optional<nlohmann::json> guardado(const std::string& url) {
    // value() unwraps the result of reading the store, so the optional that remains says whether a
    // record exists.
    return ler_cache(*estado.armazenamento, "img|" + url).value();
  }
  std::vector<std::string> chaves() {
    return listar_chaves_cache(*estado.armazenamento, "").value();
  }

  // Declared before the state, so the folder is removed after the store in it has been closed.
  testing::PastaTemp pasta;
  EstadoPartilhado estado = testing::estado_de_teste(pasta.caminho());
  TestHttpServer servidor;
};

TEST_F(Imagem, FetchesTheTrimmedAddressStoresItAndServesItWithInertHeaders) {
  const std::string url = servidor.url("/logo.png?v=1");
  responder(imagem(200, "image/png", "0123456789"));
  // The padding includes U+3000, a space outside ASCII, so trimming has to know Unicode white
  // space. The request target and the cache key below must both come from the trimmed address.
  auto r = pedir(" \t" + url + " \n\u3000");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo, "0123456789");
  EXPECT_EQ(r.cabecalho("content-type"), "image/png");
  EXPECT_EQ(r.cabecalho("cache-control"), "max-age=86400");
  // Together these two headers stop a browser from guessing another type and from running scripts
  // in an SVG that is opened directly.
  EXPECT_EQ(r.cabecalho("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.cabecalho("content-security-policy"), "sandbox");
  ASSERT_EQ(servidor.requests().size(), 1u);
  EXPECT_EQ(servidor.requests()[0].method, "GET");
  EXPECT_EQ(servidor.requests()[0].target, "/logo.png?v=1");
  EXPECT_EQ(servidor.requests()[0].body, "");
  EXPECT_EQ(chaves(), std::vector<std::string>{"img|" + url});
  // Ten bytes make three full groups and one byte over: 16 characters ending in "==". The keys
  // come out in alphabetical order, as nlohmann::json sorts them.
  EXPECT_EQ(guardado(url)->dump(), R"({"b64":"MDEyMzQ1Njc4OQ==","tipo":"image/png"})");

  // Offline now: the bare address finds the record the padded one left.
  responder(imagem(500, "image/png", "oops"));
  auto offline = pedir(url);
  EXPECT_EQ(offline.estado, 200u);
  EXPECT_EQ(offline.corpo, "0123456789");
  EXPECT_EQ(offline.cabecalho("content-type"), "image/png");
  EXPECT_EQ(offline.cabecalho("x-content-type-options"), "nosniff");
  EXPECT_EQ(offline.cabecalho("content-security-policy"), "sandbox");
}

TEST_F(Imagem, RefusesOtherSchemesAndLoopbackWithoutNetworkOrStore) {
  const std::string porta = std::to_string(servidor.port());
  const std::string caminho = ":" + porta + "/a.png";
  // The server would answer with a valid image, so a request that got through would show in both
  // the answer and the log.
  responder(imagem(200, "image/png", "x"));
  struct Caso {
    std::string url;
    bool com_opcoes;  // with the fake server's port allowed
  };
  const std::vector<Caso> casos = {
      {"HTTP://127.0.0.1" + caminho, true},
      {"Https://exemplo.ao/a.png", true},
      {"ftp://exemplo.ao/a.png", true},
      {"exemplo.ao/a.png", true},
      {"", true},
      {"  \u00a0 ", true},
      // Loopback, whatever it is written as, under the default rule.
      {"http://127.0.0.1" + caminho, false},
      {"http://127.1" + caminho, false},
      {"http://2130706433" + caminho, false},
      {"http://0x7f.0.0.1" + caminho, false},
      {"http://127.8.9.10" + caminho, false},
      {"http://0.0.0.0" + caminho, false},
      {"http://[::1]" + caminho, false},
      {"http://[::ffff:127.0.0.1]" + caminho, false},
      {"http://localhost" + caminho, false},
      {"http://LOCALHOST." + caminho, false},
      {"https://api.localhost" + caminho, false},
      {"http://user@localhost" + caminho, false},
  };
  for (const auto& c : casos) {
    auto r = c.com_opcoes ? pedir(c.url) : pedir(c.url, OpcoesImagem{});
    EXPECT_EQ(r.estado, 400u) << c.url;
    EXPECT_EQ(r.corpo, R"({"message":"Endereço de imagem inválido."})") << c.url;
    EXPECT_EQ(r.cabecalho("content-type"), "application/json");
  }
  EXPECT_EQ(servidor.requests().size(), 0u);
  EXPECT_TRUE(chaves().empty());
}

TEST_F(Imagem, ARedirectToLoopbackIsNotFollowed) {
  TestHttpServer interno;
  interno.set_handler([](const RecordedRequest&) { return imagem(200, "image/png", "secreto"); });
  ScriptedReply r;
  r.status = 302;
  r.headers = {{"Location", interno.url("/api/estado")}};
  responder(r);
  auto resposta = pedir(servidor.url("/a.png"));
  // The answer is 404 and not 400 because the address asked for was acceptable; the fetch failed
  // later and no copy was stored.
  EXPECT_EQ(resposta.estado, 404u);
  EXPECT_EQ(resposta.corpo, R"({"message":"Imagem indisponível offline."})");
  EXPECT_EQ(servidor.requests().size(), 1u);
  EXPECT_EQ(interno.requests().size(), 0u);
}

TEST_F(Imagem, ARedirectToLoopbackThroughAConnectionTheSyncLeftInThePoolIsNotFollowed) {
  // A service on this machine that the shared client already keeps a connection open to, as
  // a sync pass leaves one to a cloud on loopback: the redirect finds it in the pool and would
  // open no socket at all.
  TestHttpServer interno;
  interno.set_handler([](const RecordedRequest&) { return imagem(200, "image/png", "secreto"); });
  PedidoWeb escrita;
  escrita.metodo = "POST";
  escrita.url = interno.url("/api/vendas");
  escrita.cabecalhos = {{"Content-Type", "application/json"}};
  escrita.corpo = "{}";
  // Uses the client directly, without the image route's connection rule, so that it may connect to
  // loopback and leave a connection behind.
  ASSERT_TRUE(testing::executar(pratovia::pedir(estado.cliente_web, escrita)).has_value());
  // One connection accepted and none closed shows that it is still open; without that the test
  // would not reach the case it is about.
  ASSERT_EQ(interno.connections_accepted(), 1u);
  ASSERT_EQ(interno.connections_closed(), 0u);

  ScriptedReply r;
  r.status = 302;
  r.headers = {{"Location", interno.url("/api/estado")}};
  responder(r);
  auto resposta = pedir(servidor.url("/a.png"));
  EXPECT_EQ(resposta.estado, 404u);
  EXPECT_EQ(resposta.corpo, R"({"message":"Imagem indisponível offline."})");
  EXPECT_EQ(servidor.requests().size(), 1u);
  // The single request is the POST above; a second would be the followed redirect.
  EXPECT_EQ(interno.requests().size(), 1u);
  EXPECT_TRUE(chaves().empty());
}

TEST_F(Imagem, ContentTypeRules) {
  struct Caso {
    std::optional<std::string> tipo;
    std::string corpo;
    bool aceite;
  };
  // The accepted rows begin with lower-case "image/", after which nothing, parameters or a tab may
  // follow. Another case, a missing slash or a byte above 127 is enough for a refusal.
  const std::vector<Caso> casos = {
      {"image/png", "png", true},
      {"image/", "", true},  // the shortest accepted, with an empty body
      {"image/svg+xml; charset=utf-8", "<svg/>", true},
      {"image/\tx", "t", true},
      {"text/html", "<html>erro</html>", false},
      {"Image/png", "png", false},
      {"IMAGE/PNG", "png", false},
      {"image", "png", false},
      {"imagem/png", "png", false},
      {"image/p\xc3\xa9", "png", false},  // not visible ASCII
      {"", "png", false},
      {std::nullopt, "png", false},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    // An address for each row keeps an image accepted earlier from being served as the stored copy
    // of a refused one.
    const std::string url = servidor.url("/caso/" + std::to_string(i));
    SCOPED_TRACE(c.tipo.value_or("(none)"));
    responder(imagem(200, c.tipo, c.corpo));
    auto r = pedir(url);
    if (c.aceite) {
      EXPECT_EQ(r.estado, 200u);
      EXPECT_EQ(r.corpo, c.corpo);
      EXPECT_EQ(r.cabecalho("content-type"), c.tipo);
      EXPECT_EQ(guardado(url), registo_imagem({*c.tipo, c.corpo}));
    } else {
      EXPECT_EQ(r.estado, 404u);
      EXPECT_EQ(r.corpo, R"({"message":"Imagem indisponível offline."})");
      EXPECT_FALSE(guardado(url).has_value());
    }
  }
  // Row 1 had an empty body: it is kept as a record with empty text, not treated as absent.
  EXPECT_EQ(guardado(servidor.url("/caso/1"))->dump(), R"({"b64":"","tipo":"image/"})");
}

TEST_F(Imagem, AFailedFetchServesTheEarlierCopyAndLeavesItAlone) {
  const std::string url = servidor.url("/foto.jpg");
  responder(imagem(200, "image/jpeg", "original"));
  ASSERT_EQ(pedir(url).estado, 200u);
  const auto antes = guardado(url);

  // Each reply has one reason to fail: three by status, two by type and the last by a single byte
  // over the limit. Their bodies differ from "original", so an overwritten copy would show.
  const std::vector<ScriptedReply> falhas = {
      imagem(304, "image/jpeg", "novo"),
      imagem(500, "image/jpeg", "novo"),
      imagem(404, "image/jpeg", "novo"),
      imagem(200, "text/html", "<p>login</p>"),
      imagem(200, std::nullopt, "novo"),
      imagem(200, "image/jpeg", std::string(TAMANHO_MAXIMO_IMAGEM + 1, 'x')),
  };
  for (const auto& f : falhas) {
    responder(f);
    auto r = pedir(url);
    EXPECT_EQ(r.estado, 200u) << f.status;
    EXPECT_EQ(r.corpo, "original") << f.status;
    EXPECT_EQ(r.cabecalho("content-type"), "image/jpeg");
    EXPECT_EQ(guardado(url), antes);
  }
  // A server that closes without answering: the same.
  ScriptedReply fecho;
  // Here there is no status or type to judge, so the fallback has to cover a failed connection as
  // well.
  fecho.action = testing::ReplyAction::close;
  responder(fecho);
  EXPECT_EQ(pedir(url).corpo, "original");
}

TEST_F(Imagem, FiveMebibytesAreAcceptedOneByteMoreIsNot) {
  const std::string url = servidor.url("/grande.png");
  std::string corpo(TAMANHO_MAXIMO_IMAGEM, '\0');
  // As 7 is odd, the low byte of i * 7 runs through all 256 values, so zero and high bytes must
  // survive the fetch and the store.
  for (std::size_t i = 0; i < corpo.size(); ++i) corpo[i] = static_cast<char>(i * 7);
  responder(imagem(200, "image/png", corpo));
  auto r = pedir(url);
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo.size(), TAMANHO_MAXIMO_IMAGEM);
  auto registo = guardado(url);
  ASSERT_TRUE(registo.has_value());
  // 5,242,880 bytes are 1,747,626 groups of three and two bytes over, so 1,747,627 groups of four
  // characters: 6,990,508.
  EXPECT_EQ((*registo)["b64"].get<std::string>().size(), 6'990'508u);
  EXPECT_EQ(ler_registo_imagem(*registo)->bytes, corpo);

  // A new address, since the first one would answer 200 with its stored copy.
  const std::string outra = servidor.url("/maior.png");
  responder(imagem(200, "image/png", std::string(TAMANHO_MAXIMO_IMAGEM + 1, 'y')));
  EXPECT_EQ(pedir(outra).estado, 404u);
  EXPECT_FALSE(guardado(outra).has_value());
}

TEST_F(Imagem, OfflineRecordsMustBeUsable) {
  // Each fetch fails, so the answers below come from the stored record or not at all.
  responder(imagem(500, std::nullopt, ""));
  struct Caso {
    std::string valor;  // stored as the dashboard might have stored it
    unsigned estado;
    std::string corpo;
  };
  // Extra keys and key order do not matter, but both fields must be strings and the base64 must be
  // in its one exact form. "AAE=" holds the digits 0, 0 and 4, or 18 bits: the bytes 0 and 1, then
  // two spare zero bits. "AAF=" ends in 5, which sets a spare bit, and is refused.
  const std::vector<Caso> casos = {
      {R"({"b64":"AAE=","tipo":"image/png"})", 200, std::string("\x00\x01", 2)},
      {R"({"tipo":"image/gif","b64":"R0lG","extra":[1]})", 200, "GIF"},
      {R"({"b64":"","tipo":"image/png"})", 200, ""},
      {R"({"b64":"AAE","tipo":"image/png"})", 404, ""},  // closing "=" missing
      {R"({"b64":"AA==","tipo":"image/png"})", 200, std::string(1, '\0')},
      {R"({"b64":"AB==","tipo":"image/png"})", 404, ""},  // spare bits set
      {R"({"b64":"AAF=","tipo":"image/png"})", 404, ""},  // spare bits set
      {R"({"b64":"AA=A","tipo":"image/png"})", 404, ""},  // "=" inside
      {R"({"b64":"AAE==","tipo":"image/png"})", 404, ""},
      {R"({"b64":"AA E","tipo":"image/png"})", 404, ""},  // white space
      {R"({"b64":"AA-_","tipo":"image/png"})", 404, ""},  // URL alphabet
      {R"({"b64":12,"tipo":"image/png"})", 404, ""},
      {R"({"b64":"AAE=","tipo":null})", 404, ""},
      {R"({"b64":"AAE="})", 404, ""},
      {R"(["AAE=","image/png"])", 404, ""},
      {R"("AAE=")", 404, ""},
      {"null", 404, ""},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    const std::string url = servidor.url("/registo/" + std::to_string(i));
    ASSERT_TRUE(guardar_cache(*estado.armazenamento, "img|" + url, nlohmann::json::parse(c.valor)));
    auto r = pedir(url);
    EXPECT_EQ(r.estado, c.estado) << c.valor;
    if (c.estado == 200) {
      EXPECT_EQ(r.corpo, c.corpo) << c.valor;
    } else {
      EXPECT_EQ(r.corpo, R"({"message":"Imagem indisponível offline."})") << c.valor;
    }
  }
}

TEST_F(Imagem, AStoredTypeThatCannotBeAHeaderAnswers500) {
  responder(imagem(500, std::nullopt, ""));
  // A line break, a zero byte, a carriage return and a delete character. The explicit length of 10
  // keeps the zero byte, at which the string would otherwise end.
  const std::vector<std::string> tipos = {
      "image/png\nx-injetado: 1", std::string("image/png\0", 10), "image/png\r", "image/\x7f"};
  for (const auto& tipo : tipos) {
    // The address is the same each round, so a new record has to replace the one before it.
    const std::string url = servidor.url("/cabecalho");
    ASSERT_TRUE(
        guardar_cache(*estado.armazenamento, "img|" + url, registo_imagem({tipo, "bytes"})));
    auto r = pedir(url);
    // The record itself can be read, unlike those that answer 404; it is building the header that
    // fails.
    EXPECT_EQ(r.estado, 500u);
    EXPECT_EQ(r.cabecalho("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.corpo, "failed to parse header value");
    // The first type has header-like text after its line break, which must not reach the answer as
    // a header of its own.
    EXPECT_FALSE(r.cabecalho("x-injetado").has_value());
  }
  // Tab and bytes above 127 are fine in a stored type.
  const std::string url = servidor.url("/ok");
  // The rule is wider here than for a fetched type, where a byte above 127 leads to a refusal.
  ASSERT_TRUE(guardar_cache(*estado.armazenamento, "img|" + url,
                            registo_imagem({"image/png;\tnome=\"caf\xc3\xa9\"", "b"})));
  EXPECT_EQ(pedir(url).estado, 200u);
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The lengths cover the three possible remainders of a division by three. The last row splits
  // into the digits 62, 63, 62, 63, the two that differ in the URL alphabet.
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, texto] : casos) {
    EXPECT_EQ(codificar_base64(bytes), texto);
    EXPECT_EQ(decodificar_base64(texto), bytes);
  }
  std::string todos;
  // 256 bytes are 85 groups of three and one over, so the round trip also passes through padding.
  for (int i = 0; i < 256; ++i) todos += static_cast<char>(i);
  EXPECT_EQ(decodificar_base64(codificar_base64(todos)), todos);
  // Decoding accepts just what encoding would write: the rows have missing or surplus padding,
  // spare bits set as in "Zh==", "=" in front or in the middle, white space, or a character
  // outside the alphabet.
  for (std::string mau : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zg==",
                          "Zm9v\n", " Zm9v", "Zm9v====", "Zm.v"})
    EXPECT_FALSE(decodificar_base64(mau).has_value()) << mau;
}

}  // namespace
}  // namespace pratovia
