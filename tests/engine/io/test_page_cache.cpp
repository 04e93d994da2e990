#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/tree_store/page_store/cached_file.hpp"
#include "engine/tree_store/page_store/lru_cache.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv {
namespace {

using test::MemoryStore;

constexpr std::uint64_t P = 4096;
// Offsets k * SAME_SHARD share one read-cache shard.
constexpr std::uint64_t SAME_SHARD = READ_CACHE_SHARDS * P;

std::vector<std::uint8_t> filled(std::uint64_t len, std::uint8_t byte) {
  return std::vector<std::uint8_t>(len, byte);
}

std::vector<std::uint8_t> bytes_of(const PageRef& page) {
  return {page.memory().begin(), page.memory().end()};
}

// A store of `pages` pages, page i filled with byte i + 1.
MemoryStore numbered_store(std::uint64_t len) {
  std::vector<std::uint8_t> image(len);
  for (std::uint64_t i = 0; i < len; ++i) image[i] = static_cast<std::uint8_t>(i / P + 1);
  return MemoryStore::from_image(std::move(image));
}

struct Fixture {
  explicit Fixture(std::uint64_t file_len, std::uint64_t read_limit = 1 << 30,
                   std::uint64_t write_limit = 1 << 30)
      : store(numbered_store(file_len)), file(store.backend(), P, read_limit, write_limit) {}
  MemoryStore store;
  CachedFile file;
};

PageRef read_ok(CachedFile& file, std::uint64_t offset, bool known_clean = false,
                std::uint64_t len = P) {
  auto page = file.read(offset, len, known_clean, PageNumber{});
  EXPECT_TRUE(page.has_value()) << (page ? "" : to_string(page.error()));
  return std::move(*page);
}

WritablePage write_ok(CachedFile& file, std::uint64_t offset, bool overwrite = false) {
  auto page = file.write(offset, P, overwrite);
  EXPECT_TRUE(page.has_value()) << (page ? "" : to_string(page.error()));
  return std::move(*page);
}

TEST(LruCache, InsertRemoveAndSecondChanceOrder) {
  LruCache<int> cache;
  EXPECT_FALSE(cache.insert(1, 10));
  EXPECT_FALSE(cache.insert(2, 20));
  EXPECT_FALSE(cache.insert(3, 30));
  // Replacing keeps the queue position and hands back the old value.
  EXPECT_EQ(cache.insert(1, 11), std::optional<int>(10));
  EXPECT_EQ(cache.queue_len(), 3u);

  // Removing an absent key changes nothing, not even the queue.
  EXPECT_FALSE(cache.remove(99));
  EXPECT_EQ(cache.queue_len(), 3u);

  // All used: every flag is cleared once, then the oldest goes.
  cache.get(1);
  cache.get(2);
  cache.get(3);
  auto victim = cache.pop_lowest_priority();
  ASSERT_TRUE(victim);
  EXPECT_EQ(victim->first, 1u);
  EXPECT_EQ(victim->second, 11);

  // 2 used again: 3 goes first.
  cache.get(2);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 3u);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 2u);
  EXPECT_FALSE(cache.pop_lowest_priority());
  EXPECT_EQ(cache.queue_len(), 0u);
}

TEST(LruCache, StaleRecordsAreSkippedAndCompacted) {
  LruCache<int> cache;
  for (std::uint64_t k = 0; k < 4; ++k) cache.insert(k, static_cast<int>(k));
  cache.remove(0);
  cache.insert(0, 100);  // new generation at the back; the old record is stale
  EXPECT_EQ(cache.pop_lowest_priority()->first, 1u);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 2u);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 3u);
  auto last = cache.pop_lowest_priority();
  EXPECT_EQ(last->first, 0u);
  EXPECT_EQ(last->second, 100);

  // Many removals keep the queue at most about twice the entries.
  LruCache<int> big;
  for (std::uint64_t k = 0; k < 100; ++k) big.insert(k, 0);
  for (std::uint64_t k = 0; k < 90; ++k) big.remove(k);
  EXPECT_EQ(big.len(), 10u);
  EXPECT_LE(big.queue_len(), 2 * big.len() + 2);
}

