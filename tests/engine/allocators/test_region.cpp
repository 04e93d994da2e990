/*
 * Checks the state that tracks free pages across regions: RegionFreeIndex, which notes for each
 * order the regions that may have a free block, and RegionAllocators, which pairs it with one
 * BuddyAllocator per region. The tests go from the index alone to creating and resizing, then to
 * storing and loading through a CachedFile over an in-memory store. On disk each allocator sits in
 * its region's header pages and the index in a tracker page. The index is a hint that may name a
 * region without a fitting block; the allocators hold the real state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/tree_store/page_store/region.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv {
namespace {

constexpr std::uint32_t PS = 4096;

// Regions of 16 data pages; their allocator fits one header page.
FileLayout small_layout(std::uint64_t data_pages) {
  return FileLayout::calculate(data_pages * PS, 16, PS);
}

// There is one tracker for each order from 0 to 20. An 8-byte head holds their count and common
// length, and 21 * 156 = 3276 bytes follow. A new index has all its bits set, which means that no
// region is available until it is marked.
TEST(RegionFreeIndexTest, ThousandRegionsGoldenForm) {
  RegionFreeIndex index = RegionFreeIndex::create(1000);
  EXPECT_EQ(index.tracker_count(), 21u);
  EXPECT_EQ(index.capacity(), 1024u);
  std::vector<std::uint8_t> b = index.to_bytes();
  ASSERT_EQ(b.size(), 3284u);
  EXPECT_EQ(region_free_index_byte_len(1000), 3284u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8),
            (std::vector<std::uint8_t>{21, 0, 0, 0, 156, 0, 0, 0}));
  std::vector<std::uint8_t> tracker = TreeBitmap::new_full(1000).to_bytes();
  for (std::size_t k = 0; k < 21; ++k) {
    EXPECT_TRUE(std::equal(tracker.begin(), tracker.end(), b.begin() + 8 + 156 * k)) << k;
  }
  EXPECT_EQ(RegionFreeIndex::from_bytes(b), index);
}

TEST(RegionFreeIndexTest, AvailabilityByOrder) {
  RegionFreeIndex index = RegionFreeIndex::create(1000);
  // Marks order 3 and all orders below it. Region 5 then serves orders 0-3 and region 2 orders
  // 0-1, so order 1 finds 2, the lowest index, while order 2 finds 5.
  index.mark_available(5, 3);
  index.mark_available(2, 1);
  struct Case {
    std::uint8_t order;
    std::optional<std::uint32_t> first;
  } cases[] = {{0, 2}, {1, 2}, {2, 5}, {3, 5}, {4, std::nullopt}, {20, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(index.first_available(c.order), c.first) << int(c.order);

  // Works upward from the given order, since a region without a free block of order 2 has no
  // larger one either.
  index.mark_unavailable(5, 2);  // orders below 2 untouched
  EXPECT_TRUE(index.is_available(5, 1));
  EXPECT_FALSE(index.is_available(5, 2));
  EXPECT_EQ(index.first_available(2), std::nullopt);
  EXPECT_EQ(index.first_available(0), 2u);
}

TEST(RegionFreeIndexTest, MalformedBytesAreRefused) {
  RegionFreeIndex index = RegionFreeIndex::create(1000);
  index.mark_available(3, 20);
  const std::vector<std::uint8_t> good = index.to_bytes();
  auto damaged = [&](auto change) {
    std::vector<std::uint8_t> b = good;
    change(b);
    return RegionFreeIndex::from_bytes(b);
  };
  EXPECT_EQ(damaged([](auto& b) { b.resize(7); }), std::nullopt);
  EXPECT_EQ(damaged([](auto& b) { b[0] = 0; }), std::nullopt);                    // no tracker
  EXPECT_EQ(damaged([](auto& b) { b[0] = 22; }), std::nullopt);                   // past the bytes
  EXPECT_EQ(damaged([](auto& b) { b.pop_back(); }), std::nullopt);                // last one cut
  EXPECT_EQ(damaged([](auto& b) { b[4] = 157; }), std::nullopt);                  // wrong length
  // Byte 24 of a tracker is the low byte of its leaf bit count, so 1000 (0x3E8) becomes 999
  // (0x3E7) in the tracker of order 4.
  EXPECT_EQ(damaged([](auto& b) { b[8 + 156 * 4 + 24] = 0xE7; }), std::nullopt);  // bit count
  // Byte 16 begins the summary word, where a clear bit says that some region in a group of 64 is
  // available. Zeroing it claims free regions in groups whose leaves have none.
  EXPECT_EQ(damaged([](auto& b) { b[8 + 156 * 4 + 16] = 0; }), std::nullopt);     // summary
  // Fewer trackers than the engine writes are still an index.
  auto fewer = damaged([](auto& b) {
    b[0] = 2;
    b.resize(8 + 2 * 156);
  });
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->first_available(1), 3u);
  EXPECT_EQ(fewer->first_available(2), std::nullopt);
}

// Creation marks a region up to its allocator's max order, not up to its largest free block.
// Region 2 of the second layout has 8 pages, at most order 3, and is still offered for order 4, so
// a search has to cope with a region that turns out to lack the block.
TEST(RegionAllocatorsTest, NewLayoutMarksEachRegionUpToItsMaxOrder) {
  RegionAllocators one = RegionAllocators::create(small_layout(10));  // capacity 16: max order 4
  ASSERT_EQ(one.allocators.size(), 1u);
  EXPECT_EQ(one.allocators[0], BuddyAllocator::create(10, 16));
  EXPECT_EQ(one.free_index.len(), 1000u);
  for (std::uint8_t k = 0; k <= 4; ++k) EXPECT_EQ(one.free_index.first_available(k), 0u);
  EXPECT_EQ(one.free_index.first_available(5), std::nullopt);
  EXPECT_FALSE(one.free_index.is_available(1, 0));

  RegionAllocators three = RegionAllocators::create(small_layout(40));
  ASSERT_EQ(three.allocators.size(), 3u);
  EXPECT_EQ(three.allocators[2], BuddyAllocator::create(8, 16));
  EXPECT_TRUE(three.free_index.is_available(2, 4));
}

TEST(RegionAllocatorsTest, ResizeTo) {
  {
    SCOPED_TRACE("grow a trailing region to full size");
    RegionAllocators s = RegionAllocators::create(small_layout(10));
    s.allocators[0].alloc(0);
    // Here the index falls behind the allocator: page 8 is freed again and merges back to order 1,
    // while region 0 is still offered for order 0 alone. Growing has to bring the index up to
    // date.
    s.free_index.mark_unavailable(0, 1);
    s.allocators[0].free(8, 0);
    s.resize_to(small_layout(16));
    EXPECT_EQ(s.allocators[0], BuddyAllocator::create(16, 16));
    EXPECT_EQ(s.allocators[0].highest_free_order(), 4);
    for (std::uint8_t k = 0; k <= 4; ++k) EXPECT_TRUE(s.free_index.is_available(0, k)) << int(k);
  }
  {
    SCOPED_TRACE("grow by whole regions");
    RegionAllocators s = RegionAllocators::create(small_layout(20));
    // 20 pages are 16 + 4. Growing to 50 fills region 1 and adds regions of 16 and 2 pages. Region
    // 3 is marked only up to its highest free order, 1, unlike a region marked at creation.
    s.resize_to(small_layout(50));
    ASSERT_EQ(s.allocators.size(), 4u);
    EXPECT_EQ(s.allocators[1], BuddyAllocator::create(16, 16));
    EXPECT_EQ(s.allocators[3], BuddyAllocator::create(2, 16));
    EXPECT_TRUE(s.free_index.is_available(3, 1));
    EXPECT_FALSE(s.free_index.is_available(3, 2));
  }
  {
    SCOPED_TRACE("shrink from three regions to two");
    RegionAllocators s = RegionAllocators::create(small_layout(48));
    s.resize_to(small_layout(32));
    EXPECT_EQ(s.allocators.size(), 2u);
    // A removed region must vanish from all 21 orders, or a search could return an index past the
    // end of allocators.
    for (std::uint8_t k = 0; k < 21; ++k) EXPECT_FALSE(s.free_index.is_available(2, k));
    EXPECT_TRUE(s.free_index.is_available(1, 4));
  }
  {
    SCOPED_TRACE("shrink the last region");
    RegionAllocators s = RegionAllocators::create(small_layout(32));
    s.resize_to(small_layout(26));
    ASSERT_EQ(s.allocators.size(), 2u);
    EXPECT_EQ(s.allocators[1], BuddyAllocator::create(10, 16));
    EXPECT_TRUE(s.free_index.is_available(1, 4));  // a hint may over-promise
  }
  {
    SCOPED_TRACE("same layout");
    RegionAllocators s = RegionAllocators::create(small_layout(26));
    RegionAllocators before = s;
    s.resize_to(small_layout(26));
    EXPECT_EQ(s, before);
  }
}

// The checked form refuses a state with a different region capacity or with allocated pages past
// the new end, and a refusal must leave the state unchanged. Growing passes, and so does cutting
// pages that are free.
TEST(RegionAllocatorsTest, CheckedResizeRefusesStateThatDoesNotFit) {
  {
    SCOPED_TRACE("a stored state of fewer regions grows");
    RegionAllocators s = RegionAllocators::create(small_layout(20));
    ASSERT_TRUE(s.checked_resize_to(small_layout(40)));
    EXPECT_EQ(s.allocators.size(), 3u);
  }
  {
    SCOPED_TRACE("a free tail may be cut");
    RegionAllocators s = RegionAllocators::create(small_layout(30));
    ASSERT_TRUE(s.checked_resize_to(small_layout(20)));
    EXPECT_EQ(s.allocators[1].len(), 4u);
  }
  struct Case {
    const char* name;
    std::uint64_t stored_pages;
    std::uint32_t stored_capacity;
    std::uint64_t layout_pages;
    bool allocate_tail;
  } cases[] = {
      {"other region size", 20, 32, 40, false},
      {"allocated pages in the cut tail", 30, 16, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegionAllocators s =
        RegionAllocators::create(FileLayout::calculate(c.stored_pages * PS, c.stored_capacity, PS));
    if (c.allocate_tail) {
      // Region 1 has 14 pages and the new layout keeps 4 of them, so page 13 lies in the part to
      // be cut.
      ASSERT_TRUE(s.allocators[1].record_alloc(13, 0));
    }
    RegionAllocators before = s;
    auto result = s.checked_resize_to(small_layout(c.layout_pages));
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()),
              "DB corrupted: Stored allocator state does not fit the file layout");
    EXPECT_EQ(s, before);
  }
}

TEST(RegionAllocatorsTest, IndexGrowsPastAThousandRegions) {
  // One data page per region keeps a thousand allocators cheap.
  RegionAllocators s = RegionAllocators::create(FileLayout::calculate(1000ull * PS, 1, PS));
  ASSERT_EQ(s.allocators.size(), 1000u);
  EXPECT_EQ(s.free_index.capacity(), 1024u);
  s.free_index.mark_unavailable(7, 0);
  // The 1001st region exceeds the 1000 entries of the index, which grows to 2048. Earlier marks
  // must carry over, the gap at region 7 included, and entries without a region must read as
  // unavailable.
  s.resize_to(FileLayout::calculate(1001ull * PS, 1, PS));
  EXPECT_EQ(s.free_index.capacity(), 2048u);
  EXPECT_EQ(s.free_index.len(), 2048u);
  for (std::uint32_t r = 0; r <= 1000; ++r) {
    EXPECT_EQ(s.free_index.is_available(r, 0), r != 7) << r;
  }
  EXPECT_FALSE(s.free_index.is_available(1001, 0));
}

// A cleanly closed small file: allocator state written through the page cache and flushed.
struct StoredState {
  test::MemoryStore store;
  // Must be declared before allocators, whose initializer reads it, because members are
  // initialized in declaration order.
  FileLayout layout = small_layout(40);  // regions of 16, 16 and 8 pages
  RegionAllocators allocators = RegionAllocators::create(layout);
  FileHeader header;

  StoredState() {
    // The tracker page is allocated before the state is written, so region 0's stored allocator
    // already counts it as taken. In the reverse order a reload would see that page as free and
    // could hand it out again.
    auto tracker_index = allocators.allocators[0].alloc(0);
    PageNumber tracker{.region = 0, .page_index = *tracker_index, .page_order = 0};
    allocators.allocators[0].alloc(2);
    allocators.allocators[1].alloc(3);
    allocators.allocators[2].record_alloc(5, 0);
    header = FileHeader::create(layout, tracker, FILE_FORMAT_VERSION2);
    header.two_phase_commit = false;
    CachedFile cache(store.backend(), PS, 1 << 20, 1 << 20);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_TRUE(cache.set_len(layout.len()));
    // Old bytes in the header pages: only the stored fields may replace them.
    for (std::uint32_t r = 0; r < 3; ++r) {
      auto page = cache.write(layout.region_base_address(r), PS, true);
      std::fill(page->memory_mut().begin(), page->memory_mut().end(), 0xEE);
    }
    EXPECT_TRUE(allocators.write_to_pages(tracker, layout, cache));
    // This cache ends with the constructor, so the data must reach the store first. load opens a
    // new cache and so has to read from the store.
    EXPECT_TRUE(cache.flush(false));
  }

  std::expected<RegionAllocators, StorageError> load(std::uint8_t version = 2) {
    CachedFile cache(store.backend(), PS, 1 << 20, 1 << 20);
    return build_region_allocators(header, cache, version);
  }
};

TEST(RegionAllocatorsTest, WrittenStateLoadsBack) {
  StoredState s;
  std::vector<std::uint8_t> file = s.store.contents();
  for (std::uint32_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    // A region header is version byte 1, three bytes left as they were, the little-endian state
    // length at byte 4 and the state from byte 8. For a capacity of 16 the state takes 208 bytes,
    // so byte 216 is the first after it that must still be 0xEE.
    const std::uint8_t* h = file.data() + s.layout.region_base_address(r);
    std::size_t len = s.allocators.allocators[r].to_bytes().size();
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[1], 0xEE);
    EXPECT_EQ(h[3], 0xEE);
    EXPECT_EQ(bytes::load_u32(h + 4), len);
    EXPECT_EQ(h[8 + len], 0xEE);
    EXPECT_EQ(h[PS - 1], 0xEE);
  }
  auto loaded = s.load();
  ASSERT_TRUE(loaded) << to_string(loaded.error());
  EXPECT_EQ(*loaded, s.allocators);
}

TEST(RegionAllocatorsTest, WriteToPagesStopsAtTheFirstCacheError) {
  test::MemoryStore store;
  FileLayout layout = small_layout(40);
  RegionAllocators allocators = RegionAllocators::create(layout);
  PageNumber tracker{.region = 0, .page_index = *allocators.allocators[0].alloc(0)};
  CachedFile cache(store.backend(), PS, 1 << 20, 1 << 20);
  ASSERT_TRUE(cache.set_len(layout.len()));
  store.fail_next_read();  // the tracker page is read before it is changed
  auto first = allocators.write_to_pages(tracker, layout, cache);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<StorageError::Io>());
  // The cache remembers the earlier failure: this call gets PreviousIo although no new read fault
  // was armed.
  auto second = allocators.write_to_pages(tracker, layout, cache);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<StorageError::PreviousIo>());
}

// The stored state contains allocations, so equality with a newly created one shows that it was
// passed over. That happens when recovery is required, and for version 3 even when it is not.
TEST(RegionAllocatorsTest, FreshStateWithoutReadingAfterUncleanClose) {
  StoredState s;
  s.header.recovery_required = true;
  auto fresh = s.load();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, RegionAllocators::create(s.layout));
  s.header.recovery_required = false;
  auto v3 = s.load(FILE_FORMAT_VERSION3);
  ASSERT_TRUE(v3);
  EXPECT_EQ(*v3, RegionAllocators::create(s.layout));
}

TEST(RegionAllocatorsTest, DamagedStoredStateIsCorruption) {
  // After the length at bytes 4-7, the allocator's max order is at byte 8 and its len at byte 12.
  // 0x10 in byte 6 adds 2^20 to the length, far past the single 4096-byte header page; a length of
  // 20 ends inside the offset tables; a len of 17 is one page more than a region holds.
  struct Case {
    const char* name;
    std::uint64_t offset;  // from the start of region 1's header
    std::uint8_t value;
  } cases[] = {
      {"header version 0", 0, 0},
      {"header version 2", 0, 2},
      {"state length past the header pages", 6, 0x10},
      {"state length cut short", 4, 20},
      {"allocator max order out of range", 8, 30},
      {"allocator len beyond its region", 12, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredState s;
    auto backend = s.store.backend();
    std::uint8_t v = c.value;
    ASSERT_TRUE(backend->write(s.layout.region_base_address(1) + c.offset, std::span(&v, 1)));
    auto loaded = s.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<StorageError::Corrupted>()) << to_string(loaded.error());
  }
  {
    SCOPED_TRACE("tracker page outside the file");
    StoredState s;
    // A block of order 4 spans 16 pages, so index 15 would start at page 240 of a region that has
    // 16.
    s.header.region_tracker = {.region = 0, .page_index = 15, .page_order = 4};
    auto loaded = s.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<StorageError::Corrupted>());
  }
  {
    SCOPED_TRACE("index with no trackers");
    StoredState s;
    // Replaces the low byte of the tracker count, turning 21 into 0.
    std::uint8_t zero = 0;
    auto offset = page_offset(s.header.region_tracker, PS, 1, 16);
    ASSERT_TRUE(s.store.backend()->write(offset, std::span(&zero, 1)));
    auto loaded = s.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(to_string(loaded.error()), "DB corrupted: Region free index is malformed");
  }
  {
    SCOPED_TRACE("failing read");
    StoredState s;
    // Armed after StoredState is built, so the fault hits the load and not the setup.
    s.store.fail_next_read();
    auto loaded = s.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<StorageError::Io>());
  }
}

}  // namespace
}  // namespace zorv
