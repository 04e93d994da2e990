// Clean and unclean reopen, the repair with its progress callback, and the transaction ids a
// reopened file hands out.

#include <gtest/gtest.h>

#include "engine/tree_store/page_store/header.hpp"
#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

struct CallbackLog {
  std::vector<double> progress;
  std::optional<double> abort_at;
};

DatabaseOptions logging_options(std::shared_ptr<CallbackLog> log) {
  DatabaseOptions options = store_options();
  options.repair_callback = [log](RepairSession& s) {
    log->progress.push_back(s.progress);
    if (log->abort_at && s.progress == *log->abort_at) s.aborted = true;
  };
  return options;
}

std::uint64_t next_write_id(const Database& db) {
  auto tx = db.begin_write();
  EXPECT_TRUE(tx.has_value());
  const std::uint64_t id = tx->id();
  EXPECT_TRUE(std::move(*tx).abort().has_value());
  return id;
}

std::uint64_t last_committed(const Database& db) {
  return db.page_manager()->get_last_committed_transaction_id().value();
}

TEST(Reopen, CleanCloseLoadsTheStoredStateWithoutRepair) {
  MemoryStore store;
  std::uint64_t last = 0;
  {
    Database db = open_db(store);
    for (std::uint64_t i = 0; i < 50; ++i) put<U64Type, StrType>(db, "outbox", i, "valor");
    last = last_committed(db);
  }
  auto image = store.contents();
  EXPECT_EQ(image[9 + 0] & 0x02, 0) << "recovery flag cleared on disk";
  auto log = std::make_shared<CallbackLog>();
  Database db = open_db(store, logging_options(log));
  EXPECT_TRUE(log->progress.empty());
  // The close committed once more (the stored allocator state), as last + 1 at the latest.
  const std::uint64_t n = last_committed(db);
  EXPECT_GT(n, last);
  EXPECT_EQ(next_write_id(db), n + 3);  // the open's own transaction took n + 2
  for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(get_str(db, "outbox", i), "valor");
}

TEST(Reopen, UncleanCloseRepairsAndKeepsEveryCommit) {
  MemoryStore store;
  std::uint64_t last = 0;
  std::optional<MemoryStore> crashed;
  {
    Database db = open_db(store);
    for (std::uint64_t i = 0; i < 50; ++i) put<U64Type, StrType>(db, "outbox", i, "valor");
    last = last_committed(db);
    crashed = MemoryStore::from_image(store.crash_image_dropping_unsynced());
  }
  auto log = std::make_shared<CallbackLog>();
  Database db = open_db(*crashed, logging_options(log));
  EXPECT_EQ(log->progress, (std::vector<double>{0.0, 0.6, 0.9}));
  // The repair committed its roots as last + 1.
  EXPECT_EQ(last_committed(db), last + 1);
  EXPECT_EQ(next_write_id(db), last + 4);
  for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(get_str(db, "outbox", i), "valor");
  put<U64Type, StrType>(db, "outbox", 99, "novo");
  EXPECT_EQ(get_str(db, "outbox", 99), "novo");
}

TEST(Reopen, AbortedRepairFailsWithItsText) {
  for (double at : {0.0, 0.6, 0.9}) {
    MemoryStore store;
    std::optional<MemoryStore> crashed;
    {
      Database db = open_db(store);
      put<U64Type, StrType>(db, "outbox", 1, "um");
      crashed = MemoryStore::from_image(store.crash_image_dropping_unsynced());
    }
    auto log = std::make_shared<CallbackLog>();
    log->abort_at = at;
    auto before = crashed->contents();
    auto db = Database::open(crashed->backend(), true, logging_options(log));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(to_string(db.error()), "Database repair aborted.");
    EXPECT_EQ(log->progress.back(), at);
    // The repair wrote nothing: the next open repairs and finds the commit.
    Database again = open_db(*crashed);
    EXPECT_EQ(get_str(again, "outbox", 1), "um");
  }
}

TEST(Reopen, CleanFileWithWrongLengthOpensThroughRepair) {
  MemoryStore store;
  {
    Database db = open_db(store);
    put<U64Type, StrType>(db, "outbox", 1, "um");
  }
  // One more page at the end: the header's layout no longer matches the file.
  auto image = store.contents();
  image.resize(image.size() + 4096, 0);
  MemoryStore longer = MemoryStore::from_image(image);
  Database db = open_db(longer);
  EXPECT_EQ(get_str(db, "outbox", 1), "um");
  put<U64Type, StrType>(db, "outbox", 2, "dois");
  EXPECT_EQ(get_str(db, "outbox", 2), "dois");
}

