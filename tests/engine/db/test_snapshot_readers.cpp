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
      // A range kept across many commits, stepped once a round from each end: its ends climb
      // back to branches of its own snapshot long after that snapshot stopped being the latest.
      std::optional<RangeIterator<U64Type, StrType>> slow;
      std::uint64_t slow_generation = 0, slow_front = 0, slow_back = KEYS;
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
        // From the back the unbounded end is first sought here, after the front has moved.
        if (range) {
          for (std::uint64_t k = KEYS; k-- > KEYS - 30;) {
            auto entry = range->next_back();
            if (!entry || !*entry || U64Type::from_bytes((*entry)->first.bytes()) != k ||
                *(*entry)->second.value() != value_of(k, last_seen)) {
              ++faults;
            }
          }
        }
        if (!slow) {
          auto started = t->range(RangeStart::unbounded(), RangeEnd::unbounded());
          if (!started) {
            ++faults;
          } else {
            slow = std::move(*started);
            slow_generation = last_seen;
            slow_front = 0;
            slow_back = KEYS;
          }
        }
        if (slow) {
          for (int i = 0; i < 3 && slow_front < slow_back; ++i) {
            auto entry = slow->next();
            if (!entry || !*entry || U64Type::from_bytes((*entry)->first.bytes()) != slow_front ||
                *(*entry)->second.value() != value_of(slow_front, slow_generation)) {
              ++faults;
            }
            ++slow_front;
          }
          if (slow_front < slow_back) {
            --slow_back;
            auto entry = slow->next_back();
            if (!entry || !*entry || U64Type::from_bytes((*entry)->first.bytes()) != slow_back ||
                *(*entry)->second.value() != value_of(slow_back, slow_generation)) {
              ++faults;
            }
          }
          if (slow_front >= slow_back) {
            // The ends have met: nothing more from either.
            auto front = slow->next();
            auto back = slow->next_back();
            if (!front || *front || !back || *back) ++faults;
            slow.reset();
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

// Ranges of a read transaction, against a model, with every kind of bound and both ends stepped
// in turn until they meet.
TEST(SnapshotReaders, RangesMatchTheCommitFromEitherEnd) {
  MemoryStore store;
  Database db = open_db(store);
  write_generation(db, 3);
  auto rx = db.begin_read();
  ASSERT_TRUE(rx.has_value());
  auto t = rx->open_table<U64Type, StrType>("pairs");
  ASSERT_TRUE(t.has_value());
  struct Case {
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;
    bool inclusive;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {10, std::nullopt, true},
      {std::nullopt, 1500, false},
      {700, 1300, true},
      {700, 701, false},
      {KEYS - 1, std::nullopt, true},
      {900, 900, true},
      {900, 900, false},
      {1200, 300, true},
      {KEYS + 5, std::nullopt, true},
  };
  // 0: front only; 1: back only; 2: alternating; 3: three from the front, then one from the back.
  for (const Case& c : cases) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      SCOPED_TRACE(::testing::Message() << c.start.value_or(~0ull) << ".." << c.end.value_or(~0ull)
                                        << (c.inclusive ? "=" : "") << " pattern " << pattern);
      std::uint64_t lo = c.start.value_or(0);
      std::uint64_t hi = std::min<std::uint64_t>(c.end ? *c.end + (c.inclusive ? 1 : 0) : KEYS,
                                                 KEYS);  // [lo, hi)
      auto start =
          c.start ? RangeStart::included(U64Type::to_bytes(*c.start)) : RangeStart::unbounded();
      auto end = !c.end        ? RangeEnd::unbounded()
                 : c.inclusive ? RangeEnd::included(U64Type::to_bytes(*c.end))
                               : RangeEnd::excluded(U64Type::to_bytes(*c.end));
      auto it = t->range(std::move(start), std::move(end));
      ASSERT_TRUE(it.has_value());
      for (std::size_t step = 0;; ++step) {
        const bool back =
            pattern == 1 || (pattern == 2 && step % 2 == 1) || (pattern == 3 && step % 4 == 3);
        auto entry = back ? it->next_back() : it->next();
        ASSERT_TRUE(entry.has_value());
        if (lo >= hi) {
          EXPECT_FALSE(entry->has_value());
          break;
        }
        ASSERT_TRUE(entry->has_value());
        const std::uint64_t expected = back ? --hi : lo++;
        EXPECT_EQ(U64Type::from_bytes((*entry)->first.bytes()), expected);
        EXPECT_EQ(*(*entry)->second.value(), value_of(expected, 3));
      }
      EXPECT_FALSE(it->next()->has_value());
      EXPECT_FALSE(it->next_back()->has_value());
    }
  }
}

}  // namespace
}  // namespace zorv
