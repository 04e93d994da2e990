#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/json/compacto.hpp"
#include "core/json/escritor.hpp"
#include "core/json/leitor.hpp"

namespace pratovia::json {
namespace {

// A small record of its own, read the way later record types read themselves.
struct Amostra {
  std::uint64_t contagem = 0;
  std::optional<std::uint64_t> operacao_id;
  bool sucesso = false;
  std::int64_t desvio = 0;
  std::uint16_t porta = 0;
  std::optional<std::string> nota;
};

std::expected<Amostra, ErroJson> ler_amostra(std::string_view texto) {
  Amostra a;
  const CampoRegisto campos[] = {
      {"contagem", true, campo_u64(a.contagem)},
      {"operacao_id", true, campo_u64_opcional(a.operacao_id)},
      {"sucesso", true, campo_booleano(a.sucesso)},
      {"desvio", false, campo_i64(a.desvio)},
      {"porta", false, campo_u16(a.porta)},
      {"nota", false, campo_texto_opcional(a.nota)},
  };
  auto lido = ler_registo_de_texto(texto, "Amostra", campos, 3);
  if (!lido) return std::unexpected(lido.error());
  return a;
}

TEST(Json, RegistoProprioComOsLeitoresDeCampo) {
  auto a = ler_amostra(R"({"sucesso":true,"operacao_id":null,"contagem":18446744073709551615,)"
                       R"("desvio":-9223372036854775808,"porta":65535,"nota":"x"})");
  ASSERT_TRUE(a.has_value()) << a.error().texto();
  EXPECT_EQ(a->contagem, 18446744073709551615u);
  EXPECT_FALSE(a->operacao_id.has_value());
  EXPECT_TRUE(a->sucesso);
  EXPECT_EQ(a->desvio, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a->porta, 65535);

  a = ler_amostra(R"([0,5,false])");
  ASSERT_TRUE(a.has_value()) << a.error().texto();
  EXPECT_EQ(a->operacao_id, 5u);

  const std::pair<const char*, const char*> recusas[] = {
      {R"({"contagem":1,"operacao_id":1,"sucesso":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 41"},
      {R"({"contagem":1,"operacao_id":-0.0,"sucesso":true})",
       "invalid type: floating point `-0`, expected u64 at line 1 column 32"},
      {R"({"contagem":1,"operacao_id":1,"sucesso":true,"porta":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 58"},
      {R"({"contagem":1,"operacao_id":1,"sucesso":true,"desvio":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 73"},
      {R"({"contagem":[],"operacao_id":1,"sucesso":true})",
       "invalid type: sequence, expected u64 at line 1 column 14"},
      {R"({"contagem":{},"operacao_id":1,"sucesso":true})",
       "invalid type: map, expected u64 at line 1 column 14"},
      {R"({"contagem":1,"sucesso":true})", "missing field `operacao_id` at line 1 column 29"},
      {R"([1,2])", "invalid length 2, expected struct Amostra with 6 elements at line 1 column 5"},
      {R"(true)", "invalid type: boolean `true`, expected struct Amostra at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct Amostra at line 1 column 4"},
  };
  for (const auto& [texto, mensagem] : recusas) {
    const auto r = ler_amostra(texto);
    ASSERT_FALSE(r.has_value()) << texto;
    EXPECT_EQ(r.error().texto(), mensagem) << texto;
  }
}

TEST(Json, PosicoesEmVariasLinhas) {
  // Columns count bytes from 1 on each line; a member name is placed at its closing quote.
  auto r = ler_amostra("{\n  \"contagem\": 1,\n  \"contagem\": 2\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "duplicate field `contagem` at line 3 column 12");
  r = ler_amostra("{\"contagem\": 1, \"operacao_id\": 1, \"sucesso\": true,\n\"porta\": 70000\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "invalid value: integer `70000`, expected u16 at line 2 column 14");
  r = ler_amostra("[1, 2, true]\n\n  x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "trailing characters at line 3 column 3");
  // A record refusal comes before trailing text.
  r = ler_amostra("{} x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem, "missing field `contagem`");
}

TEST(Json, ValoresLivres) {
  auto v = ler_valor(R"( {"b":1,"a":{"y":1,"x":2,"y":3},"n":-1,"f":2.5e-3,"s":"\u00e9\/"} )");
  ASSERT_TRUE(v.has_value()) << v.error().texto();
  EXPECT_EQ(valor_compacto(*v), R"({"a":{"x":2,"y":3},"b":1,"f":0.0025,"n":-1,"s":"é/"})");

  // Scalars at the top level, and where a number ends.
  EXPECT_EQ(ler_valor("12")->get<int>(), 12);
  const auto numero = ler_valor("12x");
  ASSERT_FALSE(numero.has_value());
  EXPECT_EQ(numero.error().texto(), "trailing characters at line 1 column 3");
  EXPECT_TRUE(ler_valor("[1,\n2] \n")->is_array());

  // Depth: 127 nested levels in all are read, 128 are refused.
  const std::string v127 = std::string(127, '[') + std::string(127, ']');
  const std::string v128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(ler_valor(v127).has_value());
  const auto fundo = ler_valor(v128);
  ASSERT_FALSE(fundo.has_value());
  EXPECT_EQ(fundo.error().texto(), "recursion limit exceeded at line 1 column 128");
  // Deep input far past the limit is refused without trouble.
  EXPECT_FALSE(ler_valor(std::string(100000, '[')).has_value());

  // Syntax errors keep nlohmann's description, with our position.
  for (const char* mau : {"{\"a\":}", "[1,]", "{\"a\" 1}", "\"\xFF\"", "01", "[1e400]", "nul"}) {
    const auto r = ler_valor(mau);
    ASSERT_FALSE(r.has_value()) << mau;
    EXPECT_NE(r.error().posicao.linha, 0u) << mau;
    EXPECT_EQ(r.error().texto().find("json.exception"), std::string::npos) << r.error().texto();
  }
}

TEST(Json, Escritor) {
  std::string s;
  escrever_texto(s, std::string("a\"\\/\x7f\x01\x1f\x0b\xC3\xA9\xFF", 11));
  EXPECT_EQ(s, "\"a\\\"\\\\/\x7f\\u0001\\u001f\\u000b\xC3\xA9\xEF\xBF\xBD\"");

  const std::string objeto = EscritorObjeto()
                                 .sem_sinal("z", 18446744073709551615u)
                                 .com_sinal("a", -5)
                                 .booleano("ok", true)
                                 .texto_opcional("nada", std::nullopt)
                                 .sem_sinal_opcional("id", 3)
                                 .valor("v", nlohmann::json::parse(R"({"b":1,"a":null})"))
                                 .bruto("r", R"({"x":1})")
                                 .nulo("n")
                                 .terminar();
  EXPECT_EQ(objeto, R"({"z":18446744073709551615,"a":-5,"ok":true,"nada":null,"id":3,)"
                    R"("v":{"a":null,"b":1},"r":{"x":1},"n":null})");
  EXPECT_EQ(EscritorObjeto().terminar(), "{}");
  // A free value holding ill-formed UTF-8 is written, not thrown.
  EXPECT_EQ(valor_compacto(nlohmann::json(std::string("\xC3"))), "\"\xEF\xBF\xBD\"");
}

// The streaming compact writer against the tree's: the same bytes for every value.
TEST(Json, CompactarComoAArvore) {
  const std::string profundo =
      std::string(124, '[') + R"({"b":1,"a":[2,{"d":3,"c":4}]})" + std::string(124, ']');
  const std::string casos[] = {
      R"( {"b":1,"a":{"y":1,"x":2,"y":3},"n":-1,"f":2.5e-3,"s":"\u00e9\/"} )",
      R"({"k":1,"k":{"z":[1,{"k":2,"k":3}],"a":null},"":0,"\"":1,"!":2,"\u0000":3})",
      R"([0, -0, 1e5, 1.5E+2, -2.0, 18446744073709551615, 18446744073709551616, -9223372036854775809])",
      R"(["\b\f\n\r\t\u0001\u001f\u007f", "\ud83d\ude00", "é", "a\"b\\c", ""])",
      "[[], {}, [[]], {\"a\":{}}, true, false, null]",
      "\"só um texto\"",
      " \t\"sem escapes, \x7f e \xE2\x80\xA8\"\n",
      "\"com \\u0061 escape\"",
      "-12.25e-1",
      "{\"\xC3\xA9\":1,\"e\":2,\"\xF0\x9F\x98\x80\":3,\"z\":4}",
      profundo,
  };
  for (const std::string& texto : casos) {
    const auto arvore = ler_valor(texto);
    ASSERT_TRUE(arvore.has_value()) << texto << ": " << arvore.error().texto();
    std::string compacto = "prefix ";
    compactar(compacto, texto);
    EXPECT_EQ(compacto, "prefix " + valor_compacto(*arvore)) << texto;
    EXPECT_EQ(compactar(std::string(texto)), valor_compacto(*arvore)) << texto;
  }
}

// Deep and wide values, with objects that need reordering at every depth: small ones, and ones
// long enough to be reordered only in the last pass (a long string inside), nested in each other,
// inside lists, and dropped as the earlier of two equal keys. The compact text is nlohmann's.
std::string aninhado(int niveis, bool listas, bool desordem, const std::string& folha) {
  std::string s = folha;
  for (int i = 0; i < niveis; ++i) {
    const std::string n = std::to_string(i % 10);
    if (listas && i % 2) {
      s = "[" + n + ",\"\\u00e9\"," + s + ",{\"y\":1,\"x\":2}]";
    } else if (desordem) {
      // The inner value under "m" twice: the first copy is dropped, the last kept.
      s = "{\"z" + n + "\":-0,\"m\":{\"b\":[1,{\"d\":0,\"c\":1}],\"a\":null},\"m\":" + s +
          ",\"a\\n\":1.5E+2,\"a\":\"\\\"\"}";
    } else {
      s = "{\"a\":" + s + "}";
    }
  }
  return s;
}

std::string largo(int membros, bool desordem) {
  std::string s = "{";
  for (int i = 0; i < membros; ++i) {
    const int k = desordem ? (i * 7919) % membros : i;
    if (i) s += ',';
    s += "\"k" + std::to_string(k / 100) + "\\t" + std::to_string(k) + "\":[" + std::to_string(k) +
         ",{\"q\":" + std::to_string(-k) + ",\"p\":\"v\\u0001\"}]";
  }
  return s + "}";
}

TEST(Json, CompactarValoresFundosELargosComoNlohmann) {
  const std::string longa = "\"" + std::string(10000, 'x') + "\\u00e9\\/\"";
  const std::string grande = "{\"zz\":" + longa + ",\"b\":" + longa + ",\"a\":0,\"b\":1}";
  const std::string casos[] = {
      aninhado(126, false, false, longa),
      aninhado(126, true, false, longa),
      aninhado(126, false, true, longa),
      aninhado(126, true, true, longa),
      aninhado(40, false, true, "7"),
      aninhado(60, true, true, grande),
      largo(3000, true),
      largo(3000, false),
      "[" + largo(500, true) + "," + aninhado(30, true, true, largo(200, true)) + "]",
      // The earlier of two equal keys holds a long reordered object, the later a short one.
      "{\"k\":" + grande + ",\"j\":[" + grande + "],\"k\":{\"b\":1,\"a\":2}}",
      "{\"k\":{\"b\":1,\"a\":2},\"k\":" + grande + "}",
      // Keys ordered by their values' bytes, not by their escaped text.
      R"({"#":1,"\"":2,"!":3,"\\":4,"[":5,"\u001f":6,"\n":7,"":8,"\u0000":9,"é":10,"e":11})",
      R"({"!":1,"\"":2,"#":3,"a":{"ab":1,"a":2,"a\u0000":3,"a\"":4}})",
      R"([0,-0,1e5,1.5E+2,-2.0,18446744073709551615,-9223372036854775808,2.5e-3,1e300,{"n":[-1,1E-7]}])",
  };
  for (const std::string& texto : casos) {
    const std::string esperado = nlohmann::json::parse(texto).dump();
    std::string compacto = "prefix ";
    compactar(compacto, texto);
    EXPECT_EQ(compacto, "prefix " + esperado) << texto.substr(0, 200);
    EXPECT_EQ(compactar(std::string(texto)), esperado) << texto.substr(0, 200);
  }
}