TEST(PageCache, WriteBufferTakesPrecedenceOverTheReadCacheAndTheFile) {
  Fixture f(4 * P);
  EXPECT_EQ(bytes_of(read_ok(f.file, P)), filled(P, 2));  // now read-cached
  {
    WritablePage page = write_ok(f.file, P);
    // The read-cache image moved into the write buffer.
    EXPECT_EQ(std::vector<std::uint8_t>(page.memory().begin(), page.memory().end()), filled(P, 2));
    EXPECT_FALSE(f.file.in_read_cache(P));
    EXPECT_EQ(f.file.read_cache_bytes(), 0u);
    std::fill(page.memory_mut().begin(), page.memory_mut().end(), 0xEE);
  }
  EXPECT_TRUE(f.file.in_write_buffer(P));
  EXPECT_EQ(f.file.write_buffer_bytes(), P);
  // Pending bytes win unless the caller knows the page is clean; the file is unchanged.
  EXPECT_EQ(bytes_of(read_ok(f.file, P)), filled(P, 0xEE));
  EXPECT_EQ(bytes_of(read_ok(f.file, P, /*known_clean=*/true)), filled(P, 2));
  EXPECT_EQ(f.store.write_count(), 0u);

  // After the flush the file has them and the read cache serves them.
  ASSERT_TRUE(f.file.flush(false).has_value());
  EXPECT_EQ(f.file.write_buffer_bytes(), 0u);
  EXPECT_FALSE(f.file.in_write_buffer(P));
  EXPECT_TRUE(f.file.in_read_cache(P));
  EXPECT_EQ(f.store.sync_count(), 1u);
  std::vector<std::uint8_t> contents = f.store.contents();
  EXPECT_EQ(std::vector<std::uint8_t>(contents.begin() + P, contents.begin() + 2 * P),
            filled(P, 0xEE));
}

TEST(PageCache, OverwriteSkipsTheFileButKeepsACachedCopy) {
  Fixture f(4 * P);
  std::uint64_t reads = f.store.read_count();
  {
    WritablePage fresh = write_ok(f.file, 2 * P, /*overwrite=*/true);
    EXPECT_EQ(std::vector<std::uint8_t>(fresh.memory().begin(), fresh.memory().end()),
              filled(P, 0));
  }
  EXPECT_EQ(f.store.read_count(), reads);

  read_ok(f.file, 3 * P);
  WritablePage cached = write_ok(f.file, 3 * P, /*overwrite=*/true);
  EXPECT_EQ(std::vector<std::uint8_t>(cached.memory().begin(), cached.memory().end()),
            filled(P, 4));
}

TEST(PageCache, ExistingPageRefsKeepTheirBytesAcrossAnInPlaceEdit) {
  Fixture f(4 * P);
  { write_ok(f.file, 0).memory_mut()[0] = 0x11; }
  PageRef before = read_ok(f.file, 0);  // shares the pending buffer
  {
    WritablePage page = write_ok(f.file, 0);
    EXPECT_NE(page.memory().data(), before.memory().data());  // a private copy
    page.memory_mut()[0] = 0x22;
  }
  EXPECT_EQ(before.memory()[0], 0x11);
  EXPECT_EQ(read_ok(f.file, 0).memory()[0], 0x22);

  // The same holds for a read-cached page.
  PageRef cached = read_ok(f.file, P);
  {
    WritablePage page = write_ok(f.file, P);
    page.memory_mut()[0] = 0x33;
  }
  EXPECT_EQ(cached.memory()[0], 2);

  // Without other holders no copy is made.
  const std::uint8_t* address;
  { address = write_ok(f.file, 2 * P).memory().data(); }
  EXPECT_EQ(write_ok(f.file, 2 * P).memory().data(), address);
}

TEST(PageCache, ReadBudgetEvictsFromTheSameShard) {
  Fixture f(4 * SAME_SHARD, /*read_limit=*/2 * P);
  PageRef first = read_ok(f.file, 0);
  read_ok(f.file, SAME_SHARD);
  EXPECT_EQ(f.file.read_cache_bytes(), 2 * P);
  read_ok(f.file, 2 * SAME_SHARD);
  EXPECT_EQ(f.file.read_cache_bytes(), 2 * P);
  EXPECT_FALSE(f.file.in_read_cache(0));
  EXPECT_TRUE(f.file.in_read_cache(2 * SAME_SHARD));
  // The evicted page's handle still works.
  EXPECT_EQ(bytes_of(first), filled(P, 1));

  // A page larger than the whole budget goes right after it is read; its handle works.
  Fixture tiny(4 * P, /*read_limit=*/1000);
  PageRef page = read_ok(tiny.file, P);
  EXPECT_FALSE(tiny.file.in_read_cache(P));
  EXPECT_EQ(tiny.file.read_cache_bytes(), 0u);
  EXPECT_EQ(bytes_of(page), filled(P, 2));
}

