// Writers serialise, readers keep their snapshot, freed pages wait for the readers that can
// still see them, and the close neither hangs nor loses a live writer's work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;
using namespace std::chrono_literals;

TEST(Concurrency, WritersSerialise) {
  MemoryStore store;
  Database db = open_db(store);
  auto first = db.begin_write();
  ASSERT_TRUE(first.has_value());
  const std::uint64_t first_id = first->id();
  std::atomic<bool> second_started{false};
  std::future<std::uint64_t> second = std::async(std::launch::async, [&] {
    auto tx = db.begin_write();
    second_started = true;
    EXPECT_TRUE(tx.has_value());
    const std::uint64_t id = tx->id();
    {
      auto t = tx->open_table<U64Type, StrType>("outbox");
      EXPECT_TRUE(t.has_value());
      auto v = t->get(1);
      EXPECT_TRUE(v.has_value() && v->has_value()) << "sees the first writer's commit";
    }
    EXPECT_TRUE(std::move(*tx).commit().has_value());
    return id;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_started.load()) << "a second writer waits for the first";
  {
    auto t = first->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert(1, "primeiro").has_value());
  }
  ASSERT_TRUE(std::move(*first).commit().has_value());
  EXPECT_EQ(second.get(), first_id + 1);
}

TEST(Concurrency, ReadersKeepTheirSnapshotAndNeverWait) {
  MemoryStore store;
  Database db = open_db(store);
  for (std::uint64_t i = 0; i < 200; ++i) put<U64Type, StrType>(db, "outbox", i, "antes");
  auto reader = db.begin_read();
  ASSERT_TRUE(reader.has_value());
  auto snapshot = reader->open_table<U64Type, StrType>("outbox");
  ASSERT_TRUE(snapshot.has_value());

  auto writer = db.begin_write();
  ASSERT_TRUE(writer.has_value());
  // A reader begun while the writer lives does not block and sees the last commit.
  auto during = std::async(std::launch::async, [&] { return get_str(db, "outbox", 0); });
  ASSERT_EQ(during.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(during.get(), "antes");
  {
    auto t = writer->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(t.has_value());
    for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(t->insert(i, "depois").has_value());
  }
  ASSERT_TRUE(std::move(*writer).commit().has_value());
  // Many more commits rewrite every page of the table while the old reader lives.
  for (int round = 0; round < 20; ++round) {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<U64Type, StrType>("outbox");
      ASSERT_TRUE(t.has_value());
      for (std::uint64_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(t->insert(i, fmt::format("ronda {}", round)).has_value());
      }
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }
  for (std::uint64_t i = 0; i < 200; ++i) {
    auto v = snapshot->get(i);
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(*(*v)->value(), "antes") << i;
  }
  EXPECT_EQ(get_str(db, "outbox", 7), "ronda 19");
}

TEST(Concurrency, PagesFreedUnderAReaderAreReusedOnlyAfterItEnds) {
  MemoryStore store;
  Database db = open_db(store);
  const std::string big(3000, 'x');  // about one page per value
  for (std::uint64_t i = 0; i < 100; ++i) put<U64Type, StrType>(db, "sync_log", i, big);
  auto rewrite_all = [&](char c) {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<U64Type, StrType>("sync_log");
      ASSERT_TRUE(t.has_value());
      for (std::uint64_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(t->insert(i, std::string(3000, c)).has_value());
      }
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  };
  rewrite_all('a');
  rewrite_all('b');
  const std::size_t steady = store.contents().size();
  {
    auto reader = db.begin_read();
    ASSERT_TRUE(reader.has_value());
    auto held = reader->open_table<U64Type, StrType>("sync_log");
    ASSERT_TRUE(held.has_value());
    for (char c = 'c'; c < 'h'; ++c) rewrite_all(c);
    // Every page the reader sees is still intact: none was reused while it lived.
    for (std::uint64_t i = 0; i < 100; ++i) {
      auto v = held->get(i);
      ASSERT_TRUE(v.has_value() && v->has_value());
      EXPECT_EQ(*(*v)->value(), std::string(3000, 'b'));
    }
    EXPECT_GT(store.contents().size(), steady) << "the held pages made the file grow";
  }
  const std::size_t grown = store.contents().size();
  // With the reader gone, the held pages are released and reused: no further growth.
  for (char c = 'h'; c < 'q'; ++c) rewrite_all(c);
  EXPECT_LE(store.contents().size(), grown);
  EXPECT_EQ(get_str(db, "sync_log", 3), std::string(3000, 'p'));
}

TEST(Close, WaitsForAWriterOnAnotherThread) {
  MemoryStore store;
  std::promise<void> opened;
  std::thread writer;
  {
    Database db = open_db(store);
    writer = std::thread([db, &opened] {
      auto tx = db.begin_write();
      ASSERT_TRUE(tx.has_value());
      opened.set_value();
      std::this_thread::sleep_for(200ms);
      {
        auto t = tx->open_table<U64Type, StrType>("outbox");
        ASSERT_TRUE(t.has_value());
        ASSERT_TRUE(t->insert(1, "tarde").has_value());
      }
      ASSERT_TRUE(std::move(*tx).commit().has_value());
    });
    opened.get_future().wait();
  }  // our copy goes; the writer's copy closes the database when its thread ends
  writer.join();
  Database db = open_db(store);
  EXPECT_EQ(get_str(db, "outbox", 1), "tarde");
}

TEST(Close, DoesNotWaitForAWriterOfItsOwnThread) {
  MemoryStore store;
  {
    std::optional<WriteTransaction> tx;
    {
      Database db = open_db(store);
      put<U64Type, StrType>(db, "outbox", 1, "um");
      tx.emplace(std::move(db.begin_write().value()));
    }  // the database goes while this thread's writer lives: no deadlock
    auto t = tx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(t.has_value());
  }
  Database db = open_db(store);
  EXPECT_EQ(get_str(db, "outbox", 1), "um");
}

TEST(FailedCommit, RefusesWritesUntilReopened) {
  MemoryStore store;
  {
    Database db = open_db(store);
    for (std::uint64_t i = 0; i < 50; ++i) put<U64Type, StrType>(db, "outbox", i, "um");
    // Pages freed while a reader lives are listed; releasing them is the next commit's work.
    {
      auto reader = db.begin_read();
      ASSERT_TRUE(reader.has_value());
      for (std::uint64_t i = 0; i < 50; ++i) put<U64Type, StrType>(db, "outbox", i, "dois");
    }
    store.fail_next_sync();
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<U64Type, StrType>("outbox");
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(100, "perdido").has_value());
    }
    auto failed = std::move(*tx).commit();
    ASSERT_FALSE(failed.has_value());
    auto refused = db.begin_write();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()),
              "Previous I/O error occurred. Please close and re-open the database.");
    EXPECT_EQ(get_str(db, "outbox", 3), "dois");
  }
  Database db = open_db(store);
  EXPECT_EQ(get_str(db, "outbox", 3), "dois");
  for (int round = 0; round < 30; ++round) {
    put<U64Type, StrType>(db, "outbox", static_cast<std::uint64_t>(round), "tres");
  }
  Database again = std::move(db);
  EXPECT_EQ(get_str(again, "outbox", 29), "tres");
  EXPECT_EQ(get_str(again, "outbox", 40), "dois");
}

