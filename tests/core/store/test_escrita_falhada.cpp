// A write that fails at the file (a full disk, a failing device) costs that one write: the store
// reopens the database before the next one, an enqueue answered as failed is never found
// stored afterwards, and an enqueue answered as stored always is.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "core/log/captura.hpp"
#include "tests/core/store/fixture.hpp"
#include "tests/support/memory_backend.hpp"

namespace pratovia::testing {
namespace {

using zorv::test::CallStop;
using zorv::test::MemoryStore;

// The store over an in-memory file; `falhar_abertura` makes every open of the file fail.
struct StoreEmMemoria {
  PastaTemporaria pasta;
  RelogioManual relogio;
  MemoryStore ficheiro;
  std::shared_ptr<std::atomic<bool>> falhar_abertura = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> aberturas = std::make_shared<std::atomic<int>>(0);

  Armazenamento abrir() const {
    auto a = abrir_armazenamento(
        pasta.caminho(), relogio.relogio(),
        [f = ficheiro, falhar = falhar_abertura, n = aberturas](const std::filesystem::path&)
            -> std::expected<std::unique_ptr<zorv::Backend>, zorv::DatabaseError> {
          ++*n;
          if (*falhar)
            return std::unexpected(zorv::DatabaseError(zorv::StorageError::io_errno(ENOSPC)));
          return f.backend();
        });
    if (!a) {
      ADD_FAILURE() << a.error().mensagem;
      std::abort();
    }
    return std::move(*a);
  }
};

Resultado<Operacao> enfileirar(const Armazenamento& a, std::string entidade) {
  NovaOperacao n;
  n.tipo = "venda";
  n.entidade = std::move(entidade);
  n.rota = "/api/vendas";
  n.payload = PayloadJson::de_texto_compacto(R"({"total":12.5})");
  return enfileirar_operacao(a, std::move(n));
}

// The entidade of every stored operation.
std::multiset<std::string> guardadas(const Armazenamento& a) {
  auto lista = listar_historico(a, std::nullopt, 1000);
  EXPECT_TRUE(lista.has_value()) << (lista ? "" : lista.error().mensagem);
  std::multiset<std::string> r;
  if (lista) {
    for (const auto& o : *lista) r.insert(o.entidade.value_or(""));
  }
  return r;
}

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
      const int aberturas = *s.aberturas;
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
      EXPECT_LE(*s.aberturas - aberturas, 1) << caso << ": one reopen for one failed write";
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

  // The write fails before anything reached the file, and so does every open of the file
  // (the disk still full). (A commit that fails after its slot reached the file cannot be told
  // apart while no open works: the answer is then a failure that the next open may undo.)
  *s.falhar_abertura = true;
  s.ficheiro.fail_next_write();
  const int aberturas = *s.aberturas;
  auto falhada = enfileirar(a, "falhada");
  ASSERT_FALSE(falhada.has_value());
  EXPECT_EQ(*s.aberturas, aberturas + 1) << "the failed enqueue reopens to find out";

  // Within the interval: no new attempt, and the answer says why.
  s.relogio.avancar(INTERVALO_REABERTURA - std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i) {
    auto r = enfileirar(a, "recusada");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensagem, "I/O error: No space left on device");
  }
  EXPECT_EQ(*s.aberturas, aberturas + 1);
  EXPECT_EQ(
      captura.com_mensagem("não foi possível reabrir a base de dados depois de uma escrita falhada")
          .size(),
      1u);
  EXPECT_EQ(captura.com_mensagem("a base de dados continua sem reabrir").size(), 0u);

  // After it, with room again: the reopen is tried, and writes go on.
  *s.falhar_abertura = false;
  s.relogio.avancar(std::chrono::milliseconds(1));
  auto depois = enfileirar(a, "depois");
  ASSERT_TRUE(depois.has_value()) << depois.error().mensagem;
  EXPECT_EQ(*s.aberturas, aberturas + 2);
  EXPECT_EQ(guardadas(a), (std::multiset<std::string>{"antes", "depois"}));
  ASSERT_TRUE(guardar_cache(a, "menu", nlohmann::json{{"itens", 3}}));
}

}  // namespace
}  // namespace pratovia::testing
