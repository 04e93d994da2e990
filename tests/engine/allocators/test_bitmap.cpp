/*
 * Checks two bitmaps used by the page store: a tree one that finds its lowest clear bit, and a
 * flat one. Level 0 of the tree is the root, and a set bit in an upper level means the word below
 * it is full, so set and clear must keep the summaries in step for find_first to descend
 * correctly. The byte forms are pinned exactly, and from_bytes must rebuild an equal bitmap or
 * return nullopt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine/tree_store/page_store/bitmap.hpp"

namespace zorv {
namespace {

TEST(TreeBitmapTest, HundredBitsGoldenBytes) {
  TreeBitmap t = TreeBitmap::new_full(100);
  // End offsets count from the start of the buffer: a 12-byte header, then 4 + 8 bytes of root end
  // at 24, and 4 + 16 bytes of bottom at 44.
  const std::uint8_t head[] = {
      2,   0, 0, 0, 24,   0,    0,    0,    44,   0,    0,    0,     // 2 levels, ends 24 and 44
      2,   0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // root: 2 bits, one word
      100, 0, 0, 0,                                                  // bottom: 100 bits, two words
  };
  // The bottom words follow, all bits set. Built at full size: growing the vector trips a false
  // array-bounds warning of GCC 12 at -O3.
  std::vector<std::uint8_t> expected(44, 0xFF);
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(t.to_bytes(), expected);
  EXPECT_EQ(t.to_bytes().size(), 44u);
  EXPECT_EQ(t.byte_len(), 44u);
  EXPECT_EQ(TreeBitmap::from_bytes(expected), t);
}

TEST(TreeBitmapTest, HeightAndCapacityBySize) {
  // Each level needs one bit per word below until one word suffices: 4097 bits take 65 words,
  // whose 65 summary bits take 2 words, hence a 2-bit root. Capacity counts whole bottom words, 65
  // * 64 = 4160.
  struct Case {
    std::uint32_t bits;
    std::uint32_t height;
    std::uint32_t root_bits;
    std::uint32_t capacity;
  } cases[] = {
      {1, 1, 1, 64},      {64, 1, 64, 64},     {65, 2, 2, 128},         {4096, 2, 64, 4096},
      {4097, 3, 2, 4160}, {1000, 2, 16, 1024}, {262144, 3, 64, 262144}, {262145, 4, 2, 262208},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    TreeBitmap t = TreeBitmap::new_full(c.bits);
    EXPECT_EQ(t.get_height(), c.height);
    EXPECT_EQ(t.levels.front().len, c.root_bits);
    EXPECT_EQ(t.capacity(), c.capacity);
    EXPECT_EQ(t.find_first(), std::nullopt);
  }
}

TEST(TreeBitmapTest, FindFirstReturnsLowestClearBit) {
  TreeBitmap t = TreeBitmap::new_full(64 * 64 * 3);  // three levels
  t.clear(9000);
  EXPECT_EQ(t.find_first(), 9000u);
  // 4100 lies under root bit 1, while 9000 and 11000 share root bit 2 in different bottom words.
  t.clear(4100);
  t.clear(11000);
  EXPECT_EQ(t.find_first(), 4100u);
  t.set(4100);
  EXPECT_EQ(t.find_first(), 9000u);
  t.set(9000);
  t.set(11000);
  EXPECT_EQ(t.find_first(), std::nullopt);
  EXPECT_FALSE(t.any_clear());
  EXPECT_EQ(t, TreeBitmap::new_full(64 * 64 * 3));
}

TEST(TreeBitmapTest, FillingAWordSetsEveryAncestor) {
  TreeBitmap t = TreeBitmap::new_full(64 * 64 * 2);
  for (std::uint32_t i = 0; i < 64 * 64; ++i) t.clear(i);
  EXPECT_EQ(t.levels[0].words[0], ~std::uint64_t{1});  // root bit 0 clear, bit 1 (full) set
  // Leaves only bit 4095 clear, so bottom word 63 alone keeps its summary bit, bit 63, clear.
  for (std::uint32_t i = 0; i < 64 * 64 - 1; ++i) t.set(i);
  EXPECT_EQ(t.find_first(), 64u * 64 - 1);
  EXPECT_EQ(t.levels[1].words[0], ~(std::uint64_t{1} << 63));
  t.set(64 * 64 - 1);
  EXPECT_EQ(t.levels[1].words[0], ~std::uint64_t{0});
  EXPECT_EQ(t.levels[0].words[0], ~std::uint64_t{0});
  EXPECT_EQ(t.find_first(), std::nullopt);
}

// The bottom has 128 bits for 70 entries; bits 70 to 127 stay set, so the search never returns
// them.
TEST(TreeBitmapTest, SpareBitsNeverFound) {
  TreeBitmap t = TreeBitmap::new_full(70);
  for (std::uint32_t i = 0; i < 70; ++i) t.clear(i);
  for (std::uint32_t i = 0; i < 70; ++i) {
    EXPECT_EQ(t.find_first(), i);
    t.set(i);
  }
  EXPECT_EQ(t.find_first(), std::nullopt);
}

TEST(TreeBitmapTest, RoundTripKeepsEveryWord) {
  TreeBitmap t = TreeBitmap::new_full(5000);
  // Both edges of word 0, the start of word 1, the last bit under the first summary word, and the
  // last valid bit.
  for (std::uint32_t i : {0u, 63u, 64u, 4095u, 4999u}) t.clear(i);
  auto back = TreeBitmap::from_bytes(t.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->find_first(), 0u);
}

TEST(TreeBitmapTest, MalformedBytesAreRefused) {
  TreeBitmap base = TreeBitmap::new_full(100);
  // Bit 70 is in bottom word 1, so root byte 16 becomes 0xFD; the two summary cases below each
  // flip one of its low bits.
  base.clear(70);
  const std::vector<std::uint8_t> good = base.to_bytes();
  ASSERT_TRUE(TreeBitmap::from_bytes(good));

  struct Case {
    const char* name;
    std::size_t offset;  // byte to overwrite, or the new length when truncating
    std::uint8_t value;
    bool truncate;
  } cases[] = {
      {"empty", 0, 0, true},
      {"no end offsets", 4, 0, true},
      {"truncated bottom", 40, 0, true},
      {"zero levels", 0, 0, false},
      {"many levels", 0, 200, false},
      {"end past bytes", 8, 45, false},
      {"levels out of order", 8, 20, false},
      {"word area not a multiple of 8", 4, 23, false},
      {"summary bit set over a word with a clear bit", 16, 0xFF, false},
      {"summary bit clear over a full word", 16, 0xFC, false},
      {"bottom spare bit clear", 43, 0x7F, false},
      {"bottom shorter than its bit count", 24, 0xFF, false},
      {"root wider than one word", 12, 65, false},
      {"root not one bit per word below", 12, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    if (c.truncate) {
      bad.resize(c.offset);
    } else {
      bad[c.offset] = c.value;
    }
    EXPECT_EQ(TreeBitmap::from_bytes(bad), std::nullopt);
  }
}

TEST(FlatBitmapTest, BitsAndByteForm) {
  FlatBitmap f = FlatBitmap::new_clear(70);
  EXPECT_EQ(f.capacity(), 128u);
  f.set(0);
  f.set(69);
  EXPECT_TRUE(f.get(69));
  f.clear(0);
  EXPECT_FALSE(f.get(0));
  // Bit 69 is bit 5 of the second word: byte 4 + 8 = 12, value 0x20.
  std::vector<std::uint8_t> expected = {70, 0, 0,    0, 0, 0, 0, 0, 0, 0,
                                        0,  0, 0x20, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(f.to_bytes(), expected);
  EXPECT_EQ(FlatBitmap::from_bytes(expected), f);
  expected.pop_back();
  EXPECT_EQ(FlatBitmap::from_bytes(expected), std::nullopt);
  // A count of 70 needs two words, but only one follows.
  EXPECT_EQ(FlatBitmap::from_bytes(std::vector<std::uint8_t>{70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
            std::nullopt);
  // Spare bits are set here too, filling the whole word.
  EXPECT_EQ(FlatBitmap::new_full(3).words, std::vector<std::uint64_t>{~std::uint64_t{0}});
}

}  // namespace
}  // namespace zorv
