// The queue from enqueue to removal, with the stored texts compared byte for byte; the
// enqueue's normalisation and refusals; the sync log's keys.

#include <gtest/gtest.h>

#include "tests/core/store/fixture.hpp"

namespace pratovia::testing {
namespace {

using namespace std::chrono_literals;

// Compares what the store writes with literal texts, so a change in field order, number form or
// time format shows up as a failure. The main test follows three operations through their life and
// moves the clock between phases, which makes the times t0, t1 and t2 tell which phase wrote a
// record. Expected log records are built here by joining the fields with no escaping, so a message
// holding a quote or backslash would not match the stored JSON. The remaining tests take one rule
// each: normalisation, the nesting limit, the order of log keys and the cutting of long errors.
std::string registo(std::string_view criado_em, std::string_view mensagem,
                    std::optional<std::uint64_t> id, bool sucesso) {
  return std::string(R"({"criado_em":")") + std::string(criado_em) + R"(","mensagem":")" +
         std::string(mensagem) + R"(","operacao_id":)" + (id ? std::to_string(*id) : "null") +
         R"(,"sucesso":)" + (sucesso ? "true" : "false") + "}";
}

TEST_F(StoreTest, FilaDePontaAPontaComTextosExatos) {
  // A part of a second makes the milliseconds appear in the stored times; at a whole second the
  // text has no fraction, as in 2026-03-01T12:00:00+00:00.
  relogio.avancar(120ms);
  const std::string t0 = "2026-03-01T12:00:00.120+00:00";
  NovaOperacao n;
  n.tipo = "venda";
  n.entidade = "pedido";
  n.metodo = "post";
  n.rota = "api/vendas";
  // The keys are given as b, a, c and stored as a, b, c, because nlohmann::json keeps object keys
  // sorted.
  n.payload = nlohmann::json::parse(R"({"b":1,"a":[true,null,"x\"é"],"c":1.5})");
  n.token = "tk";
  n.utilizador_id = "u1";
  n.chave_idempotencia = "k1";
  n.id_local = "local_0123456789abcdef0123456789abcdef";
  auto primeira = enfileirar_operacao(a(), n).value();
  const std::string texto1 =
      R"({"id":1,"tipo":"venda","entidade":"pedido","metodo":"POST","rota":"/api/vendas",)"
      R"("payload":{"a":[true,null,"x\"é"],"b":1,"c":1.5},"token":"tk","utilizador_id":"u1",)"
      R"("chave_idempotencia":"k1","id_local":"local_0123456789abcdef0123456789abcdef",)"
      R"("estado":"pendente","tentativas":0,"ultimo_erro":null,)"
      R"("criado_em":"2026-03-01T12:00:00.120+00:00","atualizado_em":"2026-03-01T12:00:00.120+00:00"})";
  EXPECT_EQ(outbox().at(1), texto1);
  EXPECT_EQ(operacao_para_json(primeira).value(), texto1);
  // The returned payload was taken back out of the stored text; the record is written around
  // it again byte for byte.
  EXPECT_EQ(primeira.payload.texto, R"({"a":[true,null,"x\"é"],"b":1,"c":1.5})");
  EXPECT_EQ(operacao_em_json(primeira), texto1);
  // proximo_id holds the id the next enqueue will take, so it is 2 once id 1 is used.
  EXPECT_EQ(meta("proximo_id"), 2u);
  EXPECT_EQ(sync_log(),
            (std::vector<std::string>{registo(t0, "Operação guardada no computador", 1, true)}));

  enfileirar("stock", "/api/stock");      // 2
  enfileirar("cliente", "/api/cliente");  // 3

  relogio.avancar(1s);
  const std::string t1 = "2026-03-01T12:00:01.120+00:00";
  // Two failures on one record add up to tentativas 2, and the second message replaces the first
  // in ultimo_erro. The log keeps both.
  ASSERT_TRUE(registar_falha(a(), 2, "HTTP 503").has_value());
  ASSERT_TRUE(registar_falha(a(), 2, "sem ligação").has_value());
  ASSERT_TRUE(marcar_recusada(a(), 3, "HTTP 422: inválido").has_value());
  ASSERT_TRUE(marcar_sincronizada(a(), 1, MENSAGEM_SINCRONIZADA).has_value());
  EXPECT_EQ(outbox().at(2),
            R"({"id":2,"tipo":"stock","entidade":null,"metodo":"POST","rota":"/api/stock",)"
            R"("payload":null,"token":null,"utilizador_id":null,"chave_idempotencia":null,)"
            R"("id_local":null,"estado":"erro","tentativas":2,"ultimo_erro":"sem ligação",)"
            R"("criado_em":"2026-03-01T12:00:00.120+00:00","atualizado_em":")" +
                t1 + R"("})");
  auto sincronizada = operacao_de_json(outbox().at(1)).value();
  EXPECT_EQ(sincronizada.estado, "sincronizado");
  // A successful send does not count as an attempt: this record never failed, so it stays at 0
  // with no error.
  EXPECT_EQ(sincronizada.tentativas, 0u);
  EXPECT_EQ(sincronizada.ultimo_erro, std::nullopt);
  EXPECT_EQ(sincronizada.atualizado_em, t1);
  EXPECT_EQ(ler_ultima_sincronizacao(a()).value(), t1);

  EXPECT_EQ(ids(listar_por_estado(a(), "erro", 10).value()), (std::vector<std::uint64_t>{2}));
  // An operation in erro is still due to be sent and is listed here, while the refused id 3 and
  // the synchronised id 1 are not.
  EXPECT_EQ(ids(listar_pendentes(a(), 10).value()), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ids(listar_historico(a(), std::nullopt, 2).value()),
            (std::vector<std::uint64_t>{3, 2}));
  // The second page passes the last id of the first page, 2. That bound is exclusive, so the page
  // starts at id 1 with no record repeated.
  EXPECT_EQ(ids(listar_historico(a(), 2, 2).value()), (std::vector<std::uint64_t>{1}));
  // mais_antiga_pendente is set although pendentes is 0: the failing id 2 still waits to be sent,
  // so its criado_em counts as the oldest.
  auto resumo = resumo_fila(a(), false).value();
  EXPECT_EQ(resumo_fila_para_json(resumo),
            R"({"pendentes":0,"erros":1,"sincronizadas":1,"recusadas":1,)"
            R"("mais_antiga_pendente":"2026-03-01T12:00:00.120+00:00","ultima_copia":null,)"
            R"("ultima_sincronizacao":")" +
                t1 + R"(","caminho_dados":")" + a().caminho.string() +
                R"(","online":false,"sincronizando":false,"versao":"0.5.0","cloud_url":""})");

  // The user repeats the refused one and discards the failing one.
  relogio.avancar(1s);
  const std::string t2 = "2026-03-01T12:00:02.120+00:00";
  // The last argument chooses whether the attempts and the error are cleared. With true the
  // repeated record ends at 0 attempts and no error; with false the discarded one keeps its 2
  // attempts and "sem ligação".
  EXPECT_TRUE(alterar_estado_pelo_utilizador(a(), 3, "pendente", true).value());
  EXPECT_TRUE(alterar_estado_pelo_utilizador(a(), 2, "descartada", false).value());
  EXPECT_FALSE(alterar_estado_pelo_utilizador(a(), 1, "pendente", true).value());
  auto repetida = operacao_de_json(outbox().at(3)).value();
  EXPECT_EQ(repetida.estado, "pendente");
  EXPECT_EQ(repetida.tentativas, 0u);
  EXPECT_EQ(repetida.ultimo_erro, std::nullopt);
  EXPECT_EQ(repetida.atualizado_em, t2);
  auto descartada = operacao_de_json(outbox().at(2)).value();
  EXPECT_EQ(descartada.estado, "descartada");
  EXPECT_EQ(descartada.tentativas, 2u);
  EXPECT_EQ(descartada.ultimo_erro, "sem ligação");

  // Token renewal skips the synchronised one; the others have no utilizador_id.
  EXPECT_EQ(renovar_token(a(), "novo", std::nullopt).value(), 2u);
  // The discarded record is renewed as well; being discarded does not exclude it the way being
  // synchronised does.
  EXPECT_EQ(operacao_de_json(outbox().at(2)).value().token, "novo");
  EXPECT_EQ(operacao_de_json(outbox().at(3)).value().token, "novo");
  EXPECT_EQ(operacao_de_json(outbox().at(1)).value().token, "tk");

  EXPECT_EQ(limpar_sincronizadas(a()).value(), 1u);
  EXPECT_EQ(limpar_sincronizadas(a()).value(), 0u);
  // The clean-up leaves the discarded id 2 and the pending id 3 in the outbox.
  EXPECT_EQ(outbox().size(), 2u);
  EXPECT_FALSE(outbox().contains(1));

  // The refused user change on id 1 and both clean-ups left no record. Records of one phase share
  // the same criado_em, so their order here comes from the log's keys and not from that field.
  EXPECT_EQ(sync_log(), (std::vector<std::string>{
                            registo(t0, "Operação guardada no computador", 1, true),
                            registo(t0, "Operação guardada no computador", 2, true),
                            registo(t0, "Operação guardada no computador", 3, true),
                            registo(t1, "HTTP 503", 2, false),
                            registo(t1, "sem ligação", 2, false),
                            registo(t1, "HTTP 422: inválido", 3, false),
                            registo(t1, "Sincronizada com a cloud", 1, true),
                            registo(t2, "Operação pendente pelo utilizador", 3, true),
                            registo(t2, "Operação descartada pelo utilizador", 2, true),
                            registo(t2, "Token renovado em 2 operações locais", std::nullopt, true),
                        }));

  // Ids continue after removals and after a reopen.
  EXPECT_EQ(enfileirar().id, 4u);
  reabrir();
  EXPECT_EQ(enfileirar().id, 5u);
  EXPECT_EQ(meta("proximo_id"), 6u);
}

