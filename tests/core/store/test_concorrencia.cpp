// Several threads on one store: ids stay unique and consecutive, a rewrite never brings an
// older copy back, and log records written at the same instant are all kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "tests/core/store/fixture.hpp"

namespace pratovia::testing {
namespace {

TEST_F(StoreTest, EnfileiramentosSimultaneosTemIdsUnicosEConsecutivos) {
  constexpr int threads = 8;
  constexpr int por_thread = 10;
  std::vector<std::vector<std::uint64_t>> obtidos(threads);
  {
    std::vector<std::jthread> grupo;
    for (int t = 0; t < threads; ++t) {
      grupo.emplace_back([&, t] {
        for (int i = 0; i < por_thread; ++i) {
          NovaOperacao n;
          n.tipo = "t" + std::to_string(t);
          n.rota = "/r";
          n.payload = i;
          auto o = enfileirar_operacao(a(), std::move(n));
          if (o) obtidos[t].push_back(o->id);
        }
      });
    }
  }
  std::vector<std::uint64_t> todos;
  for (auto& v : obtidos) {
    EXPECT_EQ(v.size(), static_cast<std::size_t>(por_thread));
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each thread sees its own ids grow
    todos.insert(todos.end(), v.begin(), v.end());
  }
  std::sort(todos.begin(), todos.end());
  std::vector<std::uint64_t> esperado(threads * por_thread);
  std::iota(esperado.begin(), esperado.end(), 1);
  EXPECT_EQ(todos, esperado);
  const auto guardadas = outbox();
  ASSERT_EQ(guardadas.size(), esperado.size());
  for (auto& [id, texto] : guardadas) EXPECT_EQ(operacao_de_json(texto).value().id, id);
  EXPECT_EQ(meta("proximo_id"), threads * por_thread + 1u);
  EXPECT_EQ(sync_log().size(), esperado.size());
}

TEST_F(StoreTest, RenovacaoDoTokenEntreFalhasFicaComOTokenNovo) {
  NovaOperacao n;
  n.tipo = "t";
  n.rota = "/r";
  n.token = "velho";
  ASSERT_TRUE(enfileirar_operacao(a(), n).has_value());
  constexpr int falhas = 40;
  std::atomic<int> feitas{0};
  {
    std::jthread sync([&] {
      for (int i = 0; i < falhas; ++i) {
        EXPECT_TRUE(registar_falha(a(), 1, "HTTP 503").has_value());
        feitas.fetch_add(1);
      }
    });
    std::jthread utilizador([&] {
      while (feitas.load() < falhas / 2) std::this_thread::yield();
      EXPECT_EQ(renovar_token(a(), "novo", std::nullopt).value(), 1u);
    });
  }
  auto o = operacao_de_json(outbox().at(1)).value();
  EXPECT_EQ(o.token, "novo");
  EXPECT_EQ(o.tentativas, static_cast<std::uint32_t>(falhas));
}

TEST_F(StoreTest, DescarteEntreDesfechosNaoRessuscitaUmRegistoRemovido) {
  for (int i = 0; i < 20; ++i) enfileirar();
  for (std::uint64_t id = 1; id <= 20; ++id) ASSERT_TRUE(marcar_sincronizada(a(), id, "ok"));
  {
    // Outcomes for removed operations race with their removal.
    std::jthread sync([&] {
      for (std::uint64_t id = 1; id <= 20; ++id)
        EXPECT_TRUE(registar_falha(a(), id, "tarde").has_value());
    });
    std::jthread limpar([&] { EXPECT_TRUE(limpar_sincronizadas(a()).has_value()); });
  }
  // Whatever the order, every record left is one the failure rewrote before the removal
  // could see it, and none that was removed came back.
  for (auto& [id, texto] : outbox()) EXPECT_EQ(operacao_de_json(texto).value().estado, "erro");
  EXPECT_EQ(limpar_sincronizadas(a()).value(), 0u);
}

TEST_F(StoreTest, RegistosDeLogNoMesmoMilissegundoFicamTodos) {
  constexpr int threads = 4;
  constexpr int por_thread = 20;
  {
    std::vector<std::jthread> grupo;
    for (int t = 0; t < threads; ++t)
      grupo.emplace_back([&, t] {
        for (int i = 0; i < por_thread; ++i)
          EXPECT_TRUE(registar_log(a(), t * 100 + i, true, "m").has_value());
      });
  }
  EXPECT_EQ(sync_log().size(), static_cast<std::size_t>(threads * por_thread));
}

}  // namespace
}  // namespace pratovia::testing
