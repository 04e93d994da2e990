// A commit that fails at one of its writes or syncs leaves the database refusing writes until it
// is reopened: a writer that was already waiting for the slot, and one begun afterwards, are
// both refused at their begin (the process never meets the page manager's own check); a
// transaction already running when the file comes to need recovery is refused at its commit;
// and a reopen of the file holds every earlier commit.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/engine/db/db_fixture.hpp"
#include "tests/support/vigia.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

constexpr int EARLIER_COMMITS = 3;

std::string value_of(int k) {
  return fmt::format("valor {} {}", k, std::string(200 + k * 50, 'v'));
}

// A fresh file with the earlier commits.
MemoryStore store_with_earlier_commits() {
  MemoryStore store;
  Database db = open_db(store);
  for (int k = 1; k <= EARLIER_COMMITS; ++k) {
    put<U64Type, StrType>(db, "t", static_cast<std::uint64_t>(k), value_of(k));
  }
  return store;
}

// The first transaction: one insert, not yet committed.
WriteTransaction first_transaction(const Database& db) {
  auto tx = db.begin_write();
  EXPECT_TRUE(tx.has_value());
  {
    auto t = tx->open_table<U64Type, StrType>("t");
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(t->insert(100, value_of(100)).has_value());
  }
  return std::move(*tx);
}

bool is_previous_io(const TransactionError& e) {
  return to_string(e) == to_string(StorageError::previous_io());
}

constexpr std::string_view REFUSED_AT_BEGIN = "refused at its begin";
constexpr std::string_view REFUSED_AT_COMMIT = "refused at its commit";

// The second transaction's outcome: where it was refused with PreviousIo, else what happened.
std::string second_transaction(const Database& db) {
  auto tx = db.begin_write();
  if (!tx) {
    return is_previous_io(tx.error()) ? std::string(REFUSED_AT_BEGIN)
                                      : "begin: " + to_string(tx.error());
  }
  {
    auto t = tx->open_table<U64Type, StrType>("t");
    if (!t) return "open_table: " + to_string(t.error());
    if (auto r = t->insert(200, value_of(200)); !r) return "insert: " + to_string(r.error());
  }
  auto c = std::move(*tx).commit();
  if (c) return "committed after a failed commit";
  return to_string(c.error()) == to_string(StorageError::previous_io())
             ? std::string(REFUSED_AT_COMMIT)
             : "commit: " + to_string(c.error());
}

// The file as written and as after a crash both hold every earlier commit, not the refused
// transaction, and take writes again.
void expect_earlier_commits_stay(const MemoryStore& store, const std::string& what) {
  for (const auto& [image, name] :
       {std::pair{store.contents(), "the file as written"},
        std::pair{store.crash_image_dropping_unsynced(), "the file after a crash"}}) {
    MemoryStore reopened = MemoryStore::from_image(image);
    Database db = open_db(reopened);
    for (int k = 1; k <= EARLIER_COMMITS; ++k) {
      EXPECT_EQ(get_str(db, "t", static_cast<std::uint64_t>(k)), value_of(k))
          << what << ", " << name << ": commit " << k;
    }
    EXPECT_EQ(get_str(db, "t", 200), std::nullopt) << what << ", " << name;
    const auto first_value = get_str(db, "t", 100);
    EXPECT_TRUE(!first_value || *first_value == value_of(100)) << what << ", " << name;
    put<U64Type, StrType>(db, "t", 300, value_of(300));
    EXPECT_EQ(get_str(db, "t", 300), value_of(300)) << what << ", " << name;
  }
}

TEST(FailedCommit, LaterWritersGetPreviousIoAndEarlierCommitsStay) {
  // How many writes and syncs the first transaction's commit makes.
  std::uint64_t writes = 0, syncs = 0, set_lens = 0;
  {
    MemoryStore probe = store_with_earlier_commits();
    Database db = open_db(probe);
    WriteTransaction tx = first_transaction(db);
    const auto w = probe.write_count(), s = probe.sync_count(), l = probe.set_len_count();
    ASSERT_TRUE(std::move(tx).commit().has_value());
    writes = probe.write_count() - w;
    syncs = probe.sync_count() - s;
    set_lens = probe.set_len_count() - l;
  }
  ASSERT_GT(writes, 0u);
  ASSERT_GT(syncs, 0u);

  for (const test::CallStop& stop : test::every_stop(writes, syncs, set_lens)) {
    const std::string what = fmt::format("{} {} of the commit", stop.what(), stop.nth);
    MemoryStore store = store_with_earlier_commits();
    {
      Database db = open_db(store);
      WriteTransaction first = first_transaction(db);

      // A writer that begins while the first one lives waits for the slot, and so has
      // passed the check made before the wait when the first commit fails.
      auto waiting = std::async(std::launch::async, [&db] { return second_transaction(db); });
      {
        pratovia::testing::Vigia watchdog("the wait for the waiting writer",
                                          std::chrono::seconds(60));
        while (db.registry()->waiting_writers() == 0) std::this_thread::yield();
      }

      test::CallStop absolute = stop;
      absolute.nth += stop.at == test::CallStop::At::Write  ? store.write_count()
                      : stop.at == test::CallStop::At::Sync ? store.sync_count()
                                                            : store.set_len_count();
      store.fail_at(absolute);
      EXPECT_FALSE(std::move(first).commit().has_value()) << what;

      // The check after the wait refuses it before it can write anything.
      EXPECT_EQ(waiting.get(), REFUSED_AT_BEGIN) << what << ": the writer that waited";
      EXPECT_EQ(second_transaction(db), REFUSED_AT_BEGIN) << what << ": a writer begun afterwards";
    }
    // The process goes on: the file is reopened, and what it wrote is all there.
    expect_earlier_commits_stay(store, what);
    if (::testing::Test::HasFailure()) return;
  }
}