TEST_F(StoreTest, EnfileirarNormalizaMetodoERota) {
  struct Caso {
    std::string metodo, rota, metodo_guardado, rota_guardada;
  };
  // A route gets a leading "/" when it does not start with one, and nothing is trimmed or
  // collapsed: " espaço" becomes "/ espaço" and "//duas" stays. The method is uppercased by
  // Unicode rules, so "ß" becomes "SS" and the text can change length. An empty method stays
  // empty.
  const Caso casos[] = {
      {"post", "api/x", "POST", "/api/x"},         {"PaTcH", "/api/x", "PATCH", "/api/x"},
      {"straße", "//duas", "STRASSE", "//duas"},   {"", "", "", "/"},
      {"delete", " espaço", "DELETE", "/ espaço"}, {"put", "   ", "PUT", "/   "},
  };
  for (const auto& c : casos) {
    NovaOperacao n;
    n.tipo = "t";
    n.metodo = c.metodo;
    n.rota = c.rota;
    auto o = enfileirar_operacao(a(), n).value();
    EXPECT_EQ(o.metodo, c.metodo_guardado) << c.metodo;
    EXPECT_EQ(o.rota, c.rota_guardada) << c.rota;
    // The caller gets the same operation that a later read of the stored text would give.
    EXPECT_EQ(operacao_de_json(outbox().at(o.id)).value(), o);
    EXPECT_EQ(o.criado_em, o.atualizado_em);
  }
}

