// The engine's own tables: the page lists a version-2 file keeps empty, a damaged system
// definition, savepoints stored in the file, and the version-3 format.

#include <gtest/gtest.h>

#include "engine/transactions/savepoints.hpp"
#include "engine/transactions/system_tables.hpp"
#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

// Checks the engine's bookkeeping below the ordinary table interface. system_definition opens the
// catalog at the page manager's system root and yields nullopt for a name it does not hold. Two
// tests reach into an open write transaction's state, under its system_mutex, to plant a wrong
// definition or savepoint rows, and then observe the commit or the next open. The last takes a
// version-3 file through commits, a clean close and an unclean one.
std::optional<StoredTableDefinition> system_definition(const Database& db, std::string_view name) {
  auto view = CatalogView::open(db.page_manager()->get_system_root(), false,
                                TransactionGuard::fake(), db.page_manager());
  EXPECT_TRUE(view.has_value());
  auto found = view->get(as_bytes(name));
  EXPECT_TRUE(found.has_value());
  if (!*found) return std::nullopt;
  return StoredTableDefinition::from_bytes((*found)->bytes()).value();
}

TEST(SystemTables, PageListsExistAndStayEmptyInAVersion2File) {
  MemoryStore store;
  Database db = open_db(store);
  put<U64Type, StrType>(db, "outbox", 1, "um");
  for (auto name :
       {DATA_PAGES_ALLOCATED_TABLE, DATA_PAGES_UNREACHABLE_TABLE, SYSTEM_PAGES_UNREACHABLE_TABLE}) {
    auto def = system_definition(db, name);
    ASSERT_TRUE(def.has_value()) << name;
    // A definition without a root is a table with no tree: the catalog lists it, but it holds no
    // rows.
    EXPECT_FALSE(def->table_root.has_value()) << name;
    EXPECT_EQ(def->key_type.name, "zorv::TransactionIdWithPagination");
    EXPECT_EQ(def->value_type.name, "zorv::PageList");
    EXPECT_EQ(def->fixed_key_width, std::optional<std::size_t>(16));
  }
  // The savepoint tables are created while the open looks, and thrown away with its abort.
  EXPECT_FALSE(system_definition(db, PERSISTENT_SAVEPOINTS_TABLE).has_value());
  EXPECT_FALSE(system_definition(db, NEXT_SAVEPOINT_ID_TABLE).has_value());
}

TEST(SystemTables, DamagedDefinitionFailsEveryCommit) {
  MemoryStore store;
  Database db = open_db(store);
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    std::lock_guard lock(tx->state().system_mutex);
    // These key and value types differ from those of the page list, and the error below names them
    // as Table<u64, &str>. The transaction touches no user table, so the commit fails on the
    // planted definition alone.
    auto wrong = new_definition<U64Type, StrType>(TableKind::Normal);
    ASSERT_TRUE(tx->state().system_tables->insert_definition(DATA_PAGES_ALLOCATED_TABLE, wrong));
  }
  auto failed = std::move(*tx).commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()),
            "DB corrupted: Internal error. System table is corrupted: data_pages_allocated is of "
            "type Table<u64, &str>");
}

TEST(SystemTables, StoredSavepointsAreRegisteredAtOpen) {
  MemoryStore store;
  std::uint64_t tx_id = 0;
  {
    Database db = open_db(store);
    put<U64Type, StrType>(db, "outbox", 1, "um");
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    tx_id = tx->id();
    {
      WriteTransactionState& st = tx->state();
      std::lock_guard lock(st.system_mutex);
      auto table = open_system_table<SavepointIdType, SerializedSavepointType>(
          st, PERSISTENT_SAVEPOINTS_TABLE);
      ASSERT_TRUE(table.has_value());
      // Both savepoints point at the same transaction, tx_id - 1, so either one gives the oldest
      // savepoint expected after the reopen.
      for (SavepointId id : {7u, 3u}) {
        SavepointData data;
        data.version = 2;
        data.id = id;
        data.transaction_id = tx_id - 1;
        auto bytes = SerializedSavepoint::to_bytes(data);
        // The mutator is handed the shared list of freed pages, so that list's mutex is held while
        // it lives, taken after system_mutex and released at the end of each round.
        std::lock_guard freed(st.system_freed_pages->mutex);
        BtreeMutator<SavepointIdType, SerializedSavepointType> m(
            table->root, st.mem, st.system_freed_pages->pages, st.system_tracker, true);
        auto key = SavepointIdType::to_bytes(id);
        ASSERT_TRUE(m.insert(key, bytes).has_value());
      }
      close_system_table(st, std::move(*table));
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }
  Database db = open_db(store);
  // The first database is gone, so the registry can know these savepoints only from the file. With
  // no reader open, the oldest live read transaction comes from them too: a savepoint holds its
  // transaction as a reader would.
  EXPECT_TRUE(db.registry()->savepoints_exist());
  EXPECT_EQ(db.registry()->oldest_savepoint(), std::optional<std::uint64_t>(tx_id - 1));
  EXPECT_EQ(db.registry()->oldest_live_read_transaction(), std::optional<std::uint64_t>(tx_id - 1));
  // Deleting a stored savepoint in a transaction takes it out of the registry at commit.
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  // An id that was never stored is no error: the call succeeds and yields false, where a stored id
  // yields true.
  auto missing = savepoint_rollback(tx->state(), 99);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  for (SavepointId id : {3u, 7u}) {
    auto deleted = savepoint_rollback(tx->state(), id);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(*deleted);
  }
  ASSERT_TRUE(std::move(*tx).commit().has_value());
  EXPECT_FALSE(db.registry()->savepoints_exist());
  EXPECT_EQ(db.registry()->oldest_live_read_transaction(), std::nullopt);
}

TEST(SystemTables, Version3FileLivesThroughCommitsAndReopens) {
  MemoryStore store;
  DatabaseOptions v3 = store_options();
  v3.create_version3 = true;
  std::optional<MemoryStore> crashed;
  {
    Database db = open_db(store, v3);
    EXPECT_EQ(db.page_manager()->file_format(), 3);
    for (std::uint64_t i = 0; i < 300; ++i) {
      // The 300 puts share 40 keys, so the last 40 decide what remains: key 20 ends with "valor
      // 260" and key 0 with "valor 280". The checks after the reopen therefore start at 260.
      put<U64Type, StrType>(db, "outbox", i % 40, fmt::format("valor {}", i));
    }
    crashed = MemoryStore::from_image(store.crash_image_dropping_unsynced());
  }
  // `store` has been closed cleanly by now, while `crashed` was copied before the close; both must
  // read back the same and take a further put.
  for (MemoryStore* s : {&store, &*crashed}) {
    Database db = open_db(*s, v3);
    EXPECT_EQ(db.page_manager()->file_format(), 3);
    for (std::uint64_t i = 260; i < 300; ++i) {
      EXPECT_EQ(get_str(db, "outbox", i % 40), fmt::format("valor {}", i));
    }
    put<U64Type, StrType>(db, "outbox", 1000, "mais");
    EXPECT_EQ(get_str(db, "outbox", 1000), "mais");
  }
}

}  // namespace
}  // namespace zorv
