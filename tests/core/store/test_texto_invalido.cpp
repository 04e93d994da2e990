// Texts that are not UTF-8 given to the store as keys, local ids, cloud ids or prefixes: each
// method refuses them with its own message before it begins a transaction, nothing is written,
// and the store keeps working, also after a reopen.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/core/store/fixture.hpp"

namespace pratovia::testing {
namespace {

// `o_que` serves only the trace message. `texto` is built from a C string literal, so a sample
// with a NUL byte inside would be cut short there.
struct TextoMau {
  const char* o_que;
  std::string texto;
};

// Each sample breaks UTF-8 differently: 0x80 follows no lead byte, C0 AF spells "/" in two bytes
// where one is enough, ED A0 80 would be U+D800, E2 82 lacks its third byte, and FF never occurs
// in UTF-8.
const std::vector<TextoMau> TEXTOS_MAUS = {
    {"byte de continuação isolado", "a\x80z"},
    {"forma demasiado longa", "\xC0\xAF"},
    {"substituto", "x\xED\xA0\x80"},
    {"sequência cortada", "\xE2\x82"},
    {"0xFF", "\xFF"},
};

// Adapts store methods with different parameters and results to one signature, so a single loop
// can try them all. A reading method's value is dropped and its error passed on.
struct Chamada {
  const char* metodo;
  std::function<Resultado<void>(const Armazenamento&, const std::string&)> chamar;
  const char* mensagem;
};

const std::vector<Chamada> CHAMADAS = {
    {"guardar_cache",
     [](const Armazenamento& a, const std::string& t) {
       return guardar_cache(a, t, nlohmann::json{{"x", 1}});
     },
     "a chave da cache não é texto UTF-8 válido"},
    {"guardar_cache_lote",
     [](const Armazenamento& a, const std::string& t) {
       // The bad key comes after a good one: a batch that wrote entries while still checking them
       // would leave "boa" behind, and the table comparison would show it.
       std::vector<EntradaCache> lote;
       lote.push_back({"boa", nlohmann::json(1)});
       lote.push_back({t, nlohmann::json(2)});
       return guardar_cache_lote(a, std::move(lote));
     },
     "a chave da cache não é texto UTF-8 válido"},
    {"ler_cache",
     [](const Armazenamento& a, const std::string& t) -> Resultado<void> {
       auto r = ler_cache(a, t);
       if (!r) return std::unexpected(r.error());
       return {};
     },
     "a chave da cache não é texto UTF-8 válido"},
    {"listar_chaves_cache",
     [](const Armazenamento& a, const std::string& t) -> Resultado<void> {
       auto r = listar_chaves_cache(a, t);
       if (!r) return std::unexpected(r.error());
       return {};
     },
     "o prefixo da cache não é texto UTF-8 válido"},
    {"guardar_id_local (id local)",
     [](const Armazenamento& a, const std::string& t) { return guardar_id_local(a, t, "n_1"); },
     "o id local não é texto UTF-8 válido"},
    {"guardar_id_local (id da nuvem)",
     [](const Armazenamento& a, const std::string& t) { return guardar_id_local(a, "local_1", t); },
     "o id da nuvem não é texto UTF-8 válido"},
};

TEST_F(StoreTest, TextoQueNaoEUtf8ERecusadoENadaSeEscreve) {
  ASSERT_TRUE(guardar_cache(a(), "c/1", nlohmann::json::array({1})).has_value());
  ASSERT_TRUE(guardar_id_local(a(), "local_0", "n_0").has_value());
  // Taken with one valid row in each table, so that a refused call that deleted something would
  // show as well as one that added something.
  const auto cache_antes = tabela_texto<zorv::StrType>(TABELA_CACHE);
  const auto ids_antes = tabela_texto<zorv::StrType>(TABELA_IDS_LOCAIS);

  for (const auto& mau : TEXTOS_MAUS) {
    for (const auto& chamada : CHAMADAS) {
      SCOPED_TRACE(std::string(chamada.metodo) + ": " + mau.o_que);
      auto r = chamada.chamar(a(), mau.texto);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().mensagem, chamada.mensagem);
      EXPECT_EQ(tabela_texto<zorv::StrType>(TABELA_CACHE), cache_antes);
      EXPECT_EQ(tabela_texto<zorv::StrType>(TABELA_IDS_LOCAIS), ids_antes);
    }
  }

  // Everything still reads and writes, before and after a reopen.
  for (int vez = 0; vez < 2; ++vez) {
    SCOPED_TRACE(vez);
    EXPECT_EQ(ler_cache(a(), "c/1").value(), nlohmann::json::array({1}));
    ASSERT_TRUE(
        guardar_cache(a(), "c/" + std::to_string(vez + 2), nlohmann::json(vez)).has_value());
    // Round 0 finds c/1 and c/2, so 2 keys; round 1 adds c/3, so 3. The id table grows alike from
    // local_0, and both rounds use the cloud id "n", so two local ids may share one.
    EXPECT_EQ(listar_chaves_cache(a(), "c/").value().size(), 2u + vez);
    ASSERT_TRUE(guardar_id_local(a(), "local_" + std::to_string(vez + 1), "n").has_value());
    EXPECT_EQ(ler_ids_locais(a()).value().size(), 2u + vez);
    reabrir();
  }
}

}  // namespace
}  // namespace pratovia::testing
