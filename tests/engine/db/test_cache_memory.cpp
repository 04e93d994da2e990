// What the page cache keeps after a big commit: the pages of long values only within the large
// pages' small share of the read cache (the rest is freed with the write buffer), while the
// pages of ordinary small entries stay cached for the reads that follow.

#include <gtest/gtest.h>

#include <string>

#include "engine/tree_store/page_store/cached_file.hpp"
#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

constexpr std::uint64_t MIB = 1 << 20;

std::string value_of(std::uint64_t key, std::uint64_t len, char round) {
  std::string v(len, static_cast<char>('a' + key % 26));
  v.front() = round;
  v.back() = round;
  return v;
}

void write_values(const Database& db, std::uint64_t count, std::uint64_t len, char round) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    auto t = tx->open_table<U64Type, StrType>("cache");
    ASSERT_TRUE(t.has_value()) << to_string(t.error());
    for (std::uint64_t k = 0; k < count; ++k) {
      ASSERT_TRUE(t->insert(k, value_of(k, len, round)).has_value());
    }
  }
  auto c = std::move(*tx).commit();
  ASSERT_TRUE(c.has_value()) << to_string(c.error());
}

void expect_values(const Database& db, std::uint64_t count, std::uint64_t len, char round) {
  for (std::uint64_t k = 0; k < count; ++k) {
    auto v = get_str(db, "cache", k);
    ASSERT_TRUE(v.has_value()) << k;
    EXPECT_TRUE(*v == value_of(k, len, round)) << k;
  }
}

TEST(CacheMemory, ALargeCommitKeepsOnlyABoundedShareOfItsPagesCached) {
  struct Case {
    const char* name;
    std::uint64_t count;
    std::uint64_t len;
  };
  // One value of nearly 64 MiB, and 48 values of 1 MiB (an import).
  for (const Case& c : {Case{"one long value", 1, 64 * MIB - 4096}, Case{"many values", 48, MIB}}) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    Database db = open_db(store);
    CachedFile& file = db.page_manager()->storage();
    ASSERT_GE(store_options().read_cache_limit / 16, LARGE_PAGES_CACHE_LIMIT);
    // The tree's own pages are small; a few MiB of them at most beside the long values' share.
    const std::uint64_t bound = LARGE_PAGES_CACHE_LIMIT + 2 * MIB;

    // The second round replaces every value: what the first kept must not stack up.
    for (char round : {'1', '2'}) {
      write_values(db, c.count, c.len, round);
      EXPECT_EQ(file.write_buffer_bytes(), 0u);
      EXPECT_LE(file.large_read_cache_bytes(), LARGE_PAGES_CACHE_LIMIT);
      EXPECT_LE(file.read_cache_bytes(), bound);

      // Read back whole; reading does not fill the cache past the share either.
      expect_values(db, c.count, c.len, round);
      EXPECT_LE(file.large_read_cache_bytes(), LARGE_PAGES_CACHE_LIMIT);
      EXPECT_LE(file.read_cache_bytes(), bound);
    }
  }
}

TEST(CacheMemory, OrdinaryPagesOfACommitStayCachedForTheReadsThatFollow) {
  struct Case {
    const char* name;
    std::uint64_t count;
    std::uint64_t len;
  };
  // About 8 MiB of short entries in small pages, and a few values of 100 KiB whose pages fit the
  // large pages' share.
  for (const Case& c :
       {Case{"short entries", 40000, 200}, Case{"values of 100 KiB", 8, 100 << 10}}) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    Database db = open_db(store);
    write_values(db, c.count, c.len, 'x');
    CachedFile& file = db.page_manager()->storage();
    EXPECT_GE(file.read_cache_bytes(), c.count * c.len);

    const std::uint64_t reads = store.read_count();
    expect_values(db, c.count, c.len, 'x');
    EXPECT_EQ(store.read_count(), reads);
  }
}

}  // namespace
}  // namespace zorv
