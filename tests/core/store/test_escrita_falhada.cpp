// A write that fails at the file (a full disk, a failing device) costs that one write: the store
// reopens the database before the next one, an enqueue answered as failed is never found
// stored afterwards, and an enqueue answered as stored always is.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/core/store/escrita_falhada.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/forwarding_backend.hpp"
#include "tests/support/vigia.hpp"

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

// A file on a disk that fills as a tmpfs does: the file is sparse, so its length changes
// freely, and while the disk is full a write that reaches a page never written before fails
// with ENOSPC, whole, while pages the file already has take writes.
class DiscoQueEnche final : public zorv::test::ForwardingBackend {
 public:
  static constexpr std::uint64_t PAGINA = 4096;

  DiscoQueEnche(std::unique_ptr<zorv::Backend> ficheiro, std::shared_ptr<std::atomic<bool>> cheio)
      : ForwardingBackend(std::move(ficheiro)), cheio_(std::move(cheio)) {}

  std::expected<void, zorv::IoError> set_len(std::uint64_t len) override {
    auto r = ForwardingBackend::set_len(len);
    std::lock_guard lock(guarda_);
    if (r && escritas_.size() > (len + PAGINA - 1) / PAGINA)
      escritas_.resize((len + PAGINA - 1) / PAGINA);
    return r;
  }
  std::expected<void, zorv::IoError> write(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override {
    if (!reservar(offset, data.size())) return std::unexpected(zorv::io_error_from_errno(ENOSPC));
    return ForwardingBackend::write(offset, data);
  }
  std::expected<void, zorv::IoError> write_gather(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    std::uint64_t len = 0;
    for (const auto& p : pieces) len += p.size();
    if (!reservar(offset, len)) return std::unexpected(zorv::io_error_from_errno(ENOSPC));
    return ForwardingBackend::write_gather(offset, pieces);
  }

 private:
  // Marks the pages the write reaches as the file's; false when the disk has none to give.
  bool reservar(std::uint64_t offset, std::uint64_t len) {
    if (len == 0) return true;
    const std::uint64_t primeira = offset / PAGINA, fim = (offset + len - 1) / PAGINA + 1;
    std::lock_guard lock(guarda_);
    if (escritas_.size() < fim) escritas_.resize(fim);
    if (cheio_->load()) {
      for (std::uint64_t p = primeira; p < fim; ++p)
        if (!escritas_[p]) return false;
    }
    std::fill(escritas_.begin() + primeira, escritas_.begin() + fim, true);
    return true;
  }

  std::shared_ptr<std::atomic<bool>> cheio_;
  std::mutex guarda_;
  std::vector<bool> escritas_;  // by page: written at least once
};

// The store of `s` on a disk that fills as a tmpfs does while `cheio` is set.
Armazenamento abrir_em_disco(const StoreEmMemoria& s, std::shared_ptr<std::atomic<bool>> cheio) {
  auto a = abrir_armazenamento(
      s.pasta.caminho(), s.relogio.relogio(),
      [&s, cheio](const std::filesystem::path&)
          -> std::expected<std::unique_ptr<zorv::Backend>, zorv::DatabaseError> {
        return std::make_unique<DiscoQueEnche>(s.ficheiro.backend(), cheio);
      });
  if (!a) {
    ADD_FAILURE() << a.error().mensagem;
    std::abort();
  }
  return std::move(*a);
}

// Each large record needs pages that no earlier write left free.
constexpr std::size_t PEDIDO = 64 << 10;

// What the next enqueue meets, and the reopens logged once it has answered.
enum class EstadoDisco { Cheio, SyncFalha, Livre };
struct Passo {
  EstadoDisco disco;
  std::size_t reaberturas;
};
struct CasoEspacamento {
  const char* nome;
  std::vector<Passo> passos;
};

// A reopen that went through counts as failed only when its database cannot commit once for the
// same lack of room as the failure that called for it; any other failure reopens at once.
TEST(EscritaFalhada, AReopenWhoseNextCommitFailsForTheSameLackOfRoomCountsAsFailed) {
  using enum EstadoDisco;
  const CasoEspacamento casos[] = {
      {"the disk stays full", {{Cheio, 1}, {Cheio, 1}, {Cheio, 1}, {Cheio, 1}}},
      {"full, then a failed sync", {{Cheio, 1}, {SyncFalha, 2}, {Livre, 2}}},
      {"a failed sync, then full", {{SyncFalha, 1}, {Cheio, 2}, {Cheio, 2}, {Cheio, 2}}},
      {"full, room for one, full again", {{Cheio, 1}, {Livre, 1}, {Cheio, 2}, {Cheio, 2}}},
  };
  // The failed sync's record is small, so that the pages it wrote do not hold the next one.
  constexpr std::size_t PEQUENO = 64;
  for (const auto& caso : casos) {
    log::Captura captura;
    StoreEmMemoria s;
    auto cheio = std::make_shared<std::atomic<bool>>(false);
    const Armazenamento a = abrir_em_disco(s, cheio);
    ASSERT_TRUE(enfileirar(a, "antes", PEDIDO));

    std::multiset<std::string> esperadas = {"antes", "depois"};
    for (std::size_t i = 0; i < caso.passos.size(); ++i) {
      const Passo& passo = caso.passos[i];
      const std::string onde = fmt::format("{}, step {}", caso.nome, i + 1);
      *cheio = passo.disco == Cheio;
      if (passo.disco == SyncFalha) s.ficheiro.fail_next_sync();
      const std::string entidade = fmt::format("passo {}", i + 1);
      auto r = enfileirar(a, entidade, passo.disco == SyncFalha ? PEQUENO : PEDIDO);
      if (passo.disco == Livre) {
        ASSERT_TRUE(r) << onde << ": " << r.error().mensagem;
        esperadas.insert(entidade);
      } else {
        ASSERT_FALSE(r) << onde;
        if (passo.disco == Cheio) {
          EXPECT_EQ(r.error().mensagem, SEM_ESPACO) << onde;
        }
      }
      EXPECT_EQ(captura.com_mensagem(REABERTA).size(), passo.reaberturas) << onde;
    }
    EXPECT_EQ(reaberturas(captura), captura.com_mensagem(REABERTA).size())
        << caso.nome << ": every reopen went through";

    // Room, and the interval passed (the clock stood still until now).
    *cheio = false;
    s.relogio.avancar(INTERVALO_REABERTURA);
    auto depois = enfileirar(a, "depois", PEDIDO);
    ASSERT_TRUE(depois) << caso.nome << ": " << depois.error().mensagem;
    EXPECT_EQ(guardadas(a), esperadas) << caso.nome;
    if (::testing::Test::HasFailure()) return;
  }
}

// A writer that waited for the slot behind a commit that failed for want of room on the
// reopened database takes the refusal and its cause, neither a second reopen nor a wait.
TEST(EscritaFalhada, AWriterBehindACommitThatFailedAgainForWantOfRoomGetsTheCause) {
  log::Captura captura;
  StoreEmMemoria s;
  auto cheio = std::make_shared<std::atomic<bool>>(false);
  const Armazenamento a = abrir_em_disco(s, cheio);
  ASSERT_TRUE(enfileirar(a, "antes", PEDIDO));
  *cheio = true;
  ASSERT_FALSE(enfileirar(a, "sem espaço", PEDIDO));  // and reopens
  ASSERT_EQ(captura.com_mensagem(REABERTA).size(), 1u);

  Vigia vigia("the writer behind a commit that failed for want of room", PRAZO);
  auto primeira = a.base_dados.begin_write();
  ASSERT_TRUE(primeira);
  {
    auto cache = primeira->open_table<zorv::StrType, zorv::StrType>(TABELA_CACHE);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->insert("grande", std::string(PEDIDO, 'x')));
  }
  auto segunda = std::async(std::launch::async, [&] {
    return guardar_cache(a, "menu", nlohmann::json{{"itens", 3}});
  });
  while (a.base_dados.escritores_em_espera() == 0) std::this_thread::yield();
  ASSERT_FALSE(std::move(*primeira).commit());

  auto r = segunda.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem, SEM_ESPACO);
  EXPECT_EQ(reaberturas(captura), 1u);
}

}  // namespace
}  // namespace pratovia::testing
