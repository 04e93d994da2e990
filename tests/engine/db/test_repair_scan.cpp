// The repair after an unclean close reads a tree level by level, in file order, in large reads,
// and marks the pages it met afterwards. These tests use trees of several levels, with pages
// scattered over the file and pages of more than one database page, so that a page checked at
// the wrong place of a read, a level left out or a page left unmarked shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

constexpr std::uint64_t KEYS = 3000;

// Unique text per key ("<12>" is no part of "<112>"); every 13th value is longer than a page.
std::string value_for(std::uint64_t key) {
  const std::size_t len = key % 13 == 0 ? 5000 + key % 3000 : 40 + key % 200;
  const std::string unit = "<" + std::to_string(key) + ">";
  std::string v;
  while (v.size() < len) v += unit;
  return v;
}

// One transaction, keys in a scattered order, so that the leaves lie all over the file.
void fill(const Database& db) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    auto t = tx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(t.has_value());
    for (std::uint64_t i = 0; i < KEYS; ++i) {
      const std::uint64_t key = i * 7919 % KEYS;
      ASSERT_TRUE(t->insert(key, value_for(key)).has_value());
    }
  }
  ASSERT_TRUE(std::move(*tx).commit().has_value());
}

void expect_all_values(const Database& db, std::uint64_t changed_key = KEYS,
                       std::string_view changed_value = {}) {
  auto rx = db.begin_read();
  ASSERT_TRUE(rx.has_value());
  auto t = rx->open_table<U64Type, StrType>("outbox");
  ASSERT_TRUE(t.has_value());
  for (std::uint64_t key = 0; key < KEYS; ++key) {
    auto v = t->get(key);
    ASSERT_TRUE(v.has_value() && v->has_value()) << key;
    const std::string expected = key == changed_key ? std::string(changed_value) : value_for(key);
    EXPECT_EQ(std::string((*v)->value().value()), expected) << key;
  }
}

std::vector<std::vector<std::uint8_t>> allocator_state(const Database& db) {
  std::vector<std::vector<std::uint8_t>> state;
  auto locked = db.page_manager()->lock_state();
  for (const auto& a : locked.state.allocators.allocators) state.push_back(a.to_bytes());
  return state;
}

// The one place of `text` in the image.
std::size_t find_once(const std::vector<std::uint8_t>& image, std::string_view text) {
  auto at = std::search(image.begin(), image.end(), text.begin(), text.end());
  EXPECT_NE(at, image.end()) << text;
  EXPECT_EQ(std::search(at + 1, image.end(), text.begin(), text.end()), image.end()) << text;
  return static_cast<std::size_t>(at - image.begin());
}

TEST(RepairScan, BigTreeRepairsToTheAllocatorStateOfTheLiveFile) {
  MemoryStore store;
  std::vector<std::vector<std::uint8_t>> live;
  std::vector<std::uint8_t> image;
  {
    Database db = open_db(store);
    fill(db);
    // Two more commits release what the load freed.
    put<U64Type, StrType>(db, "meta_like", 1, "x");
    put<U64Type, StrType>(db, "meta_like", 2, "y");
    live = allocator_state(db);
    image = store.crash_image_dropping_unsynced();
  }
  MemoryStore crashed = MemoryStore::from_image(image);
  Database reopened = open_db(crashed);
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(allocator_state(reopened), live);
  expect_all_values(reopened);
  put<U64Type, StrType>(reopened, "outbox", KEYS + 1, "depois");
  EXPECT_EQ(get_str(reopened, "outbox", KEYS + 1), "depois");
}

// A file whose last commit changed one value of the big tree.
std::vector<std::uint8_t> two_commits(std::uint64_t changed_key, const std::string& new_value) {
  MemoryStore store;
  Database db = open_db(store);
  fill(db);
  put<U64Type, StrType>(db, "outbox", changed_key, new_value);
  return store.crash_image_dropping_unsynced();
}