nlohmann::json aninhado(std::size_t niveis) {
  nlohmann::json v = 0;
  // Wraps the value in one more array per round: 0 levels give 0, and 2 levels give [[0]]. The
  // explicit array call is needed because a braced json with a single element may be taken as a
  // copy instead of an array.
  for (std::size_t i = 0; i < niveis; ++i) v = nlohmann::json::array({v});
  return v;
}

TEST_F(StoreTest, EnfileirarRecusaUmRegistoQueNaoSeLeria) {
  // The record is one level; its payload may nest 126 more.
  NovaOperacao aceite;
  aceite.tipo = "t";
  aceite.rota = "/r";
  // 126 levels plus the record's own make 127, which is accepted; one more makes 128 and is
  // refused.
  aceite.payload = aninhado(126);
  EXPECT_EQ(enfileirar_operacao(a(), aceite).value().id, 1u);

  NovaOperacao recusada = aceite;
  recusada.payload = aninhado(127);
  auto r = enfileirar_operacao(a(), recusada);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().mensagem.find("recursion limit exceeded"), std::string::npos)
      << r.error().mensagem;
  // Nothing of it is stored, and the listings still read.
  EXPECT_EQ(outbox().size(), 1u);
  // A refused enqueue does not use up an id: the next free one is still 2, and the last enqueue
  // below gets it.
  EXPECT_EQ(meta("proximo_id"), 2u);
  EXPECT_EQ(sync_log().size(), 1u);
  EXPECT_EQ(listar_pendentes(a(), 10).value().size(), 1u);
  EXPECT_EQ(enfileirar().id, 2u);
}

