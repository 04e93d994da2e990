// A randomized model test: random operations on the store's tables, committed, aborted or
// dropped, with clean and unclean reopens; the database must always equal the model of what
// was committed.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

using Model = std::map<std::string, std::map<std::string, std::string>>;

// Walks each model table and the stored one in step, so it relies on the iterator returning keys
// in the order std::map keeps them. A model table with no rows must still open, with length 0.
void expect_equal(const Database& db, const Model& model, const std::string& when) {
  auto rx = db.begin_read();
  ASSERT_TRUE(rx.has_value());
  for (const auto& [name, rows] : model) {
    auto t = rx->open_table<StrType, StrType>(name);
    ASSERT_TRUE(t.has_value()) << when << ": " << to_string(t.error());
    EXPECT_EQ(t->len(), rows.size()) << when << " " << name;
    auto it = t->iter();
    ASSERT_TRUE(it.has_value());
    auto expected = rows.begin();
    while (true) {
      auto e = it->next();
      ASSERT_TRUE(e.has_value()) << when;
      if (!*e) break;
      // An extra stored row must stop here, before the end iterator is dereferenced below.
      ASSERT_NE(expected, rows.end()) << when << " " << name;
      EXPECT_EQ(*(*e)->first.value(), expected->first) << when;
      EXPECT_EQ(*(*e)->second.value(), expected->second) << when;
      ++expected;
    }
    EXPECT_EQ(expected, rows.end()) << when << " " << name;
  }
}

TEST(ModelTest, RandomCommitsAbortsDropsAndReopens) {
  std::mt19937_64 rng(7);
  MemoryStore store;
  Model committed;
  std::optional<Database> db = open_db(store);
  const std::vector<std::string> tables = {"cache", "ids_locais"};
  for (int step = 0; step < 600; ++step) {
    // Of 100 values, 0 to 3 close cleanly, 4 to 7 crash, and the other 92 run a transaction.
    const int action = static_cast<int>(rng() % 100);
    if (action < 4) {
      // Without the reset, the assignment would open the store again while the old database was
      // still open on it.
      db.reset();  // clean close
      db = open_db(store);
      expect_equal(*db, committed, fmt::format("step {} clean reopen", step));
      continue;
    }
    if (action < 8) {
      // The image is taken while the database is open, because closing it would write the clean
      // state to the store.
      MemoryStore crashed = MemoryStore::from_image(store.crash_image_random(rng()));
      db.reset();
      store = crashed;
      db = open_db(store);
      expect_equal(*db, committed, fmt::format("step {} unclean reopen", step));
      continue;
    }
    // Operations change only this copy, which replaces the committed model after a successful
    // commit; abort and drop just discard it.
    Model working = committed;
    auto tx = db->begin_write();
    ASSERT_TRUE(tx.has_value());
    const int ops = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < ops; ++i) {
      const std::string& name = tables[rng() % tables.size()];
      auto t = tx->open_table<StrType, StrType>(name);
      ASSERT_TRUE(t.has_value());
      // Opening a table for writing creates it, so the model gets an empty entry even when only a
      // remove follows.
      working[name];
      const std::string key = fmt::format("k{:04}", rng() % 300);
      if (rng() % 3 == 0) {
        auto removed = t->remove(key);
        ASSERT_TRUE(removed.has_value());
        // The erase updates the model too: it returns 1 only if the key was there, which must
        // match what remove reported.
        EXPECT_EQ(removed->has_value(), working[name].erase(key) == 1);
      } else {
        const std::string value(1 + rng() % 1500, static_cast<char>('a' + rng() % 26));
        ASSERT_TRUE(t->insert(key, value).has_value());
        working[name][key] = value;
      }
      // The transaction must see its own uncommitted change.
      auto check = t->get(key);
      ASSERT_TRUE(check.has_value());
      auto want = working[name].find(key);
      ASSERT_EQ(check->has_value(), want != working[name].end());
    }
    // 0 to 6 commit, 7 and 8 abort, 9 drops.
    const int end = static_cast<int>(rng() % 10);
    if (end < 7) {
      ASSERT_TRUE(std::move(*tx).commit().has_value());
      committed = std::move(working);
    } else if (end < 9) {
      ASSERT_TRUE(std::move(*tx).abort().has_value());
    } else {
      // The inner scope destroys the transaction before the comparison below.
      WriteTransaction dropped = std::move(*tx);  // destroyed without commit or abort
    }
    if (step % 50 == 0) expect_equal(*db, committed, fmt::format("step {}", step));
    // A failed ASSERT inside expect_equal returns only from that helper, so the loop has to stop
    // here.
    if (::testing::Test::HasFatalFailure()) return;
  }
  expect_equal(*db, committed, "end");
  db.reset();
  db = open_db(store);
  expect_equal(*db, committed, "final reopen");
}

}  // namespace
}  // namespace zorv