// Records read from the text (no node per value) against records read from the tree: the
// same values and the same refusals, at the same places, nested records included.
struct Entrada {
  std::string chave;
  nlohmann::json valor;
  std::string compacto;
  std::uint64_t n = 0;
};

std::expected<std::vector<Entrada>, ErroJson> ler_entradas(const No& raiz) {
  if (raiz.tipo != No::Tipo::lista) return std::unexpected(erro_tipo(raiz, "a sequence"));
  std::vector<Entrada> entradas;
  auto lido = para_cada_elemento(raiz, [&](const No& no) -> std::expected<void, ErroJson> {
    Entrada e;
    nlohmann::json copia;
    const CampoRegisto campos[] = {
        {"chave", true, campo_texto(e.chave)},
        {"valor", true, campo_valor(e.valor)},
        {"copia", false, campo_valor_compacto(e.compacto)},
        {"n", false, campo_u64(e.n)},
    };
    if (auto r = ler_registo(no, "Entrada", campos, 2); !r) return r;
    entradas.push_back(std::move(e));
    return {};
  });
  if (!lido) return std::unexpected(std::move(lido.error()));
  return entradas;
}

TEST(Json, RegistosLidosDoTextoComoDaArvore) {
  const std::string casos[] = {
      R"([{"chave":"a","valor":{"y":[1,2],"x":{"b":1,"a":2}},"copia":{"b":1,"a":[{}]},"n":3}])",
      R"([["a",[1,2,3],{"k":"v","a":1},7], ["b", null]])",
      "[\n  {\"chave\": \"a\", \"valor\": 1,\n   \"chave\": \"b\"}\n]",
      "[{\"chave\":\"a\",\"valor\":1,\"n\":-1}]",
      "[{\"chave\":\"a\",\"outro\":{\"fundo\":[[[1]]]},\n\"n\":\"x\",\"valor\":2}]",
      R"([["a"]])",
      R"([["a",1,null,4,5]])",
      R"([{"valor":1}])",
      R"([{"chave":["não"],"valor":1}])",
      R"([1])",
      R"({"chave":"a"})",
      R"("texto")",
      R"([])",
      "[{\"chave\":\"a\",\"valor\":1}, {\"chave\":\"\\u00e9\",\"valor\":\"x\"},\n {\"n\":1}]",
  };
  for (const std::string& texto : casos) {
    SCOPED_TRACE(texto);
    const auto arvore = ler_documento(texto);
    const auto guardado = ler_documento(texto, 0);
    ASSERT_TRUE(arvore.has_value());
    ASSERT_TRUE(guardado.has_value());
    const auto a = ler_entradas(arvore->raiz);
    const auto b = ler_entradas(guardado->raiz);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().texto(), b.error().texto());
      continue;
    }
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].chave, (*b)[i].chave);
      EXPECT_EQ((*a)[i].valor.dump(), (*b)[i].valor.dump());
      EXPECT_EQ((*a)[i].compacto, (*b)[i].compacto);
      EXPECT_EQ((*a)[i].n, (*b)[i].n);
    }
  }
  // The compact copy is the tree's compact text.
  const auto d =
      ler_documento(R"([{"chave":"a","valor":0,"copia":{"b":[1,{"d":1,"c":2}],"a":"é"}}])", 0);
  ASSERT_TRUE(d.has_value());
  const auto e = ler_entradas(d->raiz);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->at(0).compacto, R"({"a":"é","b":[1,{"c":2,"d":1}]})");
}

