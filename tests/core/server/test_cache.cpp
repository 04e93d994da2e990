// The cache routes through the server: values as stored (not as sent), keys exactly as
// received, the import in one transaction, the prefix listing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/escritor.hpp"
#include "tests/core/server/fixture.hpp"

namespace pratovia::testing {
namespace {

// Drives the cache routes over HTTP and checks the stored result by reading it back, by a further
// request or straight from the store. The fixture builds a new server for each test, so keys
// written in one test do not show in another, and several tests count on starting with an empty
// listing. Bodies are compared as exact text, which makes key order, number form and escapes part
// of what is checked. Refused writes are followed by a read, to show that what was there before is
// unchanged.
const std::string AUSENTE = R"({"message":"Chave não encontrada no cache local."})";
const std::string GUARDADO = R"({"message":"Guardado no computador."})";

class Cache : public ::testing::Test {
 public:
  ServidorTeste s;

  // Writes straight into the cache table, past the route's JSON check, so that a test can store
  // text the route would refuse. A failed ASSERT in here returns from this helper only.
  void plantar_cache(std::string_view chave, std::string_view texto) {
    auto tx = s.armazenamento().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      // The table is opened from the transaction and must be gone before commit() consumes it,
      // hence the inner block.
      auto t = tx->open_table<zorv::StrType, zorv::StrType>(TABELA_CACHE);
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(chave, texto).has_value());
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }
};

TEST_F(Cache, GuardarELerUmValor) {
  struct Caso {
    std::string enviado;
    std::string lido;
  };
  const Caso casos[] = {
      {"null", "null"},
      {" { \"b\" : 1 , \"a\" : [ true , 2.5 , \"x\" ] } ", R"({"a":[true,2.5,"x"],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("ação \u00e9")", R"("ação é")"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const Caso& c : casos) {
    auto put = s.json("PUT", "/api/cache/k", c.enviado);
    EXPECT_EQ(put.estado, 200u) << c.enviado;
    EXPECT_EQ(put.corpo, GUARDADO);
    auto get = s.pedir("GET", "/api/cache/k");
    EXPECT_EQ(get.estado, 200u);
    EXPECT_EQ(get.cabecalho("content-type"), "application/json");
    EXPECT_EQ(get.corpo, c.lido) << c.enviado;
  }
}

TEST_F(Cache, ChaveAusenteOuIlegivelDa404) {
  auto r = s.pedir("GET", "/api/cache/nada");
  EXPECT_EQ(r.estado, 404u);
  EXPECT_EQ(r.cabecalho("content-type"), "application/json");
  EXPECT_EQ(r.corpo, AUSENTE);
  // Text that does not parse is answered like a missing key, yet the listing below still shows the
  // key, since it gives keys without needing their values.
  plantar_cache("estragada", "{nao json");
  EXPECT_EQ(s.pedir("GET", "/api/cache/estragada").corpo, AUSENTE);
  EXPECT_EQ(s.pedir("GET", "/api/cache").corpo, R"({"chaves":["estragada"]})");
}

TEST_F(Cache, ChavesDistinguemMaiusculasEEspacos) {
  EXPECT_EQ(s.json("PUT", "/api/cache/Menu", "1").estado, 200u);
  EXPECT_EQ(s.json("PUT", "/api/cache/menu", "2").estado, 200u);
  EXPECT_EQ(s.json("PUT", "/api/cache/%20menu", "3").estado, 200u);
  EXPECT_EQ(s.pedir("GET", "/api/cache/Menu").corpo, "1");
  EXPECT_EQ(s.pedir("GET", "/api/cache/menu").corpo, "2");
  EXPECT_EQ(s.pedir("GET", "/api/cache/%20menu").corpo, "3");
  // A plus in the path stays a plus, whereas %20 becomes a space. In the query the plus has to be
  // sent as %2B.
  EXPECT_EQ(s.pedir("GET", "/api/cache/a+b").estado, 404u);
  EXPECT_EQ(s.json("PUT", "/api/cache/a+b", "4").estado, 200u);
  EXPECT_EQ(s.pedir("GET", "/api/cache?prefixo=a%2Bb").corpo, R"({"chaves":["a+b"]})");
}

TEST_F(Cache, CorpoRecusadoNaoMudaOValorAnterior) {
  ASSERT_EQ(s.json("PUT", "/api/cache/k", "1").estado, 200u);
  struct Caso {
    std::string corpo;
    Cabecalhos cabecalhos;
    unsigned estado;
  };
  // Bad JSON gives 400, and a missing or different content type gives 415 even though the body 2
  // is valid. The bracket case nests 128 arrays, one more than is accepted.
  const Caso casos[] = {
      {"", JSON, 400},    {"{", JSON, 400},
      {"1 2", JSON, 400}, {std::string(128, '[') + std::string(128, ']'), JSON, 400},
      {"2", {}, 415},     {"2", {{"Content-Type", "text/json"}}, 415},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(s.pedir("PUT", "/api/cache/k", c.corpo, c.cabecalhos).estado, c.estado) << c.corpo;
  }
  EXPECT_EQ(s.pedir("GET", "/api/cache/k").corpo, "1");
  // 127 nested arrays are the deepest value taken; with the 128 refused above, this pins the limit
  // from both sides.
  const std::string fundo = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(s.json("PUT", "/api/cache/k", fundo).estado, 200u);
  EXPECT_EQ(s.pedir("GET", "/api/cache/k").corpo, fundo);
}

TEST_F(Cache, ImportarUmaListaNumaTransacao) {
  EXPECT_EQ(s.json("PUT", "/api/cache", "[]").corpo, R"({"guardadas":0})");
  // Entries may be objects, with members in either order and unknown ones ignored, or [key, value]
  // pairs. The answer counts entries, not keys: four are sent, "a" comes twice and its later value
  // 3 stays, so the listing has three keys, the empty one first.
  auto r = s.json("PUT", "/api/cache",
                  R"([{"chave":"a","valor":1},["b",{"y":2,"x":1}],{"valor":null,"chave":""},)"
                  R"({"chave":"a","valor":3,"outro":0}])");
  EXPECT_EQ(r.estado, 200u);
  EXPECT_EQ(r.corpo, R"({"guardadas":4})");
  EXPECT_EQ(s.pedir("GET", "/api/cache/a").corpo, "3");
  EXPECT_EQ(s.pedir("GET", "/api/cache/b").corpo, R"({"x":1,"y":2})");
  EXPECT_EQ(s.pedir("GET", "/api/cache").corpo, R"({"chaves":["","a","b"]})");
}

// An import long enough to be read from its text, whose entries are compacted before the
// write begins: keys of every length class (the empty one included), both entry forms, members
// in either order, a deep value that needs reordering, and a repeated key.
TEST_F(Cache, ImportacaoLongaGuardaCadaEntradaComoEnviada) {
  const std::string longa(70000, 'v');
  std::string fundo = "\"" + longa + "\"";
  std::string fundo_compacto = fundo;
  // Each turn adds two levels, an object and an array, so the value is 120 deep after 60 turns.
  // The sent form puts "z" before "a" and the expected form the reverse, so every level has to be
  // reordered.
  for (int i = 0; i < 60; ++i) {
    fundo = "{\"z\":[" + fundo + "],\"a\":" + std::to_string(i) + "}";
    fundo_compacto = "{\"a\":" + std::to_string(i) + ",\"z\":[" + fundo_compacto + "]}";
  }
  struct Entrada {
    std::string chave;
    std::string enviado;
    std::string guardado;
  };
  const std::vector<Entrada> entradas = {
      {"", "null", "null"},
      {"k", R"({ "b" : 1, "a" : "\u00e9" })", R"({"a":"é","b":1})"},
      {std::string(127, 'c'), "[1, 2.50]", "[1,2.5]"},
      {std::string(128, 'd'), "\"" + longa + "\"", "\"" + longa + "\""},
      {std::string(20000, 'e'), fundo, fundo_compacto},
      {"k", "{\"x\":[" + fundo + "]}", "{\"x\":[" + fundo_compacto + "]}"},
  };
  std::string corpo = "[";
  for (std::size_t i = 0; i < entradas.size(); ++i) {
    const Entrada& e = entradas[i];
    std::string chave;
    json::escrever_texto(chave, e.chave);
    if (i) corpo += ",\n";
    // The position picks the form: entries 0 and 3 are pairs, 1 and 4 have the key first, 2 and 5
    // have the value first with an unknown member before the key.
    if (i % 3 == 0) corpo += "[" + chave + ", " + e.enviado + "]";
    if (i % 3 == 1) corpo += "{\"chave\":" + chave + ",\"valor\":" + e.enviado + "}";
    if (i % 3 == 2) corpo += "{\"valor\":" + e.enviado + ",\"outro\":[1],\"chave\":" + chave + "}";
  }
  corpo += "]";
  auto r = s.json("PUT", "/api/cache", corpo);
  EXPECT_EQ(r.estado, 200u) << r.corpo;
  EXPECT_EQ(r.corpo, R"({"guardadas":6})");
  for (std::size_t i = 0; i < entradas.size(); ++i) {
    if (i == 1) continue;  // replaced by the last entry
    // Reads the stored text from the store itself: the outer result tells of a failed read, the
    // inner one of an absent key.
    auto guardado = ler_cache_texto(s.armazenamento(), entradas[i].chave);
    ASSERT_TRUE(guardado.has_value());
    ASSERT_TRUE(guardado->has_value()) << i;
    EXPECT_EQ(**guardado, entradas[i].guardado) << i;
  }
  auto chaves = listar_chaves_cache(s.armazenamento(), "");
  ASSERT_TRUE(chaves.has_value());
  // Six entries but five keys, since "k" was sent twice.
  EXPECT_EQ(chaves->size(), 5u);
}

TEST_F(Cache, ImportacaoComUmItemMauNaoGuardaNada) {
  struct Caso {
    std::string corpo;
    std::string mensagem;
  };
  // The first three cases put a good entry ahead of the bad one, so an import that wrote as it
  // read would leave n1 in the listing checked at the end.
  const Caso casos[] = {
      {R"([{"chave":"n1","valor":1},{"chave":"n2"}])", "missing field `valor`"},
      {R"([{"chave":"n1","valor":1},{"chave":"n2","chave":"n3","valor":1}])",
       "duplicate field `chave`"},
      {R"([{"chave":"n1","valor":1},["n2"]])", "struct EntradaCache with 2 elements"},
      {R"([{"chave":1,"valor":1}])", "expected a string"},
      {R"({"chave":"n1","valor":1})", "Failed to deserialize the JSON body into the target type"},
  };
  for (const Caso& c : casos) {
    auto r = s.json("PUT", "/api/cache", c.corpo);
    EXPECT_EQ(r.estado, 422u) << c.corpo;
    EXPECT_NE(r.corpo.find(c.mensagem), std::string::npos) << r.corpo;
    EXPECT_TRUE(r.corpo.starts_with("Failed to deserialize the JSON body into the target type: "));
  }
  EXPECT_EQ(s.pedir("GET", "/api/cache").corpo, R"({"chaves":[]})");
}

TEST_F(Cache, ListarPorPrefixo) {
  EXPECT_EQ(s.pedir("GET", "/api/cache?prefixo=a").corpo, R"({"chaves":[]})");
  ASSERT_EQ(s.json("PUT", "/api/cache",
                   R"([["b",0],["a|1",0],["ab",0],["a",0],["img|http://x/1.png",0],["A",0]])")
                .estado,
            200u);
  struct Caso {
    std::string consulta;
    std::string chaves;
  };
  // Keys are listed in byte order: "A" before "a", and "ab" before "a|1" because b sorts below the
  // bar. An empty prefix lists everything, as does none. In the last case the plus decodes to a
  // space, and no key starts with " a".
  const Caso casos[] = {
      {"?prefixo=a", R"(["a","ab","a|1"])"},
      {"", R"(["A","a","ab","a|1","b","img|http://x/1.png"])"},
      {"?prefixo=", R"(["A","a","ab","a|1","b","img|http://x/1.png"])"},
      {"?prefixo=img%7C", R"(["img|http://x/1.png"])"},
      {"?prefixo=img|&outra=1", R"(["img|http://x/1.png"])"},
      {"?prefixo=z", R"([])"},
      {"?prefixo=+a", R"([])"},
  };
  for (const Caso& c : casos) {
    auto r = s.pedir("GET", "/api/cache" + c.consulta);
    EXPECT_EQ(r.estado, 200u);
    EXPECT_EQ(r.corpo, R"({"chaves":)" + c.chaves + "}") << c.consulta;
  }
  // A repeated prefixo is refused rather than resolved to one of the two.
  EXPECT_EQ(s.pedir("GET", "/api/cache?prefixo=a&prefixo=b").estado, 400u);
}

}  // namespace
}  // namespace pratovia::testing
