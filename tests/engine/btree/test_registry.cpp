/*
 * Checks the registry that hands out write transaction ids and counts what still holds on to old
 * transactions. A writer keeps the write slot until its last guard copy goes, while readers,
 * non-durable commits and savepoints add counts to transaction ids. The smallest id with a count
 * is reported as the oldest live read, so a registration that is not released keeps holding it
 * back. FakeMem supplies the id under which a new reader is registered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/transaction_tracker.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// Stands in for the page manager: the id of the latest commit.
struct FakeMem {
  std::expected<TransactionId, StorageError> result = TransactionId{7};
  std::expected<TransactionId, StorageError> get_last_committed_transaction_id() const {
    return result;
  }
};

TEST(TransactionRegistry, OneWriterAtATimeAndIdsIncrease) {
  auto registry = std::make_shared<TransactionRegistry>(10);
  TransactionId first = registry->start_write_transaction();
  EXPECT_EQ(first, 12u);  // counter starts at last committed + 1; the first writer gets + 2
  auto guard = TransactionGuard::new_write(registry, first);
  auto table_handle = guard;  // a table handle keeps the registration alive

  std::atomic<bool> started{false};
  // Zero stands for no id yet; ids here start at 12, so the waiter cannot store a zero itself.
  std::atomic<TransactionId> second{0};
  std::thread waiter([&] {
    started = true;
    second = registry->start_write_transaction();
  });
  while (!started) std::this_thread::yield();
  // The flag only shows that the thread runs, so the sleep gives its call time to return too
  // early; a zero afterwards means it is still waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second.load(), 0u) << "second writer must wait";

  // Readers never wait for the writer.
  FakeMem mem;
  auto read_id = registry->register_read_transaction(mem);
  ASSERT_TRUE(read_id.has_value());
  registry->deregister_read_transaction(*read_id);

  guard.reset();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(second.load(), 0u) << "still held by the table handle";
  table_handle.reset();
  waiter.join();
  EXPECT_EQ(second.load(), first + 1);
  // This id has no guard, so the slot must be released by hand; otherwise the next start would
  // block for good.
  registry->end_write_transaction(second);
  // An aborted writer still consumed its id.
  EXPECT_EQ(registry->start_write_transaction(), first + 2);
}

TEST(TransactionRegistry, ReaderCountsAndOldestReader) {
  TransactionRegistry registry(0);
  FakeMem mem;
  EXPECT_EQ(registry.oldest_live_read_transaction(), std::nullopt);
  EXPECT_EQ(registry.register_read_transaction(mem), 7u);
  EXPECT_EQ(registry.register_read_transaction(mem), 7u);
  mem.result = 9;
  EXPECT_EQ(registry.register_read_transaction(mem), 9u);
  EXPECT_EQ(registry.oldest_live_read_transaction(), 7u);
  registry.deregister_read_transaction(7);
  EXPECT_EQ(registry.oldest_live_read_transaction(), 7u);  // count 2 -> 1
  registry.deregister_read_transaction(7);
  EXPECT_EQ(registry.oldest_live_read_transaction(), 9u);

  mem.result = std::unexpected(StorageError::previous_io());
  EXPECT_FALSE(registry.register_read_transaction(mem).has_value());
  EXPECT_EQ(registry.oldest_live_read_transaction(), 9u);  // nothing registered
}

TEST(TransactionRegistry, GuardsReleaseTheirRegistration) {
  auto registry = std::make_shared<TransactionRegistry>(3);
  FakeMem mem;
  {
    auto id = registry->register_read_transaction(mem).value();
    auto guard = TransactionGuard::new_read(registry, id);
    EXPECT_EQ(registry->oldest_live_read_transaction(), 7u);
  }
  EXPECT_EQ(registry->oldest_live_read_transaction(), std::nullopt);
  { auto fake = TransactionGuard::fake(); }  // registers and releases nothing
}

TEST(TransactionRegistry, NonDurableCommitsAndSavepoints) {
  TransactionRegistry registry(0);
  registry.register_non_durable_commit(0);  // only appended
  EXPECT_EQ(registry.oldest_live_read_transaction(), std::nullopt);
  registry.register_non_durable_commit(5);
  // Commit 5 holds its predecessor 4 until the non-durable commits are taken. Commit 0 has no
  // predecessor, so it added no count.
  EXPECT_EQ(registry.oldest_live_read_transaction(), 4u);
  registry.take_non_durable_commits();
  EXPECT_EQ(registry.oldest_live_read_transaction(), std::nullopt);
  registry.take_non_durable_commits();  // empty: changes nothing

  EXPECT_FALSE(registry.savepoints_exist());
  EXPECT_EQ(registry.oldest_savepoint(), std::nullopt);
  registry.restore_savepoint_counter(4);
  registry.register_persistent_savepoint(2, 20);
  registry.register_persistent_savepoint(1, 30);
  EXPECT_TRUE(registry.savepoints_exist());
  // Savepoint 1 sits on transaction 30 and savepoint 2 on 20, so the two queries disagree: this
  // one goes by savepoint id and gives 30, the next by transaction id and gives 20.
  EXPECT_EQ(registry.oldest_savepoint(), 30u);  // smallest savepoint id
  EXPECT_EQ(registry.oldest_live_read_transaction(), 20u);
  registry.remove_savepoint(1, 30);
  EXPECT_EQ(registry.oldest_savepoint(), 20u);
  // Removing an unregistered savepoint still releases one count on the transaction.
  registry.remove_savepoint(99, 20);
  EXPECT_EQ(registry.oldest_live_read_transaction(), std::nullopt);
  // Savepoint 2 is still listed even though its count on transaction 20 is gone.
  EXPECT_TRUE(registry.savepoints_exist());
}

}  // namespace
}  // namespace zorv
