// Readers on several threads while commits free and reuse pages: every read transaction sees
// exactly one commit, whatever the read cache evicts, replaces or hands to the writer meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

constexpr std::uint64_t KEYS = 2000;

// Every value of commit `generation` carries it, and enough bytes that the tree spans a few
// hundred pages.
std::string value_of(std::uint64_t key, std::uint64_t generation) {
  std::string v = std::to_string(generation) + ":" + std::to_string(key) + ":";
  v.append(300, static_cast<char>('a' + (generation + key) % 26));
  return v;
}

std::optional<std::uint64_t> generation_of(std::string_view v) {
  const auto colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(v.substr(0, colon)));
}

void write_generation(const Database& db, std::uint64_t generation) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    auto t = tx->open_table<U64Type, StrType>("pairs");
    ASSERT_TRUE(t.has_value());
    for (std::uint64_t k = 0; k < KEYS; ++k) {
      ASSERT_TRUE(t->insert(k, value_of(k, generation)).has_value());
    }
  }
  ASSERT_TRUE(std::move(*tx).commit().has_value());
}

TEST(SnapshotReaders, NeverSeeAPageOfAnotherCommitWhilePagesAreFreedAndReused) {
  MemoryStore store;
  DatabaseOptions options = store_options();
  // Far less than the tree and its copies: pages are evicted and read again all the time.
  options.read_cache_limit = 1 << 20;
  Database db = open_db(store, std::move(options));
  write_generation(db, 0);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> faults{0};
  std::atomic<std::uint64_t> snapshots{0};
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 random(r);
      std::uint64_t last_seen = 0;
      // A guard kept from an earlier snapshot must keep its bytes after that snapshot ended.
      std::optional<ValueGuard<StrType>> kept;
      std::string kept_bytes;
      while (!done.load()) {
        auto rx = db.begin_read();
        if (!rx) {
          ++faults;
          return;
        }
        auto t = rx->open_table<U64Type, StrType>("pairs");
        auto first = t ? t->get(0) : decltype(t->get(0)){};
        if (!t || !first || !*first) {
          ++faults;
          return;
        }
        const auto generation = generation_of(*(*first)->value());
        if (!generation || *generation < last_seen) ++faults;
        last_seen = generation.value_or(last_seen);
        for (int i = 0; i < 200; ++i) {
          const std::uint64_t k = random() % KEYS;
          auto v = t->get(k);
          if (!v || !*v || *(*v)->value() != value_of(k, last_seen)) ++faults;
          if (i == 0 && v && *v) {
            if (kept && std::string(*kept->value()) != kept_bytes) ++faults;
            kept_bytes = std::string(*(*v)->value());
            kept = std::move(**v);
          }
        }
        // A range walks the leaves in order; every pair belongs to the same commit too.
        auto range =
            t->range(RangeStart::included(U64Type::to_bytes(KEYS / 2)), RangeEnd::unbounded());
        if (!range) {
          ++faults;
        } else {
          for (std::uint64_t k = KEYS / 2; k < KEYS / 2 + 50; ++k) {
            auto entry = range->next();
            if (!entry || !*entry || *(*entry)->second.value() != value_of(k, last_seen)) {
              ++faults;
            }
          }
        }
        ++snapshots;
      }
    });
  }
  for (std::uint64_t generation = 1; generation <= 60; ++generation) {
    write_generation(db, generation);
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_GT(snapshots.load(), 0u);
  EXPECT_EQ(get_str(db, "pairs", 7), value_of(7, 60));
}

}  // namespace
}  // namespace zorv
