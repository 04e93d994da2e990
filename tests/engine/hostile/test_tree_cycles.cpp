// A damaged child pointer that leads back up the tree: a branch whose child names the branch
// itself, or the root from two levels down, in a file whose checksums all agree. Reads already
// answered Corrupted; inserts, replacements and removals walked the cycle until the stack ran
// out. Each must now give Corrupted, and the process must live.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/db.hpp"
#include "tests/fuzz/tree_patch.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv {
namespace {

using test::MemoryStore;
using Slot = fuzz::BranchChildSlot;

constexpr int PAIRS = 150;

DatabaseOptions options() {
  DatabaseOptions o;
  o.repair_callback = [](RepairSession&) {};
  return o;
}

std::string key_of(int i) {
  // Long keys give a tree of several levels with few pairs.
  return fmt::format("k-{:04}-{}", i, std::string(700, 'x'));
}

// A file with one table deep enough for a branch two levels under the root; `in_use` keeps the
// image of the still open database (as after a crash) instead of the cleanly closed one.
std::vector<std::uint8_t> deep_file(bool in_use) {
  MemoryStore store;
  std::vector<std::uint8_t> open_image;
  {
    auto db = Database::open(store.backend(), true, options());
    EXPECT_TRUE(db.has_value());
    auto tx = db->begin_write();
    EXPECT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<StrType, StrType>("t");
      EXPECT_TRUE(t.has_value());
      for (int i = 0; i < PAIRS; ++i) EXPECT_TRUE(t->insert(key_of(i), "v").has_value());
    }
    EXPECT_TRUE(std::move(*tx).commit().has_value());
    open_image = store.contents();
  }
  return in_use ? open_image : store.contents();
}

struct Case {
  const char* what;
  std::size_t levels_above;  // of the patched branch
  fuzz::ChildTarget target;
};

const Case CASES[] = {
    {"child naming its own branch", 1, fuzz::ChildTarget::Self},
    {"child naming the root from two levels down", 2, fuzz::ChildTarget::Root},
    {"child naming its parent", 2, fuzz::ChildTarget::Parent},
};

// Patches the first child of the first branch `levels_above` levels under the root.
std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> image, const Case& c) {
  const auto slots = fuzz::branch_child_slots(image);
  const Slot* chosen = nullptr;
  for (const auto& s : slots) {
    if (s.table_path.size() == c.levels_above) {
      chosen = &s;
      break;
    }
  }
  EXPECT_NE(chosen, nullptr) << "the tree is not deep enough";
  if (!chosen) return image;
  EXPECT_TRUE(fuzz::point_child_at(image, *chosen, c.target));
  return image;
}

// The keys whose lookup now meets the damage: those the patched child used to hold.
std::vector<int> keys_through_damage(const Database& db) {
  std::vector<int> out;
  auto rx = db.begin_read();
  EXPECT_TRUE(rx.has_value());
  auto t = rx->open_table<StrType, StrType>("t");
  EXPECT_TRUE(t.has_value());
  if (!t) return out;
  for (int i = 0; i < PAIRS; ++i) {
    auto v = t->get(key_of(i));
    if (!v) {
      EXPECT_TRUE(v.error().is<StorageError::Corrupted>()) << debug_string(v.error());
      out.push_back(i);
    }
  }
  return out;
}

enum class Op { Insert, Replace, Remove };

std::expected<void, StorageError> run(Table<StrType, StrType>& t, Op op, int i) {
  switch (op) {
    case Op::Insert: {
      // Just below key i and above key i - 1: a new key in the same leaf as key i.
      const std::string key = key_of(i);
      if (auto r = t.insert(key.substr(0, key.size() - 1), "novo"); !r)
        return std::unexpected(r.error());
      return {};
    }
    case Op::Replace:
      if (auto r = t.insert(key_of(i), "outro"); !r) return std::unexpected(r.error());
      return {};
    case Op::Remove:
      if (auto r = t.remove(key_of(i)); !r) return std::unexpected(r.error());
      return {};
  }
  return {};
}

TEST(TreeCycles, WritesThroughACycleInACleanFileGiveCorrupted) {
  const auto clean = deep_file(false);
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    const auto image = damaged(clean, c);
    for (Op op : {Op::Insert, Op::Replace, Op::Remove}) {
      SCOPED_TRACE(static_cast<int>(op));
      MemoryStore store = MemoryStore::from_image(image);
      auto db = Database::open(store.backend(), true, options());
      ASSERT_TRUE(db.has_value()) << to_string(db.error());
      const auto keys = keys_through_damage(*db);
      ASSERT_FALSE(keys.empty());
      auto tx = db->begin_write();
      ASSERT_TRUE(tx.has_value());
      {
        auto t = tx->open_table<StrType, StrType>("t");
        ASSERT_TRUE(t.has_value());
        for (int i : keys) {
          auto r = run(*t, op, i);
          ASSERT_FALSE(r.has_value());
          EXPECT_TRUE(r.error().is<StorageError::Corrupted>()) << debug_string(r.error());
        }
      }
      // Whatever the commit answers, the process goes on and the file opens again.
      (void)std::move(*tx).commit();
    }
  }
}

// In a file marked in use the repair at open sees the damage first; whatever open and the writes
// answer, they answer with values.
TEST(TreeCycles, InUseFilesWithACycleNeverCrash) {
  const auto in_use = deep_file(true);
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    MemoryStore store = MemoryStore::from_image(damaged(in_use, c));
    auto db = Database::open(store.backend(), true, options());
    if (!db) continue;
    auto tx = db->begin_write();
    if (!tx) continue;
    {
      auto t = tx->open_table<StrType, StrType>("t");
      if (!t) continue;
      for (int i = 0; i < PAIRS; i += 7) {
        for (Op op : {Op::Insert, Op::Replace, Op::Remove}) (void)run(*t, op, i);
      }
    }
    (void)std::move(*tx).commit();
  }
}

}  // namespace
}  // namespace zorv