TEST(PageCache, WriteBudgetWritesBackOldPagesOrGoesOverWhenAllAreHandedOut) {
  Fixture f(8 * P, 1 << 30, /*write_limit=*/2 * P);
  { write_ok(f.file, 0).memory_mut()[0] = 0xA0; }
  { write_ok(f.file, P).memory_mut()[0] = 0xA1; }
  EXPECT_EQ(f.store.write_count(), 0u);
  { write_ok(f.file, 2 * P).memory_mut()[0] = 0xA2; }
  // The oldest page went back to the file and left the buffer.
  EXPECT_EQ(f.store.write_count(), 1u);
  EXPECT_FALSE(f.file.in_write_buffer(0));
  EXPECT_EQ(f.store.contents()[0], 0xA0);
  EXPECT_EQ(f.file.write_buffer_bytes(), 2 * P);

  // Every pending page handed out: at most that many attempts, then over budget.
  WritablePage a = write_ok(f.file, P);
  WritablePage b = write_ok(f.file, 2 * P);
  WritablePage c = write_ok(f.file, 3 * P);
  EXPECT_EQ(f.store.write_count(), 1u);
  EXPECT_EQ(f.file.write_buffer_bytes(), 3 * P);
}

TEST(PageCache, FlushMovesPagesIntoTheReadCacheUntilItsBudget) {
  Fixture f(8 * P, /*read_limit=*/2 * P);
  for (std::uint64_t i = 0; i < 4; ++i) write_ok(f.file, i * P).memory_mut()[0] = 0x50;
  ASSERT_TRUE(f.file.flush_write_buffer().has_value());
  // The four adjacent pages go out in one write.
  EXPECT_EQ(f.store.write_count(), 1u);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(f.store.contents()[i * P], 0x50);
  EXPECT_EQ(f.file.write_buffer_bytes(), 0u);
  EXPECT_EQ(f.file.read_cache_bytes(), 2 * P);
  int cached = 0;
  for (std::uint64_t i = 0; i < 4; ++i) cached += f.file.in_read_cache(i * P) ? 1 : 0;
  EXPECT_EQ(cached, 2);
}

TEST(PageCache, CancelAndInvalidateDropCopiesWithoutWriting) {
  Fixture f(4 * P);
  read_ok(f.file, 0);
  f.file.invalidate(0, P);
  EXPECT_FALSE(f.file.in_read_cache(0));
  EXPECT_EQ(f.file.read_cache_bytes(), 0u);

  { write_ok(f.file, P).memory_mut()[0] = 0x77; }
  ASSERT_TRUE(f.file.cancel_pending_write(P).has_value());
  EXPECT_EQ(f.file.write_buffer_bytes(), 0u);
  ASSERT_TRUE(f.file.flush(false).has_value());
  EXPECT_EQ(f.store.write_count(), 0u);
  EXPECT_EQ(f.store.contents()[P], 2);
}