TEST(RepairScan, DamagedLeafOfTheLatestCommitFallsBackToThePreviousOne) {
  const std::string new_value = "valor-novo-da-chave";
  auto image = two_commits(1234, new_value);
  image[find_once(image, new_value) + 3] ^= 0x20;
  MemoryStore damaged = MemoryStore::from_image(image);
  std::vector<double> progress;
  DatabaseOptions options = store_options();
  options.repair_callback = [&](RepairSession& s) { progress.push_back(s.progress); };
  Database db = open_db(damaged, std::move(options));
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  expect_all_values(db);
}

TEST(RepairScan, DamagedLeafThatBothCommitsShareIsRefused) {
  // 2600 is far from 1234 in key order, and its value spans more than one page.
  ASSERT_GT(value_for(2600).size(), 4096u);
  for (std::size_t where : {std::size_t{0}, value_for(2600).size() - 8}) {
    auto image = two_commits(1234, "valor-novo-da-chave");
    const std::size_t start = find_once(image, value_for(2600));
    image[start + where + 1] ^= 0x01;
    MemoryStore damaged = MemoryStore::from_image(image);
    auto db = Database::open(damaged.backend(), true, store_options());
    ASSERT_FALSE(db.has_value()) << where;
    EXPECT_EQ(to_string(db.error()),
              "DB corrupted: Failed to repair database. All roots are corrupted")
        << where;
  }
}

TEST(RepairScan, UndamagedFileWithTwoCommitsKeepsTheLatest) {
  auto image = two_commits(1234, "valor-novo-da-chave");
  MemoryStore crashed = MemoryStore::from_image(image);
  Database db = open_db(crashed);
  expect_all_values(db, 1234, "valor-novo-da-chave");
}

// A table whose values all read as inline multimap values, planted again as a multimap table
// over the same tree; `bad_key` gets a value of another kind.
std::vector<std::uint8_t> multimap_file(std::optional<std::uint64_t> bad_key,
                                        std::vector<std::vector<std::uint8_t>>* live) {
  MemoryStore store;
  Database db = open_db(store);
  {
    auto tx = db.begin_write();
    EXPECT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<U64Type, StrType>("multi");
      EXPECT_TRUE(t.has_value());
      for (std::uint64_t key = 0; key < 600; ++key) {
        const std::string value = std::string(1, key == bad_key ? '\x05' : '\x01') + value_for(key);
        EXPECT_TRUE(t->insert(key, value).has_value());
      }
    }
    EXPECT_TRUE(std::move(*tx).commit().has_value());
  }
  {
    auto tx = db.begin_write();
    EXPECT_TRUE(tx.has_value());
    auto found = tx->state().tables->get_definition("multi");
    EXPECT_TRUE(found.has_value() && found->has_value());
    auto def = StoredTableDefinition::from_bytes((*found)->bytes());
    EXPECT_TRUE(def.has_value());
    found->reset();
    def->kind = TableKind::Multimap;
    EXPECT_TRUE(tx->state().tables->insert_definition("multi", *def).has_value());
    EXPECT_TRUE(std::move(*tx).commit().has_value());
  }
  put<U64Type, StrType>(db, "meta_like", 1, "x");
  put<U64Type, StrType>(db, "meta_like", 2, "y");
  if (live) *live = allocator_state(db);
  return store.crash_image_dropping_unsynced();
}

TEST(RepairScan, MultimapTreeIsMarkedAndAValueOfAnotherKindIsDamage) {
  std::vector<std::vector<std::uint8_t>> live;
  MemoryStore good = MemoryStore::from_image(multimap_file(std::nullopt, &live));
  {
    Database db = open_db(good);
    EXPECT_EQ(allocator_state(db), live);
  }
  MemoryStore bad = MemoryStore::from_image(multimap_file(321, nullptr));
  auto db = Database::open(bad.backend(), true, store_options());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(to_string(db.error()), "DB corrupted: Invalid sub-tree value");
}

}  // namespace
}  // namespace zorv
