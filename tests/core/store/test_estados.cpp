// State changes: outcomes, the user's repeat and discard, token renewal by user, removal of
// synchronised operations, and what each of them leaves alone.

#include <gtest/gtest.h>

#include <functional>

#include "tests/core/store/fixture.hpp"

namespace pratovia::testing {
namespace {

// Each test enqueues operations, whose ids count up from 1, changes them through the store's
// functions and compares the outbox, sync log and meta tables with snapshots taken before. The
// send outcomes (registar_falha, marcar_recusada, marcar_sincronizada) return no value on success,
// while the user's changes return a bool, where false is a refusal and not an error. Damaged or
// extreme records go in through plantar, which puts a text under an id without the checks of an
// enqueue. The clock stands still unless a test moves it, so stored times can be compared exactly.
TEST_F(StoreTest, DesfechoDeUmIdQueNaoEstaNaFilaSoEscreveORegistoEAHora) {
  // A missing id gives the value false here, not an error. The enqueue that follows takes id 1, so
  // 9 stays absent in the cases below.
  EXPECT_FALSE(atualizar_estado_operacao(a(), 9, "erro", "x").value());
  enfileirar();
  struct Caso {
    const char* nome;
    std::function<Resultado<void>()> desfecho;
    std::string registo;  // the log record's message and success flag, as stored
    bool hora;            // whether the last sync time is set
  };
  const std::vector<Caso> casos = {
      {"registar_falha", [&] { return registar_falha(a(), 9, "falhou"); },
       R"("mensagem":"falhou","operacao_id":9,"sucesso":false})", false},
      {"marcar_recusada", [&] { return marcar_recusada(a(), 9, "HTTP 422"); },
       R"("mensagem":"HTTP 422","operacao_id":9,"sucesso":false})", false},
      {"marcar_sincronizada", [&] { return marcar_sincronizada(a(), 9, MENSAGEM_SINCRONIZADA); },
       R"("mensagem":"Sincronizada com a cloud","operacao_id":9,"sucesso":true})", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    relogio.avancar(std::chrono::milliseconds(250));
    const auto antes = outbox();
    const auto log_antes = sync_log();
    const auto hora_antes = meta("ultima_sincronizacao_ms");
    ASSERT_TRUE(c.desfecho().has_value());
    EXPECT_EQ(outbox(), antes);
    const auto log_depois = sync_log();
    ASSERT_EQ(log_depois.size(), log_antes.size() + 1);
    // The record starts with criado_em, so matching from "mensagem" to the closing brace checks
    // the rest without the time.
    EXPECT_TRUE(log_depois.back().ends_with(c.registo)) << log_depois.back();
    // The failure cases must leave the stored time as it was. The success case must store the
    // clock's present time, which is still the one the call saw because nothing moved the clock
    // since.
    EXPECT_EQ(meta("ultima_sincronizacao_ms"),
              c.hora ? std::optional<std::uint64_t>(unix_ms(relogio.relogio()())) : hora_antes);
  }
  // The user's actions on such an id still write nothing.
  const auto log_antes = sync_log();
  EXPECT_FALSE(alterar_estado_pelo_utilizador(a(), 9, "pendente", true).value());
  EXPECT_EQ(sync_log(), log_antes);
}

TEST_F(StoreTest, TentativasSaturamEOUltimoErroEOMaisRecente) {
  enfileirar();
  auto o = operacao_de_json(outbox().at(1)).value();
  // One below the largest 32-bit unsigned value: the first outcome brings the count to 4294967295
  // and the second must leave it there, where a plain increment would wrap to 0.
  o.tentativas = 4294967294u;
  plantar(1, operacao_para_json(o).value());
  ASSERT_TRUE(registar_falha(a(), 1, "primeiro").has_value());
  ASSERT_TRUE(marcar_recusada(a(), 1, "segundo").has_value());
  auto depois = operacao_de_json(outbox().at(1)).value();
  EXPECT_EQ(depois.tentativas, 4294967295u);
  EXPECT_EQ(depois.ultimo_erro, "segundo");
  EXPECT_EQ(depois.estado, "recusada");
  // Everything else is written back as it was read.
  depois.tentativas = o.tentativas;
  depois.ultimo_erro = o.ultimo_erro;
  depois.estado = o.estado;
  // atualizado_em is part of this comparison. It matches because the clock has not moved since the
  // enqueue; an avancar before the outcomes would break the equality.
  EXPECT_EQ(depois, o);
}

TEST_F(StoreTest, DesfechosDoEnvioMudamQualquerEstado) {
  enfileirar();
  ASSERT_TRUE(alterar_estado_pelo_utilizador(a(), 1, "descartada", false).value());
  ASSERT_TRUE(marcar_recusada(a(), 1, "HTTP 409").has_value());
  EXPECT_EQ(operacao_de_json(outbox().at(1)).value().estado, "recusada");
  // The state goes from descartada to recusada, sincronizado and erro in turn: the outcome
  // functions do not refuse a record because of the state it is in.
  ASSERT_TRUE(marcar_sincronizada(a(), 1, "ok").has_value());
  ASSERT_TRUE(registar_falha(a(), 1, "depois").has_value());
  EXPECT_EQ(operacao_de_json(outbox().at(1)).value().estado, "erro");
}

TEST_F(StoreTest, OUtilizadorNaoMexeNumaSincronizada) {
  enfileirar();
  ASSERT_TRUE(marcar_sincronizada(a(), 1, "ok").has_value());
  const auto antes = outbox();
  const auto log_antes = sync_log();
  EXPECT_FALSE(alterar_estado_pelo_utilizador(a(), 1, "pendente", true).value());
  EXPECT_FALSE(alterar_estado_pelo_utilizador(a(), 1, "descartada", false).value());
  EXPECT_EQ(outbox(), antes);
  EXPECT_EQ(sync_log(), log_antes);
}

TEST_F(StoreTest, RenovarTokenEscolhePeloUtilizador) {
  const std::optional<std::string> sem;
  // These become ids 1 to 6 in order. The empty string is a user of its own, distinct from having
  // none, so ids 1 and 3 belong to different cases.
  const std::optional<std::string> utilizadores[] = {sem, "u1", "", "u2", sem, "u1"};
  for (const auto& u : utilizadores) {
    NovaOperacao n;
    n.tipo = "t";
    n.rota = "/r";
    n.utilizador_id = u;
    n.token = "velho";
    ASSERT_TRUE(enfileirar_operacao(a(), n).has_value());
  }
  ASSERT_TRUE(marcar_sincronizada(a(), 5, "ok").has_value());  // id 5 has none, but is done
  ASSERT_TRUE(registar_falha(a(), 6, "x").has_value());
  // With id 2 refused and id 6 failed, the "u1" case shows that both states still receive a new
  // token.
  definir_estado(2, "recusada");

  struct Caso {
    std::optional<std::string> utilizador;
    std::vector<std::uint64_t> mudadas;
  };
  const Caso casos[] = {
      {sem, {1}},
      {"u1", {2, 6}},
      {"", {3}},
      {"U2", {}},
  };
  for (const auto& c : casos) {
    // Each case has its own token, so the ids found with it in the outbox are exactly those this
    // call changed.
    const std::string token = "novo-" + c.utilizador.value_or("(nenhum)");
    const auto log_antes = sync_log().size();
    EXPECT_EQ(renovar_token(a(), token, c.utilizador).value(), c.mudadas.size());
    std::vector<std::uint64_t> com_token;
    for (auto& [id, texto] : outbox())
      if (operacao_de_json(texto).value().token == token) com_token.push_back(id);
    EXPECT_EQ(com_token, c.mudadas) << token;
    if (c.mudadas.empty()) {
      // A renewal that matches nothing succeeds with 0 and adds no log record.
      EXPECT_EQ(sync_log().size(), log_antes);
    } else {
      EXPECT_EQ(sync_log().size(), log_antes + 1);
      EXPECT_NE(sync_log().back().find("Token renovado em " + std::to_string(c.mudadas.size()) +
                                       " operações locais"),
                std::string::npos);
    }
  }
  EXPECT_EQ(operacao_de_json(outbox().at(5)).value().token, "velho");
}

TEST_F(StoreTest, LimparRemoveAsSincronizadasEDizQuantas) {
  EXPECT_EQ(limpar_sincronizadas(a()).value(), 0u);
  for (int i = 0; i < 6; ++i) enfileirar();
  ASSERT_TRUE(marcar_sincronizada(a(), 2, "ok").has_value());
  ASSERT_TRUE(marcar_sincronizada(a(), 5, "ok").has_value());
  const auto log_antes = sync_log();
  EXPECT_EQ(limpar_sincronizadas(a()).value(), 2u);
  std::vector<std::uint64_t> restam;
  for (auto& [id, t] : outbox()) restam.push_back(id);
  EXPECT_EQ(restam, (std::vector<std::uint64_t>{1, 3, 4, 6}));
  EXPECT_EQ(sync_log(), log_antes);
  EXPECT_EQ(limpar_sincronizadas(a()).value(), 0u);
}

TEST_F(StoreTest, RegistoIlegivelFalhaAsMudancasSemEscreverNada) {
  enfileirar();
  ASSERT_TRUE(marcar_sincronizada(a(), 1, "ok").has_value());
  // This text is valid JSON but has no tipo, so it fails when decoded into an operation, not when
  // parsed. Record 1 is synchronised to give the clean-up something to remove, which the unchanged
  // outbox at the end shows was not removed.
  plantar(2, R"({"id":2})");
  const auto antes = outbox();
  auto renovar = renovar_token(a(), "t", std::nullopt);
  ASSERT_FALSE(renovar.has_value());
  EXPECT_NE(renovar.error().mensagem.find("missing field `tipo`"), std::string::npos)
      << renovar.error().mensagem;
  EXPECT_FALSE(limpar_sincronizadas(a()).has_value());
  EXPECT_FALSE(atualizar_estado_operacao(a(), 2, "erro", "x").has_value());
  EXPECT_FALSE(alterar_estado_pelo_utilizador(a(), 2, "pendente", true).has_value());
  EXPECT_EQ(outbox(), antes);
}

}  // namespace
}  // namespace pratovia::testing