// Writes, syncs, length changes and uncached reads stop at the backend after a failure; page
// fetches go on (the last commit's pages are as good as they were: read transactions keep
// serving it while writes fail), and one that fails sets the flag too.
TEST(PageCache, AFailedBackendCallMakesEveryLaterWriteFailWhilePageFetchesGoOn) {
  Fixture f(8 * P);
  PageRef cached = read_ok(f.file, 0);
  { write_ok(f.file, P).memory_mut()[0] = 0x99; }
  f.store.fail_next_write();
  auto flushed = f.file.flush_write_buffer();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_TRUE(flushed.error().is<StorageError::Io>());
  EXPECT_EQ(to_string(flushed.error()), "I/O error: Input/output error");
  EXPECT_TRUE(f.file.io_failed());
  // The write buffer is as it was.
  EXPECT_TRUE(f.file.in_write_buffer(P));

  const std::string previous =
      "Previous I/O error occurred. Please close and re-open the database.";
  std::uint64_t calls = f.store.read_count() + f.store.write_count() + f.store.sync_count();
  auto again = f.file.flush(false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(to_string(again.error()), previous);
  EXPECT_TRUE(f.file.raw_file_len().error().is<StorageError::PreviousIo>());
  std::vector<std::uint8_t> out(P);
  EXPECT_TRUE(f.file.read_uncached_into(5 * P, out).error().is<StorageError::PreviousIo>());
  auto uncached = f.file.read(5 * P, P, false, PageNumber{});
  ASSERT_TRUE(uncached.has_value()) << "a page fetch reaches the backend";
  ++calls;
  EXPECT_FALSE(f.file.write(6 * P, P, false).has_value());

  // What needs no backend still works.
  EXPECT_TRUE(f.file.read(0, P, false, PageNumber{}).has_value());
  EXPECT_TRUE(f.file.write(P, P, false).has_value());

  EXPECT_TRUE(f.file.set_len(16 * P).error().is<StorageError::PreviousIo>());
  EXPECT_EQ(f.store.read_count() + f.store.write_count() + f.store.sync_count(), calls);

  // A page fetch that fails sets the flag.
  Fixture h(8 * P);
  h.store.fail_next_read();
  EXPECT_TRUE(h.file.read(2 * P, P, false, PageNumber{}).error().is<StorageError::Io>());
  EXPECT_TRUE(h.file.io_failed());
  EXPECT_TRUE(h.file.flush(false).error().is<StorageError::PreviousIo>());
  EXPECT_TRUE(h.file.read(2 * P, P, false, PageNumber{}).has_value());

  // An empty write buffer still fails in the sync step.
  Fixture g(4 * P);
  g.store.fail_next_sync();
  EXPECT_TRUE(g.file.flush(false).error().is<StorageError::Io>());
  EXPECT_TRUE(g.file.flush(false).error().is<StorageError::PreviousIo>());
}

TEST(PageCache, AFailedEvictionLeavesTheVictimPending) {
  Fixture f(8 * P, 1 << 30, /*write_limit=*/P);
  { write_ok(f.file, 0).memory_mut()[0] = 0x10; }
  f.store.fail_next_write();
  auto page = f.file.write(P, P, false);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().is<StorageError::Io>());
  EXPECT_TRUE(f.file.in_write_buffer(0));
  EXPECT_FALSE(f.file.in_write_buffer(P));
  EXPECT_EQ(f.file.write_buffer_bytes(), P);
}

TEST(PageCache, RequestsThatDisagreeWithTheCacheAreCorruption) {
  Fixture f(8 * P);
  read_ok(f.file, 0);
  // Same offset, other length: only a damaged page number asks for this.
  auto wrong = f.file.read(0, 2 * P, false, PageNumber{});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(to_string(wrong.error()),
            "DB corrupted: cache inconsistency 8192 != 4096 for offset 0");

  WritablePage held = write_ok(f.file, P);
  auto busy = f.file.read(P, P, false, PageNumber{});
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().is<StorageError::Corrupted>());
  EXPECT_TRUE(f.file.write(P, P, false).error().is<StorageError::Corrupted>());
  EXPECT_TRUE(f.file.cancel_pending_write(P).error().is<StorageError::Corrupted>());
  // Nothing failed for good.
  EXPECT_FALSE(f.file.io_failed());
}