// Only the outermost value is kept as text with no levels: a deep body costs no node per value.
TEST(Json, DocumentoSemNiveisGuardaOTexto) {
  const std::string texto = " [1, {\"a\": [2]}]  ";
  const auto d = ler_documento(texto, 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(guardado_como_texto(d->raiz));
  EXPECT_TRUE(d->raiz.elementos.empty());
  EXPECT_EQ(para_valor(d->raiz), nlohmann::json::parse(texto));
  // Errors are found the same way as with every level kept.
  for (const std::string& mau :
       {std::string("[1,]"), std::string("[1] x"), std::string(128, '[') + std::string(128, ']')}) {
    const auto com = ler_documento(mau);
    const auto sem = ler_documento(mau, 0);
    ASSERT_EQ(com.has_value(), sem.has_value()) << mau;
    if (!com) {
      EXPECT_EQ(com.error().texto(), sem.error().texto());
    } else {
      ASSERT_TRUE(com->resto && sem->resto);
      EXPECT_EQ(com->resto->coluna, sem->resto->coluna);
    }
  }
}

// Checking a text keeps nothing of it and refuses what ler_documento refuses, long strings
// without escapes included.
TEST(Json, VerificarDocumentoComoLerDocumento) {
  const std::string casos[] = {
      "\"simples\"",
      " \"com espaço à volta\"\n",
      "\"a\\u0062\"",
      "\"a\" \"b\"",
      "\"\xFF\"",
      "\"\xED\xA0\x80\"",
      "\"\x01\"",
      "\"aberto",
      "\"",
      "\xEF\xBB\xBF\"bom\"",
      "[\"a\", {\"b\": 1}]",
      "[1] x",
      "{\"a\":}",
  };
  for (const std::string& texto : casos) {
    const auto d = ler_documento(texto);
    const auto v = verificar_documento(texto);
    const bool aceite = d.has_value() && !d->resto;
    ASSERT_EQ(v.has_value(), aceite) << texto;
    if (v) continue;
    const auto esperado = d ? erro_resto(*d->resto) : d.error();
    EXPECT_EQ(v.error().texto(), esperado.texto()) << texto;
  }
}

// Strings are checked by the reader itself and taken from the text (the parser is handed them
// empty): values, keys and compact texts come out as nlohmann reads them, and what the reader
// cannot vouch for still gets nlohmann's own refusal at the same byte, also after a long
// string the parser never saw.
TEST(Json, TextosLidosDoProprioDocumento) {
  const std::string longa(70000, 'a');
  const std::string valido[] = {
      R"(["", "a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00\u0000x", "é€😀"])",
      R"({"a":1,"\u0061":2,"":3,"\n":"\ud800\udc00"})",
      "{\"k\":\"" + longa + "\",\"l\":[\"" + longa + "\\u00e9\"]}",
      "\"" + longa + "\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\ud83d\\ude00\\uFFFFé\"",
      "{\"" + longa + "\\u0062\":1,\"" + longa + "b\":2,\"" + longa + "\":[]}",
  };
  for (const std::string& texto : valido) {
    const auto esperado = nlohmann::json::parse(texto);
    const auto v = ler_valor(texto);
    ASSERT_TRUE(v.has_value()) << v.error().texto();
    EXPECT_EQ(*v, esperado);
    EXPECT_TRUE(verificar_documento(texto).has_value());
    std::string compacto;
    compactar(compacto, texto);
    EXPECT_EQ(compacto, esperado.dump());
    const auto guardado = ler_documento(texto, 0);
    ASSERT_TRUE(guardado.has_value());
    std::string do_texto;
    escrever_no_compacto(do_texto, guardado->raiz);
    EXPECT_EQ(do_texto, esperado.dump());
  }

  // A long string read into a record field, and named in a type error.
  std::string s;
  std::uint64_t n = 0;
  const CampoRegisto campos[] = {{"s", true, campo_texto(s)}, {"n", false, campo_u64(n)}};
  ASSERT_TRUE(ler_registo_de_texto("{\"s\":\"" + longa + "\\t\"}", "R", campos, 1));
  EXPECT_EQ(s, longa + "\t");
  const auto tipo = ler_registo_de_texto("{\"s\":\"\",\"n\":\"x\\u00e9\"}", "R", campos, 1);
  ASSERT_FALSE(tipo.has_value());
  EXPECT_EQ(tipo.error().texto(), "invalid type: string \"xé\", expected u64 at line 1 column 21");

  const std::string antes = "[\"" + longa + "\\n\",";
  // What follows the opening quote of a long string, after another long string.
  auto longo = [&](const std::string& resto) { return antes + "\"" + longa + resto; };
  const std::string recusado[] = {
      longo("\\ud800\"]"),
      longo("\\udc00\"]"),
      longo("\\ud800\\u0041\"]"),
      longo("\\ud800\""),
      longo("\\x\"]"),
      longo("\x01\"]"),
      longo("\xC3\"]"),
      longo("\xED\xA0\x80\"]"),
      longo("\xF4\x90\x80\x80\"]"),
      longo("\xC0\xAF\"]"),
      longo("\\u12\"]"),
      longo("\\uzzzz\"]"),
      longo(""),
      longo("\\"),
      longo("\\u"),
      longo("\" \"b\"]"),
      longo("\":1]"),
      antes + "tru\"x\"]",
      antes + "1\"x\"]",
      "{\"" + longa + "\" 1}",
  };

  for (const std::string& texto : recusado) {
    const std::string rotulo = texto.substr(texto.size() - 12);
    std::string mensagem;
    try {
      const auto aceite = nlohmann::json::parse(texto);
      FAIL() << rotulo << " " << aceite.dump();
    } catch (const nlohmann::json::parse_error& e) {
      mensagem = e.what();
    }
    // "[json.exception.parse_error.101] parse error at line 1, column C: description"; a
    // refusal at the end of the text is placed at its last byte.
    const auto coluna = mensagem.find("column ");
    ASSERT_NE(coluna, std::string::npos);
    const std::size_t esperada =
        std::min<std::size_t>(std::stoul(mensagem.substr(coluna + 7)), texto.size());
    const std::string descricao = mensagem.substr(mensagem.find(": ", coluna) + 2);
    const auto lido = ler_valor(texto);
    ASSERT_FALSE(lido.has_value()) << rotulo;
    EXPECT_EQ(lido.error().posicao.coluna, esperada) << rotulo;
    if (rotulo.find("tru") != std::string::npos) {
      // nlohmann would quote the long string again here.
      EXPECT_EQ(lido.error().mensagem,
                "syntax error while parsing value - invalid literal; last read: '\"\",tru\"'");
    } else {
      EXPECT_EQ(lido.error().mensagem, descricao) << rotulo;
    }
    const auto verificado = verificar_documento(texto);
    ASSERT_FALSE(verificado.has_value()) << rotulo;
    EXPECT_EQ(verificado.error().texto(), lido.error().texto()) << rotulo;
    const auto guardado = ler_documento(texto, 0);
    ASSERT_FALSE(guardado.has_value()) << rotulo;
    EXPECT_EQ(guardado.error().texto(), lido.error().texto()) << rotulo;
  }
}

}  // namespace
}  // namespace pratovia::json
