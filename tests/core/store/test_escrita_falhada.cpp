// A write that fails at the file (a full disk, a failing device) costs that one write: the store
// reopens the database before the next one, an enqueue answered as failed is never found
// stored afterwards, and an enqueue answered as stored always is.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "core/log/captura.hpp"
#include "tests/core/store/escrita_falhada.hpp"

namespace pratovia::testing {
namespace {

using namespace escrita_falhada;

using zorv::test::CallStop;
using zorv::test::MemoryStore;

TEST(EscritaFalhada, EachFailingWriteAndSyncOfAnEnqueueCostsOnlyThatEnqueue) {
  // The writes, syncs and length changes of one enqueue after two earlier ones.
  std::uint64_t escritas = 0, syncs = 0, tamanhos = 0;
  {
    StoreEmMemoria s;
    Armazenamento a = s.abrir();
    ASSERT_TRUE(enfileirar(a, "antes 1"));
    ASSERT_TRUE(enfileirar(a, "antes 2"));
    const auto w = s.ficheiro.write_count(), y = s.ficheiro.sync_count(),
               l = s.ficheiro.set_len_count();
    ASSERT_TRUE(enfileirar(a, "falhada"));
    escritas = s.ficheiro.write_count() - w;
    syncs = s.ficheiro.sync_count() - y;
    tamanhos = s.ficheiro.set_len_count() - l;
  }
  ASSERT_GT(syncs, 0u);

  int respondidas_com_falha = 0;
  for (const CallStop& paragem : zorv::test::every_stop(escritas, syncs, tamanhos)) {
    const std::string caso = fmt::format("{} {} of the enqueue", paragem.what(), paragem.nth);
    log::Captura captura;
    StoreEmMemoria s;
    std::multiset<std::string> esperadas = {"antes 1", "antes 2", "depois"};
    bool respondida = false;
    {
      Armazenamento a = s.abrir();
      ASSERT_TRUE(enfileirar(a, "antes 1")) << caso;
      ASSERT_TRUE(enfileirar(a, "antes 2")) << caso;
      CallStop absoluta = paragem;
      absoluta.nth += paragem.at == CallStop::At::Write  ? s.ficheiro.write_count()
                      : paragem.at == CallStop::At::Sync ? s.ficheiro.sync_count()
                                                         : s.ficheiro.set_len_count();
      s.ficheiro.fail_at(absoluta);
      auto falhada = enfileirar(a, "falhada");
      respondida = falhada.has_value();
      if (respondida) {
        esperadas.insert("falhada");
      } else {
        ++respondidas_com_falha;
      }
      // The file works again: the next enqueue is stored, on the same store handle.
      auto depois = enfileirar(a, "depois");
      ASSERT_TRUE(depois.has_value()) << caso << ": " << depois.error().mensagem;
      EXPECT_EQ(guardadas(a), esperadas) << caso;
      EXPECT_LE(captura.com_mensagem(REABERTA).size(), 1u)
          << caso << ": one reopen for one failed write";
    }
    // What the file holds, as the program left it and after a crash right then.
    for (const auto& [imagem, como] :
         {std::pair{s.ficheiro.contents(), "reopened"},
          std::pair{s.ficheiro.crash_image_dropping_unsynced(), "after a crash"}}) {
      StoreEmMemoria outra;
      outra.ficheiro = MemoryStore::from_image(imagem);
      Armazenamento a = outra.abrir();
      EXPECT_EQ(guardadas(a), esperadas)
          << caso << ", " << como << ": the failed enqueue was answered "
          << (respondida ? "as stored" : "as failed");
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(respondidas_com_falha, 0);
}

TEST(EscritaFalhada, AReopenThatKeepsFailingIsTriedAgainOnlyAfterTheInterval) {
  log::Captura captura;
  StoreEmMemoria s;
  Armazenamento a = s.abrir();
  ASSERT_TRUE(enfileirar(a, "antes"));

  // The disk is full: the enqueue's commit fails, and so does the reopen it runs at once
  // (its repair cannot write either).
  s.ficheiro.set_full(true);
  auto falhada = enfileirar(a, "falhada");
  ASSERT_FALSE(falhada.has_value());
  EXPECT_EQ(captura.com_mensagem(REABERTURA_FALHADA).size(), 1u)
      << "the failed enqueue reopens at once";

  // Within the interval: no new attempt, and the answer says why.
  s.relogio.avancar(INTERVALO_REABERTURA - std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i) {
    auto r = enfileirar(a, "recusada");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensagem, "I/O error: No space left on device");
  }
  EXPECT_EQ(captura.com_mensagem(REABERTURA_FALHADA).size(), 1u);
  EXPECT_EQ(captura.com_mensagem(AINDA_SEM_REABRIR).size(), 0u);

  // After it, with room again: the reopen is tried, and writes go on.
  s.ficheiro.set_full(false);
  s.relogio.avancar(std::chrono::milliseconds(1));
  auto depois = enfileirar(a, "depois");
  ASSERT_TRUE(depois.has_value()) << depois.error().mensagem;
  EXPECT_EQ(captura.com_mensagem(REABERTA).size(), 1u);
  EXPECT_EQ(captura.com_mensagem(AINDA_SEM_REABRIR).size(), 0u);
  EXPECT_EQ(guardadas(a), (std::multiset<std::string>{"antes", "depois"}));
  ASSERT_TRUE(guardar_cache(a, "menu", nlohmann::json{{"itens", 3}}));
}

}  // namespace
}  // namespace pratovia::testing