// The commit's own refusal, apart from the checks at begin: a transaction that is already
// running when the file comes to need recovery (memory and file may disagree) commits nothing.
TEST(FailedCommit, ATransactionRunningWhenTheFileNeedsRecoveryIsRefusedAtItsCommit) {
  MemoryStore store = store_with_earlier_commits();
  {
    Database db = open_db(store);
    WriteTransaction first = first_transaction(db);
    db.page_manager()->set_needs_recovery(true);
    const auto writes = store.write_count(), syncs = store.sync_count();
    auto committed = std::move(first).commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(to_string(committed.error()), to_string(StorageError::previous_io()));
    EXPECT_EQ(store.write_count(), writes) << "nothing written";
    EXPECT_EQ(store.sync_count(), syncs);
    EXPECT_TRUE(db.refuses_writes());
    EXPECT_EQ(second_transaction(db), REFUSED_AT_BEGIN);
  }
  expect_earlier_commits_stay(store, "a commit refused while the file needs recovery");
  MemoryStore reopened = MemoryStore::from_image(store.contents());
  Database db = open_db(reopened);
  EXPECT_EQ(get_str(db, "t", 100), std::nullopt) << "the refused transaction's insert";
}

// A sync that fails as on Linux (the pages it covered stay readable but never reach the disk):
// a reopen at the last synced commit neither keeps the failed commit, which reads would still
// show, nor writes a header that names its pages; what it commits afterwards is durable, and
// the disk's image opens with everything.
TEST(FailedCommit, AReopenAtTheLastSyncedCommitBuildsNothingOnAFailedSync) {
  std::uint64_t syncs = 0;
  {
    MemoryStore probe = store_with_earlier_commits();
    Database db = open_db(probe);
    WriteTransaction tx = first_transaction(db);
    const auto s = probe.sync_count();
    ASSERT_TRUE(std::move(tx).commit().has_value());
    syncs = probe.sync_count() - s;
  }
  ASSERT_GT(syncs, 0u);

  for (std::uint64_t k = 1; k <= syncs; ++k) {
    const std::string what = fmt::format("sync {} of the commit fails", k);
    MemoryStore store = store_with_earlier_commits();
    {
      Database db = open_db(store);
      WriteTransaction first = first_transaction(db);
      store.fail_sync_losing_writes(store.sync_count() + k);
      ASSERT_FALSE(std::move(first).commit().has_value()) << what;
      ASSERT_TRUE(db.refuses_writes()) << what;

      DatabaseOptions options = store_options();
      options.newest_synced_transaction = db.newest_synced_transaction();
      Database again = open_db(store, options);
      EXPECT_EQ(get_str(again, "t", 100), std::nullopt) << what << ": the failed commit";
      for (int k2 = 1; k2 <= EARLIER_COMMITS; ++k2) {
        EXPECT_EQ(get_str(again, "t", static_cast<std::uint64_t>(k2)), value_of(k2)) << what;
      }
      put<U64Type, StrType>(again, "t", 300, value_of(300));
    }
    MemoryStore cut = MemoryStore::from_image(store.durable_image());
    Database db = open_db(cut);
    for (int k2 = 1; k2 <= EARLIER_COMMITS; ++k2) {
      EXPECT_EQ(get_str(db, "t", static_cast<std::uint64_t>(k2)), value_of(k2))
          << what << ", the disk's image";
    }
    EXPECT_EQ(get_str(db, "t", 300), value_of(300)) << what << ", the disk's image";
    EXPECT_EQ(get_str(db, "t", 100), std::nullopt) << what << ", the disk's image";
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace zorv
