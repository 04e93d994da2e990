#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {
namespace {

TEST(PageNumberTest, PacksIndexRegionAndOrder) {
  PageNumber p{.region = 3, .page_index = 5, .page_order = 2};
  std::uint64_t packed = page_number_to_u64(p);
  EXPECT_EQ(packed, (2ull << 59) | (3ull << 20) | 5ull);
  EXPECT_EQ(page_number_from_u64(packed), p);
  EXPECT_EQ(to_string(p), "r3.5/2");
  EXPECT_EQ(fmt::format("{}", p), "r3.5/2");
  EXPECT_EQ(to_string(PageNumber{.region = 0, .page_index = 5, .page_order = 0}), "r0.5/0");
}

TEST(PageNumberTest, UnpackingMasksIndexByOrderAndIgnoresMiddleBits) {
  // Bits 18 and 19 of the index fall outside the order-2 mask.
  std::uint64_t packed = (2ull << 59) | (3ull << 20) | (5ull + 3ull * (1ull << 18));
  EXPECT_EQ(page_number_from_u64(packed),
            (PageNumber{.region = 3, .page_index = 5, .page_order = 2}));

  std::uint64_t middle = ((1ull << 59) - 1) & ~((1ull << 40) - 1);  // bits 40-58
  EXPECT_EQ(page_number_from_u64(middle | (7ull << 20) | 9),
            (PageNumber{.region = 7, .page_index = 9, .page_order = 0}));

  // Region and index above 20 bits are cut when packed.
  EXPECT_EQ(page_number_to_u64(PageNumber{.region = 0x1FFFFF, .page_index = 0x1FFFFF}),
            (0xFFFFFull << 20) | 0xFFFFF);
}

TEST(PageNumberTest, AddressInsideItsRegion) {
  // 4096-byte pages, regions of 100 data pages behind 2 header pages.
  struct Case {
    PageNumber page;
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {
      {{0, 0, 0}, 4096 + 2 * 4096, 4096},
      {{0, 3, 0}, 4096 + 2 * 4096 + 3 * 4096, 4096},
      {{0, 3, 2}, 4096 + 2 * 4096 + 12 * 4096, 16384},
      {{2, 1, 1}, 4096 + 2 * 102 * 4096 + 2 * 4096 + 2 * 4096, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.page));
    EXPECT_EQ(page_offset(c.page, 4096, 2, 100), c.offset);
    EXPECT_EQ(page_offset_precomputed(c.page, 4096, 102 * 4096, 2 * 4096), c.offset);
    EXPECT_EQ(page_length(c.page, 4096), c.length);
  }
}

TEST(TreeRootTest, ThirtyTwoLittleEndianBytes) {
  TreeRoot root{
      .root = {.region = 1, .page_index = 2, .page_order = 3},
      .checksum = (static_cast<u128>(0x1122334455667788ull) << 64) | 0x99AABBCCDDEEFF00ull,
      .length = 0x0102030405060708ull};
  auto b = tree_root_to_bytes(root);
  const std::uint8_t expected[32] = {
      0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x18,  // page (3 << 59 | 1 << 20 | 2)
      0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99,  // checksum low half
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // checksum high half
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // length
  };
  EXPECT_EQ(std::memcmp(b.data(), expected, 32), 0);
  EXPECT_EQ(tree_root_from_bytes(b.data()), root);
}

TEST(Xxh3Test, StoredLowHalfFirstEachLittleEndian) {
  // Published XXH3-128 of the empty input: high 99aa06d3014798d8, low 6001c324468d497f.
  u128 h = xxh3_128({});
  EXPECT_EQ(static_cast<std::uint64_t>(h), 0x6001c324468d497full);
  EXPECT_EQ(static_cast<std::uint64_t>(h >> 64), 0x99aa06d3014798d8ull);
  std::uint8_t out[16];
  bytes::store_u128(out, h);
  const std::uint8_t expected[16] = {0x7f, 0x49, 0x8d, 0x46, 0x24, 0xc3, 0x01, 0x60,
                                     0xd8, 0x98, 0x47, 0x01, 0xd3, 0x06, 0xaa, 0x99};
  EXPECT_EQ(std::memcmp(out, expected, 16), 0);
  EXPECT_EQ(bytes::load_u128(out), h);

  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  EXPECT_NE(xxh3_128(data), xxh3_128(std::span(data).first(299)));
}

}  // namespace
}  // namespace zorv