TEST_F(StoreTest, RegistosNoMesmoInstanteOuComORelogioAtrasadoFicamTodos) {
  // The clock stands still: every record has the same clock key.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(registar_log(a(), i, true, "m" + std::to_string(i)));
  relogio.avancar(-1h);  // the clock is set back
  ASSERT_TRUE(registar_log(a(), std::nullopt, false, "depois"));
  auto log = sync_log_com_chaves();
  ASSERT_EQ(log.size(), 6u);
  std::vector<std::uint64_t> chaves;
  for (auto& [k, t] : log) chaves.push_back(k);
  const std::uint64_t base = chave_log(Instante(std::chrono::nanoseconds(INSTANTE_BASE_NS)));
  // A key that is already taken moves on to the next number, giving base to base + 4 for the five
  // records. The sixth has an earlier clock key but still goes after the last one, at base + 5, so
  // key order stays the order of writing.
  EXPECT_EQ(chaves,
            (std::vector<std::uint64_t>{base, base + 1, base + 2, base + 3, base + 4, base + 5}));
  // Just the key is moved forward; criado_em keeps what the clock said, an hour earlier.
  EXPECT_EQ(log.at(base + 5), registo("2026-03-01T11:00:00+00:00", "depois", std::nullopt, false));
}

TEST(ChaveLog, MilissegundosVezesMilMaisOsNanossegundosRestantes) {
  const auto em = [](std::int64_t ns) { return chave_log(Instante(std::chrono::nanoseconds(ns))); };
  EXPECT_EQ(em(1'000'000'000), 1'000'000u);
  // 1,234,567,891 ns is 1234 whole milliseconds, giving 1,234,000, and the remainder by 1000 adds
  // 891. The 567 microseconds between them do not enter the key.
  EXPECT_EQ(em(1'234'567'891), 1'234'000u + 891u);
  EXPECT_EQ(em(1'234'567'800), 1'234'000u + 800u);
  // The remainder is taken as non-negative, so -5 gives 1000 - 5 = 995.
  EXPECT_EQ(em(-5), 995u);  // before 1970: the ms part is 0
}

TEST_F(StoreTest, TextosDeErroLongosSaoCortados) {
  enfileirar();
  const std::string longo(700, 'e');
  // The mark is added after the 600 kept characters and does not count towards them. The operation
  // and its log record hold the same cut text.
  const std::string cortado = std::string(600, 'e') + "…";
  ASSERT_TRUE(registar_falha(a(), 1, longo).has_value());
  EXPECT_EQ(operacao_de_json(outbox().at(1)).value().ultimo_erro, cortado);
  EXPECT_EQ(sync_log().back(), registo("2026-03-01T12:00:00+00:00", cortado, 1, false));
}

}  // namespace
}  // namespace pratovia::testing