// After readers that held old pages have ended, the allocator must agree exactly with the pages
// that can be reached from the file: the repair of an unclean close rebuilds the allocator state
// by walking every reachable page, so a leaked page (neither reachable nor free) or a reachable
// page marked free shows up as a difference between the two.
TEST(Concurrency, AfterTheReadersEndEveryPageIsReachableOrFreeNeverBoth) {
  MemoryStore store;
  std::vector<std::vector<std::uint8_t>> live_state;
  std::vector<std::uint8_t> image;
  {
    Database db = open_db(store);
    for (std::uint64_t i = 0; i < 60; ++i) put<U64Type, StrType>(db, "outbox", i, "v");
    {
      auto r1 = db.begin_read();
      ASSERT_TRUE(r1.has_value());
      for (std::uint64_t i = 0; i < 60; i += 2) {
        put<U64Type, StrType>(db, "outbox", i, std::string(2500, 'a'));
      }
      auto r2 = db.begin_read();
      ASSERT_TRUE(r2.has_value());
      for (std::uint64_t i = 1; i < 60; i += 2) {
        auto tx = db.begin_write();
        ASSERT_TRUE(tx.has_value());
        {
          auto t = tx->open_table<U64Type, StrType>("outbox");
          ASSERT_TRUE(t.has_value());
          ASSERT_TRUE(t->remove(i).has_value());
        }
        ASSERT_TRUE(std::move(*tx).commit().has_value());
      }
    }
    // Two more commits once the readers are gone release what they held.
    put<U64Type, StrType>(db, "meta_like", 1, "x");
    put<U64Type, StrType>(db, "meta_like", 2, "y");
    auto locked = db.page_manager()->lock_state();
    for (const auto& a : locked.state.allocators.allocators) live_state.push_back(a.to_bytes());
    // What a crash here leaves: every commit above is durable, the file is still marked in use.
    image = store.crash_image_dropping_unsynced();
  }
  MemoryStore crashed = MemoryStore::from_image(image);
  Database reopened = open_db(crashed);
  std::vector<std::vector<std::uint8_t>> repaired_state;
  {
    auto locked = reopened.page_manager()->lock_state();
    for (const auto& a : locked.state.allocators.allocators) repaired_state.push_back(a.to_bytes());
  }
  ASSERT_FALSE(live_state.empty());
  EXPECT_EQ(live_state, repaired_state);
  EXPECT_EQ(get_str(reopened, "outbox", 0), std::string(2500, 'a'));
  EXPECT_EQ(get_str(reopened, "outbox", 1), std::nullopt);
}

}  // namespace
}  // namespace zorv