TEST(PageCache, FlushWritesEachRunOfAdjacentPagesOnceAndInPlace) {
  Fixture f(16 * P);
  // Runs: 1-3, 5, 8-9, and a half page at 12 followed by a page that does not touch it.
  for (std::uint64_t i : {3, 1, 9, 5, 2, 8}) {
    WritablePage page = write_ok(f.file, i * P);
    std::fill(page.memory_mut().begin(), page.memory_mut().end(),
              static_cast<std::uint8_t>(0x80 + i));
  }
  {
    auto half = f.file.write(12 * P, P / 2, false);
    ASSERT_TRUE(half.has_value());
    std::fill(half->memory_mut().begin(), half->memory_mut().end(), 0xC0);
  }
  { write_ok(f.file, 13 * P).memory_mut()[0] = 0xD0; }
  ASSERT_TRUE(f.file.flush_write_buffer().has_value());
  EXPECT_EQ(f.store.write_count(), 5u);

  std::vector<std::uint8_t> expected = numbered_store(16 * P).contents();
  for (std::uint64_t i : {1, 2, 3, 5, 8, 9}) {
    std::fill(expected.begin() + i * P, expected.begin() + (i + 1) * P,
              static_cast<std::uint8_t>(0x80 + i));
  }
  std::fill(expected.begin() + 12 * P, expected.begin() + 12 * P + P / 2, 0xC0);
  expected[13 * P] = 0xD0;
  EXPECT_EQ(f.store.contents(), expected);
}

TEST(PageCache, ALongRunIsSplitIntoBoundedWrites) {
  // 80 adjacent pages (320 KiB) go out in two writes, their bytes in place.
  Fixture f(96 * P);
  for (std::uint64_t i = 0; i < 80; ++i) {
    WritablePage page = write_ok(f.file, i * P);
    page.memory_mut()[0] = static_cast<std::uint8_t>(0x40 + i);
    page.memory_mut()[P - 1] = static_cast<std::uint8_t>(0x40 + i);
  }
  ASSERT_TRUE(f.file.flush_write_buffer().has_value());
  EXPECT_EQ(f.store.write_count(), 2u);
  std::vector<std::uint8_t> contents = f.store.contents();
  for (std::uint64_t i = 0; i < 80; ++i) {
    EXPECT_EQ(contents[i * P], 0x40 + i);
    EXPECT_EQ(contents[i * P + P - 1], 0x40 + i);
    EXPECT_EQ(contents[i * P + 1], i + 1);
  }
  EXPECT_EQ(contents[80 * P], 81);
}

TEST(PageCache, AFailedRunLeavesTheWholeWriteBufferPending) {
  Fixture f(8 * P);
  { write_ok(f.file, P).memory_mut()[0] = 0x61; }
  { write_ok(f.file, 4 * P).memory_mut()[0] = 0x64; }
  { write_ok(f.file, 5 * P).memory_mut()[0] = 0x65; }
  f.store.fail_write(f.store.write_count() + 2);  // the run 4-5
  ASSERT_FALSE(f.file.flush_write_buffer().has_value());
  for (std::uint64_t i : {1, 4, 5}) EXPECT_TRUE(f.file.in_write_buffer(i * P));
  EXPECT_EQ(f.file.write_buffer_bytes(), 3 * P);
  EXPECT_EQ(f.store.contents()[4 * P], 5);
}

TEST(PageCache, EvictionWritesABatchOfOldPagesInRuns) {
  // A budget of 32 pages evicts two pages per batch; they are adjacent, so one write each.
  Fixture f(64 * P, 1 << 30, /*write_limit=*/32 * P);
  for (std::uint64_t i = 0; i < 32; ++i) write_ok(f.file, i * P).memory_mut()[0] = 0x70;
  EXPECT_EQ(f.store.write_count(), 0u);
  { write_ok(f.file, 40 * P).memory_mut()[0] = 0x71; }
  EXPECT_EQ(f.store.write_count(), 1u);
  EXPECT_FALSE(f.file.in_write_buffer(0));
  EXPECT_FALSE(f.file.in_write_buffer(P));
  EXPECT_TRUE(f.file.in_write_buffer(2 * P));
  EXPECT_EQ(f.store.contents()[0], 0x70);
  EXPECT_EQ(f.store.contents()[P], 0x70);
  EXPECT_EQ(f.file.write_buffer_bytes(), 31 * P);
  ASSERT_TRUE(f.file.flush_write_buffer().has_value());
  for (std::uint64_t i = 0; i < 32; ++i) EXPECT_EQ(f.store.contents()[i * P], 0x70);
  EXPECT_EQ(f.store.contents()[40 * P], 0x71);
}

