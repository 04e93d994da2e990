/*
 * Pins down how Operacao and NovaOperacao are written to and read from JSON, to the exact bytes
 * and, for most refusals, the exact message and column. Two fixtures, one filled in and one with
 * little more than the required members, pass through escrita to give text that the read tests
 * parse and compare. The refusal tests make bad records by editing the minimal text, describe each
 * in a Recusa and check it through verificar. Those edits search for keys and commas, so they
 * depend on the compact layout that the first tests fix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/armazenamento/operacao.hpp"

namespace pratovia {
namespace {

// Sets the optional members too, so that a member lost or swapped in writing or reading shows up.
Operacao operacao_completa() {
  Operacao o;
  o.id = 7;
  o.tipo = "criar_pedido";
  o.entidade = "pedido";
  o.metodo = "POST";
  o.rota = "/pedidos";
  // The keys are given as b, a on purpose: the written text must show them sorted as a, b,
  // although the record's own members keep declaration order.
  o.payload = nlohmann::json::parse(R"({"b":2,"a":[1,"x",null]})");
  o.token = "tok";
  o.utilizador_id = "u1";
  o.chave_idempotencia = "chave-1";
  o.id_local = "local_0123456789abcdef0123456789abcdef";
  o.estado = "erro";
  o.tentativas = 3;
  o.ultimo_erro = "falhou";
  o.criado_em = "2026-03-01T12:00:00.120+00:00";
  o.atualizado_em = "2026-03-01T12:00:01+00:00";
  return o;
}

// Leaves the optional members, the payload and tentativas at their defaults, which the tests
// expect to be written as null, null and 0. com, sem and aninhado edit the text of this record.
Operacao operacao_minima() {
  Operacao o;
  o.id = 1;
  o.tipo = "t";
  o.metodo = "POST";
  o.rota = "/r";
  o.estado = "pendente";
  o.criado_em = "2026-03-01T12:00:00+00:00";
  o.atualizado_em = "2026-03-01T12:00:00+00:00";
  return o;
}

// A failed write is recorded with EXPECT and yields an empty text. ASSERT cannot be used here
// because it returns without a value, and the function returns a string.
std::string escrita(const Operacao& o) {
  auto texto = operacao_para_json(o);
  EXPECT_TRUE(texto.has_value());
  return texto.value_or("");
}

// The stored text keeps declaration order; the object value (the listings) is in key order.
TEST(Operacao, OrdemDosMembrosNoTextoENoValor) {
  const Operacao o = operacao_completa();
  EXPECT_EQ(
      escrita(o),
      R"({"id":7,"tipo":"criar_pedido","entidade":"pedido","metodo":"POST","rota":"/pedidos",)"
      R"("payload":{"a":[1,"x",null],"b":2},"token":"tok","utilizador_id":"u1",)"
      R"("chave_idempotencia":"chave-1","id_local":"local_0123456789abcdef0123456789abcdef",)"
      R"("estado":"erro","tentativas":3,"ultimo_erro":"falhou",)"
      R"("criado_em":"2026-03-01T12:00:00.120+00:00","atualizado_em":"2026-03-01T12:00:01+00:00"})");

  const std::string valor = operacao_para_valor(o).dump();
  // The member names in alphabetical order. The loop looks for each one with its quotes and colon,
  // so `id` is not mistaken for `id_local`, and requires positions that never go backwards.
  const char* ordem[] = {"atualizado_em", "chave_idempotencia",
                         "criado_em",     "entidade",
                         "estado",        "id",
                         "id_local",      "metodo",
                         "payload",       "rota",
                         "tentativas",    "tipo",
                         "token",         "ultimo_erro",
                         "utilizador_id"};
  std::size_t anterior = 0;
  for (const char* chave : ordem) {
    const auto pos = valor.find(std::string("\"") + chave + "\":");
    ASSERT_NE(pos, std::string::npos) << chave;
    EXPECT_GE(pos, anterior) << chave;
    anterior = pos;
  }
  // The id must stay unsigned in the value, or ids above the largest signed 64-bit number would
  // not fit.
  EXPECT_EQ(operacao_para_valor(o)["id"].type(), nlohmann::json::value_t::number_unsigned);
}

TEST(Operacao, OpcionaisAusentesEscritosComoNull) {
  EXPECT_EQ(
      escrita(operacao_minima()),
      R"({"id":1,"tipo":"t","entidade":null,"metodo":"POST","rota":"/r","payload":null,)"
      R"("token":null,"utilizador_id":null,"chave_idempotencia":null,"id_local":null,)"
      R"("estado":"pendente","tentativas":0,"ultimo_erro":null,)"
      R"("criado_em":"2026-03-01T12:00:00+00:00","atualizado_em":"2026-03-01T12:00:00+00:00"})");
  const auto valor = operacao_para_valor(operacao_minima());
  // An absent optional still has its key: the count stays at 15 and the value is null.
  EXPECT_EQ(valor.size(), 15u);
  EXPECT_TRUE(valor["ultimo_erro"].is_null());
}

TEST(Operacao, EscreverLerEscreverDaOsMesmosBytes) {
  Operacao estranha = operacao_completa();
  // Mixes characters that need escaping with some that do not, and text outside ASCII. The space
  // after \x7f also ends the hex escape, which would otherwise take in the c of `ctrl`.
  estranha.tipo = "aspas \" barra \\ / del \x7f ctrl \x01\x1f tab\t nl\n é 日本";
  // The largest u64 would be rounded if it went through a double, and the smallest i64 must keep
  // its integer form. 0.1 and 1e300 check that floating point numbers come back to the same text.
  estranha.payload = nlohmann::json::parse(
      R"({"z":{"grande":18446744073709551615,"menor":-9223372036854775808},"f":0.1,"e":1e300})");
  estranha.tentativas = std::numeric_limits<std::uint32_t>::max();
  estranha.id = std::numeric_limits<std::uint64_t>::max();
  for (const Operacao& o : {operacao_completa(), operacao_minima(), estranha}) {
    const std::string primeira = escrita(o);
    const auto lida = operacao_de_json(primeira);
    ASSERT_TRUE(lida.has_value()) << lida.error().texto();
    // Equality compares the values, and the second write below compares the bytes, so a difference
    // that one check misses can still fail the other.
    EXPECT_EQ(*lida, o);
    EXPECT_EQ(escrita(*lida), primeira);
  }
}

TEST(Operacao, EscapesDosTextos) {
  Operacao o = operacao_minima();
  o.tipo = "q\"b\\s/d\x7f\x01\x1f\b\f\n\r\t\xc3\xa9";
  // Added on its own because assignment from a C string stops at the first NUL.
  o.tipo += '\0';
  const std::string texto = escrita(o);
  EXPECT_NE(texto.find(R"("tipo":"q\"b\\s/d)"
                       "\x7f"
                       R"(\u0001\u001f\b\f\n\r\t)"
                       "\xc3\xa9"
                       R"(\u0000")"),
            std::string::npos)
      << texto;
  // The payload's strings follow the same rules.
  o.payload = std::string("/\x1f\x7f\xc3\xa9");
  EXPECT_NE(escrita(o).find("\"payload\":\"/\\u001f\x7f\xc3\xa9\""), std::string::npos);
}

TEST(Operacao, TextoForaDeUtf8NaoEstragaOJson) {
  Operacao o = operacao_minima();
  // 0xff is not valid anywhere in UTF-8, and the lone 0xc3 below opens a two-byte sequence that
  // never ends. Both must still give a text that can be read again.
  o.ultimo_erro = std::string("erro \xff do sistema");
  o.payload = std::string("\xc3");
  const std::string texto = escrita(o);
  const auto lida = operacao_de_json(texto);
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  // EF BF BD is U+FFFD, the replacement character, here one for each bad byte. The original byte
  // is gone, so such a record does not read back equal to the one written.
  EXPECT_EQ(*lida->ultimo_erro, "erro \xEF\xBF\xBD do sistema");
  EXPECT_EQ(lida->payload, "\xEF\xBF\xBD");
}

TEST(Operacao, LeituraToleranteDoQueAParteDeixa) {
  // An unknown member is skipped (its value must still be JSON) and gone after the next write.
  std::string texto = escrita(operacao_minima());
  // Position 1 is just after the opening brace, and the inserted text brings its own comma, so the
  // result is still one valid object.
  texto.insert(1, R"("extra":{"x":[1,2,{"y":null}]},)");
  auto lida = operacao_de_json(texto);
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  EXPECT_EQ(escrita(*lida), escrita(operacao_minima()));

  // Missing optional texts read as absent.
  lida = operacao_de_json(
      R"({"id":1,"tipo":"t","metodo":"POST","rota":"/r","payload":null,"estado":"pendente",)"
      R"("tentativas":0,"criado_em":"2026-03-01T12:00:00+00:00","atualizado_em":"2026-03-01T12:00:00+00:00"})");
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  // The payload is written out as null in this text because, unlike the optional texts, it may not
  // be left out; Recusas checks that.
  EXPECT_EQ(*lida, operacao_minima());

  // White space around the value; the array form of the 15 values.
  EXPECT_TRUE(operacao_de_json(" \t\r\n" + escrita(operacao_minima()) + " \r\n\t").has_value());
  lida = operacao_de_json(R"([1,"t",null,"POST","/r",null,null,null,null,null,"pendente",0,null,)"
                          R"("2026-03-01T12:00:00+00:00","2026-03-01T12:00:00+00:00"])");
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  // In the array form position alone names a value, in declaration order, so absent optionals need
  // a null to hold their place.
  EXPECT_EQ(*lida, operacao_minima());

  // The largest u32 is a valid `tentativas`.
  lida = operacao_de_json(
      R"({"id":1,"tipo":"t","metodo":"POST","rota":"/r","payload":null,"estado":"pendente",)"
      R"("tentativas":4294967295,"criado_em":"c","atualizado_em":"a"})");
  // The dates "c" and "a" are accepted here: reading takes both timestamps as plain text without
  // checking their format.
  ASSERT_TRUE(lida.has_value());
  EXPECT_EQ(lida->tentativas, 4294967295u);
}

TEST(Operacao, PayloadGuardaOValorLidoNaoOsBytes) {
  auto lida = operacao_de_json(
      R"({"id":1,"tipo":"t","metodo":"POST","rota":"/r","estado":"pendente","tentativas":0,)"
      R"("criado_em":"c","atualizado_em":"a",)"
      R"("payload":{"b":1,"a":{"k":1,"k":2},"u":18446744073709551615,"i":-9223372036854775808,"d":1.50}})");
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  const nlohmann::json payload = lida->payload.valor();
  // Of two equal keys the later one wins, so k is 2 and the first value is gone.
  EXPECT_EQ(payload["a"]["k"], 2);
  EXPECT_TRUE(payload["u"].is_number_unsigned());
  EXPECT_TRUE(payload["i"].is_number_integer());
  EXPECT_FALSE(payload["i"].is_number_float());
  // What is written comes from the parsed value: keys are sorted, 1.50 becomes 1.5, and the two
  // extreme integers keep their digits.
  const std::string texto = escrita(*lida);
  EXPECT_NE(texto.find(R"("payload":{"a":{"k":2},"b":1,"d":1.5,"i":-9223372036854775808,)"
                       R"("u":18446744073709551615})"),
            std::string::npos)
      << texto;
}

// One input that must be refused, with the message and column expected. caso only labels the
// failure output.
struct Recusa {
  const char* caso;
  std::string texto;
  std::string mensagem;
  std::size_t coluna;  // where reading stopped (all cases are on line 1)
};

// Column of the last byte of the first `marca` in `texto` at or after `desde`.
std::size_t apos(const std::string& texto, std::string_view marca, std::size_t desde = 0) {
  const auto pos = texto.find(marca, desde);
  EXPECT_NE(pos, std::string::npos) << marca;
  // Offset plus length is the 1-based column of the last byte. In `{"id":-1,` the mark `-1` starts
  // at offset 6 and is 2 long, so the column is 8.
  return pos + marca.size();
}

// A complete record with the value of one member replaced.
std::string com(std::string_view membro, std::string_view valor) {
  const std::string texto = escrita(operacao_minima());
  // membro must be a key of the minimal record, since the search result is used unchecked. The old
  // value is taken to end at the next comma or brace, which holds because no value in that record
  // contains either. com("id", "-1") turns `"id":1,` into `"id":-1,`.
  const std::string chave = "\"" + std::string(membro) + "\":";
  const auto inicio = texto.find(chave) + chave.size();
  const auto fim = texto.find_first_of(",}", inicio);
  return texto.substr(0, inicio) + std::string(valor) + texto.substr(fim);
}

// A complete record without one member.
std::string sem(std::string_view membro) {
  const std::string texto = escrita(operacao_minima());
  const std::string chave = "\"" + std::string(membro) + "\":";
  const auto pos = texto.find(chave);
  const auto fim = texto.find_first_of(",}", pos + chave.size());
  // Cuts from the key through the comma after its value, so it suits any member but the last,
  // whose value is followed by the closing brace.
  return texto.substr(0, pos) + texto.substr(fim + 1);
}

// A record whose payload nests `niveis` arrays.
std::string aninhado(std::size_t niveis) {
  // As many closing as opening brackets, so depth is the one thing that can be wrong with the
  // text.
  return com("payload", std::string(niveis, '[') + std::string(niveis, ']'));
}

// Takes a result without a value, so that one helper serves both record types once so_erro has
// dropped theirs. The ASSERT comes first because error() may not be read on a success. texto()
// must be the message followed by the position.
void verificar(const Recusa& c, const std::expected<void, json::ErroJson>& lida) {
  ASSERT_FALSE(lida.has_value()) << c.caso;
  EXPECT_EQ(lida.error().mensagem, c.mensagem) << c.caso << ": " << c.texto;
  EXPECT_EQ(lida.error().posicao.linha, 1u) << c.caso;
  EXPECT_EQ(lida.error().posicao.coluna, c.coluna) << c.caso << ": " << c.texto;
  EXPECT_EQ(lida.error().texto(), c.mensagem + " at line 1 column " + std::to_string(c.coluna));
}

template <typename T>
std::expected<void, json::ErroJson> so_erro(const std::expected<T, json::ErroJson>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

TEST(Operacao, Recusas) {
  // Fifteen values with the closing bracket left off, so the lists of 14 and 16 below can both be
  // made from it.
  const std::string quinze =
      R"([1,"t",null,"POST","/r",null,null,null,null,null,"pendente",0,null,"c","a")";
  const std::string registo = escrita(operacao_minima());
  const std::string id_negativo = com("id", "-1");
  const std::string id_real = com("id", "1.5");
  const std::string id_texto = com("id", R"("1")");
  const std::string tentativas = com("tentativas", "4294967296");
  const std::string metodo_null = com("metodo", "null");
  const std::string sem_tipo = sem("tipo");
  const std::string sem_payload = sem("payload");
  // Cutting at the last comma removes the fifteenth value, and the bracket then closes a list of
  // 14.
  const std::string catorze = quinze.substr(0, quinze.rfind(',')) + "]";
  const std::string dezasseis = quinze + ",1]";
  const std::string profundo = aninhado(127);
  // A bad value is reported at its last byte, a missing member or a wrong count at the closing
  // bracket or brace, and a repeated member at the closing quote of its second key: column 12 in
  // `{"id":1,"id":2}`. For trailing characters white space is skipped first, so the column is that
  // of the x, four past the record.
  const Recusa casos[] = {
      {"id negativo", id_negativo, "invalid value: integer `-1`, expected u64",
       apos(id_negativo, "-1")},
      {"id fracionario", id_real, "invalid type: floating point `1.5`, expected u64",
       apos(id_real, "1.5")},
      {"id texto", id_texto, R"(invalid type: string "1", expected u64)", apos(id_texto, R"("1")")},
      {"tentativas 2^32", tentativas, "invalid value: integer `4294967296`, expected u32",
       apos(tentativas, "4294967296")},
      {"campo repetido", R"({"id":1,"id":2})", "duplicate field `id`", 12},
      {"sem tipo", sem_tipo, "missing field `tipo`", sem_tipo.size()},
      {"sem payload", sem_payload, "missing field `payload`", sem_payload.size()},
      {"metodo null", metodo_null, "invalid type: null, expected a string",
       apos(metodo_null, R"("metodo":null)")},
      {"array de 14", catorze, "invalid length 14, expected struct Operacao with 15 elements",
       catorze.size()},
      {"array de 16", dezasseis, "invalid length 16, expected struct Operacao with 15 elements",
       dezasseis.size()},
      {"caracteres a seguir", registo + " \t x", "trailing characters", registo.size() + 4},
      {"segundo valor a seguir", registo + "{}", "trailing characters", registo.size() + 1},
      {"nem objeto nem array", R"("texto")",
       R"(invalid type: string "texto", expected struct Operacao)", 7},
      // The record's object is level 1: the 127th array of the payload is level 128.
      {"profundidade 128", profundo, "recursion limit exceeded",
       apos(profundo, "\"payload\":") + 127},
      {"marca de ordem de bytes", "\xEF\xBB\xBF" + registo, "expected value", 1},
  };
  for (const Recusa& c : casos) verificar(c, so_erro(operacao_de_json(c.texto)));

  // 127 levels in all (the record and 126 in its payload) are accepted.
  const auto lida = operacao_de_json(aninhado(126));
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  EXPECT_EQ(escrita(*lida), aninhado(126));

  // Empty input is a syntax error at its end.
  const auto vazia = operacao_de_json("");
  ASSERT_FALSE(vazia.has_value());
  // Only the end of the text is compared, which leaves the wording of the syntax message open.
  // Column 0 means that not one byte was read.
  EXPECT_TRUE(vazia.error().texto().ends_with(" at line 1 column 0")) << vazia.error().texto();
}

TEST(Operacao, ErroDeSintaxeTemPosicaoELinha) {
  const auto lida = operacao_de_json("{\n  \"id\": tru\n}");
  ASSERT_FALSE(lida.has_value());
  EXPECT_NE(lida.error().texto().find("syntax error"), std::string::npos) << lida.error().texto();
  EXPECT_TRUE(lida.error().texto().ends_with(" at line 2 column 12")) << lida.error().texto();
}

TEST(NovaOperacao, PadroesEObrigatorios) {
  auto lida = nova_operacao_de_json(R"({"tipo":"venda","rota":"pedidos"})");
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  NovaOperacao esperada;
  esperada.tipo = "venda";
  esperada.rota = "pedidos";
  // A default-constructed NovaOperacao holds the same defaults that the reader fills in, so
  // setting the two required members is enough to match.
  EXPECT_EQ(*lida, esperada);
  EXPECT_EQ(lida->metodo, "POST");
  EXPECT_TRUE(lida->payload.nulo());
  EXPECT_EQ(metodo_padrao(), "POST");

  // Texts are taken as they are, empty ones included; explicit nulls of optional members.
  lida = nova_operacao_de_json(
      R"({"tipo":"","rota":" ","metodo":"get","payload":null,"entidade":null,"token":"t",)"
      R"("utilizador_id":"u","chave_idempotencia":"k","id_local":"l","outro":1})");
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  EXPECT_EQ(lida->tipo, "");
  EXPECT_EQ(lida->rota, " ");
  // The method is kept as written, in lower case here. It may be left out, but an explicit null is
  // refused in the cases below, unlike for the optional members.
  EXPECT_EQ(lida->metodo, "get");
  EXPECT_FALSE(lida->entidade.has_value());
  EXPECT_EQ(lida->id_local, "l");

  // The array form needs the first four values; the rest take their defaults.
  lida = nova_operacao_de_json(R"(["venda",null,"PUT","/p"])");
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  // The order is tipo, entidade, metodo, rota, so the array form has to give a method to reach the
  // route and the POST default does not come into play.
  EXPECT_EQ(lida->metodo, "PUT");
  EXPECT_TRUE(lida->payload.nulo());
  lida = nova_operacao_de_json(R"(["venda",null,"PUT","/p",{"a":1},"t","u","k","l"])");
  ASSERT_TRUE(lida.has_value()) << lida.error().texto();
  EXPECT_EQ(lida->payload.valor()["a"], 1);
  EXPECT_EQ(lida->id_local, "l");

  // Ten values, one more than the struct has.
  const std::string dez = R"(["v",null,"POST","/p",null,null,null,null,null,null])";
  // Positions follow the rules seen for Operacao: the missing tipo is reported at column 13, the
  // closing brace. A list of 3 is refused for lacking the first four values, yet the message names
  // the full count of 9.
  const Recusa casos[] = {
      {"sem tipo", R"({"rota":"/p"})", "missing field `tipo`", 13},
      {"sem rota", R"({"tipo":"v"})", "missing field `rota`", 12},
      {"metodo null", R"({"tipo":"v","rota":"/p","metodo":null})",
       "invalid type: null, expected a string", 37},
      {"tipo null", R"({"tipo":null,"rota":"/p"})", "invalid type: null, expected a string", 12},
      {"array de 3", R"(["v",null,"POST"])",
       "invalid length 3, expected struct NovaOperacao with 9 elements", 17},
      {"array de 10", dez, "invalid length 10, expected struct NovaOperacao with 9 elements",
       dez.size()},
      {"numero", "5", "invalid type: integer `5`, expected struct NovaOperacao", 1},
      {"repetido", R"({"tipo":"a","tipo":"b","rota":"/"})", "duplicate field `tipo`", 18},
  };
  for (const Recusa& c : casos) verificar(c, so_erro(nova_operacao_de_json(c.texto)));
}

// An operation in error is still open, as a pending one is; refused, synchronised and discarded
// ones are closed.
TEST(Operacao, EstadosFinais) {
  EXPECT_FALSE(estado_final(ESTADO_PENDENTE));
  EXPECT_FALSE(estado_final(ESTADO_ERRO));
  EXPECT_TRUE(estado_final(ESTADO_RECUSADA));
  EXPECT_TRUE(estado_final(ESTADO_SINCRONIZADO));
  EXPECT_TRUE(estado_final(ESTADO_DESCARTADA));
}

}  // namespace
}  // namespace pratovia
