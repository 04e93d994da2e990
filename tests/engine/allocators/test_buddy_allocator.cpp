/*
 * Checks BuddyAllocator, which hands out aligned blocks of 2^order pages, against literal results:
 * its serialized bytes, its free blocks after creation and after scripted calls, and its refusal
 * of damaged bytes. A block is named by order and index and begins at page index << order.
 * free_blocks turns an allocator into a list of free blocks that the creation and script tables
 * compare with expected lists, while other tests compare whole allocators with ==.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/tree_store/page_store/buddy_allocator.hpp"

namespace zorv {
namespace {

using Block = std::pair<int, std::uint32_t>;  // (order, index)

// The free space as a list of whole free blocks, highest order first.
std::vector<Block> free_blocks(const BuddyAllocator& a) {
  // Scans capacity(), not len(), and capacity() can exceed the value given to create (16 is
  // reported as 64). The expected lists therefore also need is_free to answer false for blocks
  // past the end.
  std::vector<Block> out;
  for (int k = a.max_order(); k >= 0; --k) {
    for (std::uint32_t i = 0; i < (a.capacity() >> k); ++i) {
      if (a.is_free(i, static_cast<std::uint8_t>(k))) out.emplace_back(k, i);
    }
  }
  return out;
}

TEST(BuddyAllocatorTest, FullRegionByteFormLength) {
  BuddyAllocator a = BuddyAllocator::create(1u << 20, 1u << 20);
  EXPECT_EQ(a.max_order(), 20);
  EXPECT_EQ(a.to_bytes().size(), 529'312u);
  EXPECT_EQ(a.byte_len(), 529'312u);
  EXPECT_EQ(buddy_allocator_byte_len(1u << 20), 529'312u);
  // The length depends only on the capacity.
  EXPECT_EQ(BuddyAllocator::create(257, 1u << 20).to_bytes().size(), 529'312u);
  for (std::uint32_t capacity : {1u, 10u, 16u, 100u, 4097u, 1u << 21}) {
    SCOPED_TRACE(capacity);
    EXPECT_EQ(BuddyAllocator::create(capacity / 2, capacity).to_bytes().size(),
              buddy_allocator_byte_len(capacity));
  }
}

TEST(BuddyAllocatorTest, SmallGoldenByteForm) {
  // Three pages of four: pages 0-1 free at order 1, page 2 free at order 0.
  BuddyAllocator a = BuddyAllocator::create(3, 4);
  // Each offset counts from the start of the bytes and closes one bitmap. Eight bytes of fields
  // plus two tables of three 4-byte ends make 32, where the first free bitmap starts. Free bitmaps
  // take 20 bytes each (52, 72, 92) and allocated ones 12 (104, 116, 128), so the last end equals
  // the total length.
  std::vector<std::uint8_t> expected = {
      2,   0, 0, 0, 3,   0, 0, 0,                // max_order 2, len 3
      52,  0, 0, 0, 72,  0, 0, 0, 92,  0, 0, 0,  // ends of the free bitmaps
      104, 0, 0, 0, 116, 0, 0, 0, 128, 0, 0, 0,  // ends of the allocated bitmaps
  };
  // Builds one free bitmap: one level ending at byte 20, then the bit count and a 64-bit word. A
  // clear bit means free, so 0xFB, with bit 2 clear, marks page 2. Bits past the count stay set
  // and cannot pass for free blocks.
  auto tree = [&](std::uint8_t bits, std::uint8_t low_byte) {
    std::vector<std::uint8_t> t = {1, 0, 0, 0, 20, 0, 0, 0, bits, 0, 0, 0, low_byte};
    t.insert(t.end(), 7, 0xFF);
    expected.insert(expected.end(), t.begin(), t.end());
  };
  tree(4, 0xFB);  // order 0: block 2 free
  tree(2, 0xFE);  // order 1: block 0 free
  tree(1, 0xFF);  // order 2: nothing free
  // The allocated bitmaps have no level table, and their polarity is the opposite: a word of zeros
  // means that nothing is allocated.
  for (std::uint8_t bits : {4, 2, 1}) {
    expected.insert(expected.end(), {bits, 0, 0, 0});
    expected.insert(expected.end(), 8, 0);
  }
  EXPECT_EQ(a.to_bytes(), expected);
  EXPECT_EQ(BuddyAllocator::from_bytes(expected), a);
}

// Creation covers the pages with the largest aligned blocks that fit. Seven pages become pages 0-3
// (order 2, block 0), pages 4-5 (order 1, block 2) and page 6 (order 0, block 6). max_order
// follows the capacity, not the page count, and stops at 20.
TEST(BuddyAllocatorTest, CreateLeavesLargestAlignedBlocksFree) {
  struct Case {
    std::uint32_t pages, capacity;
    std::uint8_t max_order;
    std::vector<Block> free;
  } cases[] = {
      {10, 16, 4, {{3, 0}, {1, 4}}},
      {16, 16, 4, {{4, 0}}},
      {0, 16, 4, {}},
      {7, 7, 2, {{2, 0}, {1, 2}, {0, 6}}},
      {10, 10, 3, {{3, 0}, {1, 4}}},
      {1u << 21, 1u << 21, 20, {{20, 0}, {20, 1}}},  // two free buddies of the highest order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " of " + std::to_string(c.capacity));
    BuddyAllocator a = BuddyAllocator::create(c.pages, c.capacity);
    EXPECT_EQ(a.max_order(), c.max_order);
    EXPECT_EQ(a.len(), c.pages);
    EXPECT_EQ(free_blocks(a), c.free);
  }
}

// One step of a scripted run: alloc (expecting a block or none), free, record_alloc or resize.
struct Step {
  enum Kind { Alloc, Free, Record, Resize } kind;
  std::uint8_t order = 0;
  std::uint32_t index = 0;    // block to free or record, length to resize to
  std::int64_t expected = 0;  // alloc: block index or -1 for none; record: 1 accepted, 0 refused
};

struct Script {
  const char* name;
  std::uint32_t pages, capacity;
  std::vector<Step> steps;
  std::vector<Block> free_after;
};

TEST(BuddyAllocatorTest, ScriptedRuns) {
  using enum Step::Kind;
  // Allocation splits the smallest free block that fits. In the first row, 10 pages start as order
  // 3 block 0 and order 1 block 4. Two single pages use up the latter as 8 and 9; the third splits
  // order 3, takes page 0 and leaves block 1 free at orders 0, 1 and 2. The order 1 request then
  // takes block 1, pages 2-3.
  const Script scripts[] = {
      {"split of the smallest fitting block",
       10,
       16,
       {{Alloc, 0, 0, 8}, {Alloc, 0, 0, 9}, {Alloc, 0, 0, 0}, {Alloc, 1, 0, 1}},
       {{2, 1}, {0, 1}}},
      {"order above max_order", 10, 16, {{Alloc, 5, 0, -1}}, {{3, 0}, {1, 4}}},
      {"nothing free", 2, 16, {{Alloc, 1, 0, 0}, {Alloc, 0, 0, -1}, {Alloc, 1, 0, -1}}, {}},
      {"too large for the free space", 10, 16, {{Alloc, 4, 0, -1}}, {{3, 0}, {1, 4}}},
      {"freeing both halves merges up",
       16,
       16,
       {{Alloc, 0, 0, 0}, {Alloc, 0, 0, 1}, {Free, 0, 0}, {Free, 0, 1}},
       {{4, 0}}},
      {"buddy beyond len is never merged",
       10,
       16,
       {{Alloc, 1, 0, 4}, {Free, 1, 4}},
       {{3, 0}, {1, 4}}},
      {"buddy beyond an odd capacity is never merged",
       10,
       10,
       {{Alloc, 1, 0, 4}, {Free, 1, 4}},
       {{3, 0}, {1, 4}}},
      {"highest order stays two blocks",
       1u << 21,
       1u << 21,
       {{Alloc, 20, 0, 0}, {Alloc, 20, 0, 1}, {Alloc, 0, 0, -1}, {Free, 20, 1}, {Free, 20, 0}},
       {{20, 0}, {20, 1}}},
      {"record splits the free block around it",
       16,
       16,
       {{Record, 0, 5, 1}, {Alloc, 0, 0, 4}, {Alloc, 2, 0, 0}},
       {{3, 1}, {1, 3}}},
      {"record of a taken block is refused",
       16,
       16,
       {{Alloc, 2, 0, 0}, {Record, 0, 1, 0}, {Record, 3, 0, 0}, {Record, 2, 1, 1}},
       {{3, 1}}},
      {"record outside the allocator is refused",
       10,
       16,
       {{Record, 0, 12, 0}, {Record, 0, 16, 0}, {Record, 5, 0, 0}, {Record, 3, 1, 0}},
       {{3, 0}, {1, 4}}},
      {"grow frees the new pages, merging", 10, 16, {{Resize, 0, 16}}, {{4, 0}}},
      {"grow around allocated pages",
       10,
       16,
       {{Alloc, 0, 0, 8}, {Resize, 0, 16}},
       {{3, 0}, {2, 3}, {1, 5}, {0, 9}}},
      {"shrink takes the tail out", 16, 16, {{Resize, 0, 10}}, {{3, 0}, {1, 4}}},
      {"shrink to an unaligned end", 16, 16, {{Resize, 0, 13}}, {{3, 0}, {2, 2}, {0, 12}}},
      {"shrink to nothing", 16, 16, {{Resize, 0, 0}}, {}},
      {"resize to the same length", 10, 16, {{Alloc, 0, 0, 8}, {Resize, 0, 10}}, {{3, 0}, {0, 9}}},
      {"grow then shrink back", 10, 16, {{Resize, 0, 16}, {Resize, 0, 10}}, {{3, 0}, {1, 4}}},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    BuddyAllocator a = BuddyAllocator::create(s.pages, s.capacity);
    for (std::size_t n = 0; n < s.steps.size(); ++n) {
      SCOPED_TRACE("step " + std::to_string(n));
      const Step& st = s.steps[n];
      switch (st.kind) {
        case Alloc: {
          auto got = a.alloc(st.order);
          EXPECT_EQ(got ? static_cast<std::int64_t>(*got) : -1, st.expected);
          if (got) {
            EXPECT_TRUE(a.is_allocated(*got, st.order));
          }
          break;
        }
        case Free:
          a.free(st.index, st.order);
          EXPECT_FALSE(a.is_allocated(st.index, st.order));
          break;
        case Record: {
          // A refused record must leave no trace, so a split begun before the refusal would show
          // up against this copy.
          BuddyAllocator before = a;
          bool ok = a.record_alloc(st.index, st.order);
          EXPECT_EQ(ok, st.expected == 1);
          if (ok) {
            EXPECT_TRUE(a.is_allocated(st.index, st.order));
          } else {
            EXPECT_EQ(a, before) << "a refused record changed the allocator";
          }
          break;
        }
        case Resize:
          a.resize(st.index);
          EXPECT_EQ(a.len(), st.index);
          break;
      }
    }
    EXPECT_EQ(free_blocks(a), s.free_after);
  }
}

// Freeing all blocks must merge them into exactly what creation makes. 13 and 100 pages are not
// powers of two, which brings in blocks whose buddy lies past the end.
TEST(BuddyAllocatorTest, FreeingEverythingRestoresTheGreedyFreeSpace) {
  for (std::uint32_t pages : {16u, 13u, 100u}) {
    SCOPED_TRACE(pages);
    BuddyAllocator a = BuddyAllocator::create(pages, 128);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> taken;
    // Mixed orders until nothing of order 0 is left.
    for (std::uint8_t order = 0;; order = static_cast<std::uint8_t>((order + 1) % 3)) {
      // Holds the order really taken, since free needs the order that alloc used: a failed request
      // for order 1 or 2 falls back to a single page.
      std::uint8_t got = order;
      auto i = a.alloc(order);
      if (!i) {
        got = 0;
        i = a.alloc(0);
      }
      // A failed order 0 request means nothing is free at all, because a larger free block would
      // have been split.
      if (!i) break;
      taken.emplace_back(*i, got);
    }
    EXPECT_EQ(a.highest_free_order(), std::nullopt);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) a.free(it->first, it->second);
    EXPECT_EQ(a, BuddyAllocator::create(pages, 128));
  }
}

TEST(BuddyAllocatorTest, HighestFreeOrder) {
  BuddyAllocator a = BuddyAllocator::create(10, 16);
  EXPECT_EQ(a.highest_free_order(), 3);
  ASSERT_EQ(a.alloc(3), 0u);
  EXPECT_EQ(a.highest_free_order(), 1);
  a.alloc(1);
  EXPECT_EQ(a.highest_free_order(), std::nullopt);
  // The capacity asked for was 16; it is reported rounded up to 64, the number of bits in one
  // bitmap word.
  EXPECT_EQ(a.capacity(), 64u);
}

TEST(BuddyAllocatorTest, ByteFormRoundTripAndMalformedBytes) {
  BuddyAllocator a = BuddyAllocator::create(100, 128);
  a.alloc(0);
  a.alloc(3);
  a.record_alloc(70, 1);
  const std::vector<std::uint8_t> good = a.to_bytes();
  auto back = BuddyAllocator::from_bytes(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_EQ(back->alloc(0), a.alloc(0));

  // Capacity 128 gives max_order 7, so each table has eight ends: free ends at bytes 8-39,
  // allocated ends at 40-71. Writing 1 to byte 5 turns len 100 into 356, above 128, and 0xFF in
  // byte 9 moves the first free end beyond 65,000.
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    bool truncate;
  } cases[] = {
      {"too short for its fields", 6, 0, true},
      {"too short for its offset tables", 40, 0, true},
      {"max_order above 20", 0, 21, false},
      {"max_order not that of the capacity", 0, 6, false},
      {"len above capacity", 5, 1, false},
      {"free bitmap end past the bytes", 8 + 1, 0xFF, false},
      {"allocated bitmaps out of order", 8 + 4 * 8, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    if (c.truncate) {
      bad.resize(c.offset);
    } else {
      bad[c.offset] = c.value;
    }
    EXPECT_EQ(BuddyAllocator::from_bytes(bad), std::nullopt);
  }
  EXPECT_EQ(BuddyAllocator::from_bytes(std::span(good).first(good.size() - 1)), std::nullopt);
}

}  // namespace
}  // namespace zorv