TEST(PageCache, GrowingKeepsTheReadCacheAndCuttingDropsOnlyPagesPastTheEnd) {
  Fixture f(8 * P);
  for (std::uint64_t i = 0; i < 8; ++i) read_ok(f.file, i * P);
  ASSERT_TRUE(f.file.set_len(16 * P).has_value());
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_TRUE(f.file.in_read_cache(i * P));
  EXPECT_EQ(f.file.read_cache_bytes(), 8 * P);

  // A cut through page 5 drops 5, 6 and 7.
  ASSERT_TRUE(f.file.set_len(5 * P + 100).has_value());
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(f.file.in_read_cache(i * P), i < 5);
  EXPECT_EQ(f.file.read_cache_bytes(), 5 * P);
  // Grown again, the dropped pages read as the zeros the file now holds.
  ASSERT_TRUE(f.file.set_len(8 * P).has_value());
  EXPECT_EQ(bytes_of(read_ok(f.file, 6 * P)), filled(P, 0));
  EXPECT_EQ(bytes_of(read_ok(f.file, 4 * P)), filled(P, 5));
}

TEST(PageCache, AZeroedWriteStartsAsZerosWhateverIsCached) {
  Fixture f(8 * P);
  std::uint64_t reads = f.store.read_count();
  {
    auto fresh = f.file.write_zeroed(P, P);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(fresh->memory().begin(), fresh->memory().end()),
              filled(P, 0));
  }
  EXPECT_EQ(f.store.read_count(), reads);

  // A read-cached copy held by a PageRef: the PageRef keeps its bytes.
  PageRef held = read_ok(f.file, 2 * P);
  {
    auto page = f.file.write_zeroed(2 * P, P);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(page->memory().begin(), page->memory().end()),
              filled(P, 0));
  }
  EXPECT_EQ(bytes_of(held), filled(P, 3));

  // A read-cached copy nobody holds, and a pending page.
  read_ok(f.file, 3 * P);
  { write_ok(f.file, 4 * P).memory_mut()[0] = 0x44; }
  for (std::uint64_t i : {3, 4}) {
    auto page = f.file.write_zeroed(i * P, P);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(page->memory().begin(), page->memory().end()),
              filled(P, 0));
  }
  // Disagreeing lengths and handed-out pages stay errors.
  read_ok(f.file, 6 * P);
  EXPECT_TRUE(f.file.write_zeroed(6 * P, 2 * P).error().is<StorageError::Corrupted>());
  WritablePage out = write_ok(f.file, 5 * P);
  EXPECT_TRUE(f.file.write_zeroed(5 * P, P).error().is<StorageError::Corrupted>());
}

TEST(LruCache, RemoveIfDropsMatchesAndKeepsTheQueueBounded) {
  LruCache<int> cache;
  for (std::uint64_t k = 0; k < 100; ++k) cache.insert(k, static_cast<int>(k));
  int removed = 0;
  cache.remove_if([](std::uint64_t key, int) { return key >= 10; }, [&](int) { ++removed; });
  EXPECT_EQ(removed, 90);
  EXPECT_EQ(cache.len(), 10u);
  EXPECT_LE(cache.queue_len(), 2 * cache.len());
  for (std::uint64_t k = 0; k < 10; ++k) EXPECT_EQ(cache.pop_lowest_priority()->first, k);
  EXPECT_FALSE(cache.pop_lowest_priority());
}

TEST(PageCache, ReadersShareTheCacheWithAWriter) {
  // Readers fetch committed pages 0..31 under a tight budget (constant eviction) while the
  // writer rewrites and flushes pages 32..63; every reader must always see the original bytes.
  Fixture f(64 * P, /*read_limit=*/8 * P, /*write_limit=*/4 * P);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::uint64_t i = static_cast<std::uint64_t>(t);
      while (!stop.load()) {
        i = (i * 7 + 3) % 32;
        auto page = f.file.read(i * P, P, /*known_clean=*/(i % 2) == 0, PageNumber{});
        if (!page || page->memory()[0] != i + 1 || page->memory()[P - 1] != i + 1) ++bad;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    for (std::uint64_t i = 32; i < 64; i += 3) {
      auto page = f.file.write(i * P, P, round % 2 == 0);
      ASSERT_TRUE(page.has_value());
      std::fill(page->memory_mut().begin(), page->memory_mut().end(),
                static_cast<std::uint8_t>(round));
    }
    if (round % 10 == 0) {
      ASSERT_TRUE(f.file.flush_write_buffer().has_value());
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zorv
