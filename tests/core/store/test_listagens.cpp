// Listings, the queue summary and the cache, as tables of cases over small stores.

#include <gtest/gtest.h>

#include "tests/core/store/fixture.hpp"

namespace pratovia::testing {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::uint64_t>;

// Enqueues one operation per state (1-based ids), a second apart.
void preparar(StoreTest& t, const std::vector<std::string>& estados) {
  for (const auto& e : estados) {
    auto o = t.enfileirar();
    // Moving the clock after each enqueue gives every record its own criado_em, so the summary
    // tests can tell which record the oldest time came from.
    t.relogio.avancar(1s);
    // A new operation is already pendente, so just the other states need to be written over it.
    if (e != "pendente") t.definir_estado(o.id, e);
  }
}

// Adds nothing to StoreTest; it gives the listing tests a suite name of their own and still lets
// them pass *this to preparar.
class Listagens : public StoreTest {};

TEST_F(Listagens, FilaVaziaNaoDaNada) {
  EXPECT_TRUE(listar_por_estado(a(), "erro", 10).value().empty());
  EXPECT_TRUE(listar_pendentes(a(), 10).value().empty());
  EXPECT_TRUE(listar_historico(a(), std::nullopt, 10).value().empty());
  // A default summary with the data path filled in is what an empty queue gives. The second
  // argument of resumo_fila shows up in sincronizando and changes nothing else here.
  ResumoFila esperado;
  esperado.caminho_dados = a().caminho.string();
  EXPECT_EQ(resumo_fila(a(), false).value(), esperado);
  esperado.sincronizando = true;
  EXPECT_EQ(resumo_fila(a(), true).value(), esperado);
}

TEST_F(Listagens, CasosPorListagem) {
  preparar(*this, {"pendente", "recusada", "erro", "pendente", "Pendente", "erro", "descartada",
                   "sincronizado", "erro"});
  struct Caso {
    std::string nome;
    std::function<Resultado<std::vector<Operacao>>()> listar;
    Ids esperado;
  };
  // Listings by state and the history run from the newest id down, while listar_pendentes runs
  // from the oldest up. By state the match is exact, so "Pendente" (id 5) is missing from {4, 1}.
  // listar_pendentes leaves out the refused 2, the discarded 7 and the synchronised 8, and so
  // keeps id 5 despite its spelling. UINT64_MAX works both as a limit and as an upper id.
  const Caso casos[] = {
      {"erro, 2", [&] { return listar_por_estado(a(), "erro", 2); }, {9, 6}},
      {"erro, 10", [&] { return listar_por_estado(a(), "erro", 10); }, {9, 6, 3}},
      {"pendente exato", [&] { return listar_por_estado(a(), "pendente", 10); }, {4, 1}},
      {"estado desconhecido", [&] { return listar_por_estado(a(), "outro", 10); }, {}},
      {"pendentes, 2", [&] { return listar_pendentes(a(), 2); }, {1, 3}},
      {"pendentes, todas", [&] { return listar_pendentes(a(), UINT64_MAX); }, {1, 3, 4, 5, 6, 9}},
      {"historico sem antes", [&] { return listar_historico(a(), std::nullopt, 2); }, {9, 8}},
      {"historico antes 4", [&] { return listar_historico(a(), 4, 2); }, {3, 2}},
      {"historico antes 1", [&] { return listar_historico(a(), 1, 5); }, {}},
      {"historico antes de tudo", [&] { return listar_historico(a(), UINT64_MAX, 3); }, {9, 8, 7}},
  };
  for (const auto& c : casos) EXPECT_EQ(ids(c.listar().value()), c.esperado) << c.nome;
}

TEST_F(Listagens, ResumoContaPorEstado) {
  struct Caso {
    std::vector<std::string> estados;
    std::uint64_t pendentes, erros, sincronizadas, recusadas;
    std::optional<std::uint64_t> mais_antiga;  // id whose criado_em is expected
  };
  // A discarded record is counted nowhere, so the first case adds up to 2 for three records. Its
  // oldest is id 2, which is in erro. "PENDENTE" is no known state and counts as pending.
  const Caso casos[] = {
      {{"descartada", "erro", "pendente"}, 1, 1, 0, 0, 2},
      {{"sincronizado", "recusada", "descartada"}, 0, 0, 1, 1, std::nullopt},
      {{"recusada", "PENDENTE", "erro"}, 1, 1, 0, 1, 2},
  };
  for (const auto& c : casos) {
    const auto pasta_dados = pasta.caminho() / "dados";
    // The store is closed before its folder is removed, and a new one is opened for each case so
    // that ids start at 1 again, which mais_antiga relies on.
    store.reset();
    std::filesystem::remove_all(pasta_dados);
    store.emplace(abrir_ou_falhar(pasta_dados, relogio.relogio()));
    preparar(*this, c.estados);
    auto r = resumo_fila(a(), false).value();
    EXPECT_EQ(r.pendentes, c.pendentes);
    EXPECT_EQ(r.erros, c.erros);
    EXPECT_EQ(r.sincronizadas, c.sincronizadas);
    EXPECT_EQ(r.recusadas, c.recusadas);
    std::optional<std::string> esperado;
    // The clock runs on from case to case, so the expected time is read from the record instead of
    // being written as a constant.
    if (c.mais_antiga) esperado = operacao_de_json(outbox().at(*c.mais_antiga)).value().criado_em;
    EXPECT_EQ(r.mais_antiga_pendente, esperado);
    EXPECT_EQ(r.versao, "0.5.0");
    EXPECT_FALSE(r.online);
    EXPECT_EQ(r.cloud_url, "");
  }
}

TEST_F(Listagens, RegistoIlegivelSoFalhaQuemLaChega) {
  preparar(*this, std::vector<std::string>(10, "pendente"));
  plantar(7, "{nao json");
  // Going down from 10, the walk reads 10, 9 and 8 and then meets the damaged 7 before it has five
  // records, so the whole call fails instead of returning a part.
  auto historico = listar_historico(a(), std::nullopt, 5);
  ASSERT_FALSE(historico.has_value());
  EXPECT_NE(historico.error().mensagem.find("line 1 column"), std::string::npos)
      << historico.error().mensagem;
  // A limit of 3 is filled before id 7 is reached from either end: 1, 2, 3 going up and 10, 9, 8
  // going down.
  EXPECT_EQ(ids(listar_pendentes(a(), 3).value()), (Ids{1, 2, 3}));
  EXPECT_EQ(ids(listar_historico(a(), std::nullopt, 3).value()), (Ids{10, 9, 8}));
  EXPECT_FALSE(listar_pendentes(a(), 10).has_value());
  // The summary counts the whole queue, so one unreadable record is enough to make it fail.
  EXPECT_FALSE(resumo_fila(a(), false).has_value());
}

TEST_F(StoreTest, CacheGuardaLeEListaPorPrefixo) {
  EXPECT_EQ(ler_cache(a(), "nada").value(), std::nullopt);
  EXPECT_TRUE(listar_chaves_cache(a(), "").value().empty());

  const auto valor = nlohmann::json::parse(R"({"b":[1,-2,3.25,"x",null,true],"a":{"z":false}})");
  ASSERT_TRUE(guardar_cache(a(), "a", valor).has_value());
  EXPECT_EQ(ler_cache(a(), "a").value(), valor);
  EXPECT_EQ(tabela_texto<zorv::StrType>(TABELA_CACHE).at("a"),
            R"({"a":{"z":false},"b":[1,-2,3.25,"x",null,true]})");
  // Saving under an existing key replaces the value, even with one of another JSON type.
  ASSERT_TRUE(guardar_cache(a(), "a", 1).has_value());
  EXPECT_EQ(ler_cache(a(), "a").value(), nlohmann::json(1));

  // "b" appears twice, and the later entry must win, so it reads back as 3. The empty string is a
  // valid key like the others.
  std::vector<EntradaCache> lote = {
      {"a|1", "um"},   {"ab", nullptr}, {"b", 2},        {"", "vazia"},
      {"img|x", "i1"}, {"b", 3},        {"img|a", "i2"},
  };
  ASSERT_TRUE(guardar_cache_lote(a(), lote).has_value());
  ASSERT_TRUE(guardar_cache_lote(a(), {}).has_value());
  EXPECT_EQ(ler_cache(a(), "b").value(), nlohmann::json(3));
  // A stored JSON null is a value, unlike a missing key, which reads as nullopt.
  EXPECT_EQ(ler_cache(a(), "ab").value(), nlohmann::json(nullptr));
  EXPECT_EQ(ler_cache(a(), "").value(), nlohmann::json("vazia"));

  using Chaves = std::vector<std::string>;
  struct Caso {
    std::string prefixo;
    Chaves chaves;
  };
  const Caso casos[] = {
      // Byte order: "|" (0x7C) sorts after "b" (0x62), so "ab" comes before "a|1".
      {"a", {"a", "ab", "a|1"}},
      {"a|", {"a|1"}},
      {"img|", {"img|a", "img|x"}},
      {"", {"", "a", "ab", "a|1", "b", "img|a", "img|x"}},
      {"aa", {}},
      {"c", {}},
      {"A", {}},
  };
  // An empty prefix matches every key. "aa" would sort between "a" and "ab" but matches neither,
  // and "A" finds nothing because case counts.
  for (const auto& c : casos)
    EXPECT_EQ(listar_chaves_cache(a(), c.prefixo).value(), c.chaves) << c.prefixo;
}

TEST_F(StoreTest, CacheComTextoIlegivelLeComoAusente) {
  // The texts are written through a transaction of their own, since guardar_cache takes a JSON
  // value and cannot be handed broken text.
  auto tx = a().base_dados.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    auto t = tx->open_table<zorv::StrType, zorv::StrType>(TABELA_CACHE);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert("mau", "{1").has_value());
    // This begins with a complete value, 1, but has more text after it, so it must be read as
    // unreadable and not as 1.
    ASSERT_TRUE(t->insert("resto", "1 2").has_value());
  }
  ASSERT_TRUE(std::move(*tx).commit().has_value());
  // The call succeeds with no value, as for a key that was never saved, whereas an unreadable
  // outbox record makes its listing fail.
  EXPECT_EQ(ler_cache(a(), "mau").value(), std::nullopt);
  EXPECT_EQ(ler_cache(a(), "resto").value(), std::nullopt);
}

}  // namespace
}  // namespace pratovia::testing