TEST(Reopen, CleanFileWithDamagedPrimarySlotUsesTheOtherSlot) {
  MemoryStore store;
  {
    Database db = open_db(store);
    put<U64Type, StrType>(db, "outbox", 1, "um");
    put<U64Type, StrType>(db, "outbox", 2, "dois");
  }
  auto image = store.contents();
  const std::size_t primary = (image[9] & 0x01) ? 1 : 0;  // flag byte: bit 0 primary slot
  image[64 + 128 * primary + 40] ^= 0xFF;                 // inside the primary slot
  MemoryStore damaged = MemoryStore::from_image(image);
  auto db = Database::open(damaged.backend(), true, store_options());
  if (!db) {
    // A two-phase close makes the damaged primary unusable: refused, never read as valid.
    EXPECT_EQ(to_string(db.error()), "DB corrupted: Primary is corrupted despite 2-phase commit");
    return;
  }
  // Otherwise the older slot is chosen and repaired; its commit holds the first value.
  EXPECT_EQ(get_str(*db, "outbox", 1), "um");
}

// Flips a byte inside the first page of the primary slot's user catalogue.
void damage_primary_user_root(std::vector<std::uint8_t>& image) {
  auto parsed = FileHeader::from_bytes(
      std::span<const std::uint8_t, DB_HEADER_SIZE>(image.data(), DB_HEADER_SIZE));
  ASSERT_TRUE(parsed.has_value());
  const FileHeader& h = parsed->header;
  ASSERT_TRUE(h.primary().user_root.has_value());
  const std::uint64_t offset = page_offset(h.primary().user_root->root, h.page_size,
                                           h.region_header_pages, h.region_max_data_pages);
  image[offset + 12] ^= 0x5A;
}

TEST(Reopen, DamagedLatestCommitFallsBackToThePreviousOne) {
  MemoryStore store;
  std::optional<MemoryStore> crashed;
  std::uint64_t last = 0;
  {
    Database db = open_db(store);
    put<U64Type, StrType>(db, "outbox", 1, "um");
    put<U64Type, StrType>(db, "outbox", 2, "dois");
    last = last_committed(db);
    crashed = MemoryStore::from_image(store.crash_image_dropping_unsynced());
  }
  auto image = crashed->contents();
  damage_primary_user_root(image);
  MemoryStore damaged = MemoryStore::from_image(image);
  auto log = std::make_shared<CallbackLog>();
  Database db = open_db(damaged, logging_options(log));
  EXPECT_EQ(log->progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(get_str(db, "outbox", 1), "um");
  EXPECT_EQ(get_str(db, "outbox", 2), std::nullopt);
  EXPECT_EQ(last_committed(db), last);  // the older commit, recommitted under a new id
}

TEST(Reopen, DamagedTwoPhaseCommitIsRefused) {
  MemoryStore store;
  std::optional<MemoryStore> first_crash;
  {
    Database db = open_db(store);
    put<U64Type, StrType>(db, "outbox", 1, "um");
    first_crash = MemoryStore::from_image(store.crash_image_dropping_unsynced());
  }
  std::optional<MemoryStore> crashed;
  {
    // The repair at this open commits its roots with a two-phase commit.
    Database db = open_db(*first_crash);
    crashed = MemoryStore::from_image(first_crash->crash_image_dropping_unsynced());
  }
  auto image = crashed->contents();
  damage_primary_user_root(image);
  MemoryStore damaged = MemoryStore::from_image(image);
  auto db = Database::open(damaged.backend(), true, store_options());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(to_string(db.error()), "DB corrupted: Primary is corrupted despite 2-phase commit");
}

TEST(Reopen, InvalidFilesAreRefusedAsInvalidData) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
    bool create;
  };
  std::vector<Case> cases = {{"empty without create", {}, false},
                             {"five bytes", std::vector<std::uint8_t>(5, 1), true},
                             {"zero magic", std::vector<std::uint8_t>(8192, 0), true}};
  for (auto& c : cases) {
    MemoryStore store = MemoryStore::from_image(c.image);
    auto db = Database::open(store.backend(), c.create, store_options());
    ASSERT_FALSE(db.has_value()) << c.what;
    EXPECT_EQ(to_string(db.error()), "I/O error: invalid data") << c.what;
  }
}

}  // namespace
}  // namespace zorv
