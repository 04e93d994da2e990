/*
 * Checks the address arithmetic of the file: packing a PageNumber into 64 bits, turning it into a
 * byte offset, storing tree roots and hashes in little-endian form, and computing a FileLayout. A
 * file is one header page followed by regions, each made of header pages and data pages, and the
 * expected values spell out that sum. calculate goes from wanted bytes to a layout, recalculate
 * from a file length back to one, and one test joins the two.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {
namespace {

// The index fills bits 0-19, the region bits 20-39 and the order the bits from 59 up.
TEST(PageNumberTest, PacksIndexRegionAndOrder) {
  PageNumber p{.region = 3, .page_index = 5, .page_order = 2};
  std::uint64_t packed = page_number_to_u64(p);
  EXPECT_EQ(packed, (2ull << 59) | (3ull << 20) | 5ull);
  EXPECT_EQ(page_number_from_u64(packed), p);
  EXPECT_EQ(to_string(p), "r3.5/2");
  EXPECT_EQ(fmt::format("{}", p), "r3.5/2");
  EXPECT_EQ(to_string(PageNumber{.region = 0, .page_index = 5, .page_order = 0}), "r0.5/0");
}

// A block of order n spans 2^n pages, so its index needs n bits fewer than 20. Order 2 keeps 18
// bits, and 5 + 3 * 2^18 reads back as 5.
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

// page_index counts blocks of the page's own order, not single pages: r0.3/2 starts at data page 3
// * 4 = 12 and is 4096 << 2 = 16384 bytes long. The offset of r2.1/1 passes the file's header
// page, two regions of 102 pages, two header pages and one block of two pages.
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
    // Takes lengths in bytes worked out beforehand, the whole region with its header pages and
    // then the header part, and must agree with page_offset.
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

  // XXH3 takes a separate path for inputs above 240 bytes, which the empty input does not reach.
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  EXPECT_NE(xxh3_128(data), xxh3_128(std::span(data).first(299)));
}

constexpr std::uint32_t MIB_PAGES = 1u << 20;  // default region: 2^20 pages of 4096 bytes
constexpr std::uint64_t PS = 4096;

// The 8 bytes added to the allocator's length are the region header's own fields. The sum is
// rounded up to whole pages: 529,320 / 512 is just under 1034.
TEST(FileLayoutTest, HeaderPagesOfARegion) {
  EXPECT_EQ(region_header_pages_for(4096, MIB_PAGES), 130u);  // ceil((529,312 + 8) / 4096)
  EXPECT_EQ(region_header_pages_for(4096, 16), 1u);
  EXPECT_EQ(region_header_pages_for(512, MIB_PAGES), 1034u);
}

// The wanted size is rounded up to whole pages and divided into regions, with the remainder as
// trailing region. A size that exactly fills one region still gives a trailing region and no full
// one, while two exact regions give two full ones and no tail.
TEST(FileLayoutTest, CalculateForWantedSize) {
  // PS is 64 bits wide, which keeps this product of 2^32 from wrapping to 0.
  const std::uint64_t cap_bytes = MIB_PAGES * PS;
  struct Case {
    const char* name;
    std::uint64_t desired;
    std::uint32_t full;
    std::optional<std::uint32_t> trailing_pages;
    std::uint64_t len;
  } cases[] = {
      {"one small region", 1'052'672, 0, 257, 4096 * (1 + 130 + 257)},
      {"rounded up to a page", 1, 0, 1, 4096 * (1 + 130 + 1)},
      {"exactly one region stays trailing", cap_bytes, 0, MIB_PAGES,
       4096 * (1 + 130 + std::uint64_t{MIB_PAGES})},
      {"two regions and one byte", 2 * cap_bytes + 1, 2, 1,
       4096 * (1 + 2 * (130 + std::uint64_t{MIB_PAGES}) + 130 + 1)},
      {"exactly two regions", 2 * cap_bytes, 2, std::nullopt,
       4096 * (1 + 2 * (130 + std::uint64_t{MIB_PAGES}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileLayout l = FileLayout::calculate(c.desired, MIB_PAGES, 4096);
    EXPECT_EQ(l.num_full_regions, c.full);
    EXPECT_EQ(l.full_region_layout, (RegionLayout{MIB_PAGES, 130, 4096}));
    ASSERT_EQ(l.trailing_region.has_value(), c.trailing_pages.has_value());
    if (c.trailing_pages) {
      EXPECT_EQ(*l.trailing_region, (RegionLayout{*c.trailing_pages, 130, 4096}));
    }
    EXPECT_EQ(l.len(), c.len);
    EXPECT_GE(l.usable_bytes(), c.desired);
  }
}

// One header page comes off the length, then whole regions of 102 pages; a rest of at least 3
// pages becomes the trailing region. In the last row 102 pages less one byte remain: 101 whole
// pages, less 2 header pages, leave 99.
TEST(FileLayoutTest, RecalculateFromFileLength) {
  // Small regions: 100 data pages behind 2 header pages.
  const std::uint64_t region = 102 * PS;
  struct Case {
    const char* name;
    std::uint64_t file_len;
    std::uint32_t full;
    std::optional<std::uint32_t> trailing_pages;
  } cases[] = {
      {"header page only", PS, 0, std::nullopt},
      {"trailing region of one page", PS + 3 * PS, 0, 1},
      {"partial last page ignored", PS + 3 * PS + 4095, 0, 1},
      {"too short for header pages and a page", PS + 3 * PS - 1, 0, std::nullopt},
      {"one full region", PS + region, 1, std::nullopt},
      {"full region and trailing", PS + 2 * region + 2 * PS + 40 * PS, 2, 40},
      {"largest trailing region", PS + region + region - 1, 1, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = FileLayout::recalculate(c.file_len, 2, 100, 4096);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->num_full_regions, c.full);
    EXPECT_EQ(l->full_region_layout, (RegionLayout{100, 2, 4096}));
    EXPECT_EQ(l->trailing_region.has_value(), c.trailing_pages.has_value());
    if (c.trailing_pages && l->trailing_region) {
      EXPECT_EQ(l->trailing_region->num_pages, *c.trailing_pages);
    }
  }
}

TEST(FileLayoutTest, RecalculateOfLenGivesTheLayoutBack) {
  for (std::uint64_t desired :
       {std::uint64_t{1}, 99 * PS, 100 * PS, 100 * PS + 1, 250 * PS, 300 * PS}) {
    SCOPED_TRACE(desired);
    FileLayout l = FileLayout::calculate(desired, 100, 4096);
    auto back = FileLayout::recalculate(l.len(), l.full_region_layout.header_pages, 100, 4096);
    ASSERT_TRUE(back);
    // The length alone cannot tell a full-sized trailing region from a full region: 100 wanted
    // pages give 1 + 1 + 100 pages either way.
    if (l.trailing_region && l.trailing_region->num_pages == 100) {
      // A trailing region of full size comes back as one more full region.
      EXPECT_EQ(back->num_full_regions, l.num_full_regions + 1);
      EXPECT_FALSE(back->trailing_region);
    } else {
      EXPECT_EQ(*back, l);
    }
    EXPECT_EQ(back->len(), l.len());
  }
}

// The page size and the region length serve as divisors, so zeros have to be refused before the
// arithmetic starts.
TEST(FileLayoutTest, RecalculateRefusesImpossibleGeometry) {
  struct Case {
    const char* name;
    std::uint64_t file_len;
    std::uint32_t header_pages, data_pages, page_size;
  } cases[] = {
      {"shorter than the header page", 4095, 2, 100, 4096},
      {"empty file", 0, 2, 100, 4096},
      {"zero page size", 4096, 2, 100, 0},
      {"zero data pages", 4096, 2, 0, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = FileLayout::recalculate(c.file_len, c.header_pages, c.data_pages, c.page_size);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().is<StorageError::Corrupted>());
  }
}

TEST(FileLayoutTest, RegionsAndAddresses) {
  // 250 pages fill regions 0 and 1 and leave 50 for region 2. That region begins after the file's
  // header page and two regions of 1 + 100 pages, and adds 51 pages itself.
  FileLayout l = FileLayout::calculate(250 * PS, 100, 4096);  // header pages: 1
  EXPECT_EQ(l.num_regions(), 3u);
  EXPECT_EQ(l.region_layout(0), (RegionLayout{100, 1, 4096}));
  EXPECT_EQ(l.region_layout(2), (RegionLayout{50, 1, 4096}));
  EXPECT_EQ(l.region_base_address(2), PS + 2 * 101 * PS);
  EXPECT_EQ(l.len(), PS + 2 * 101 * PS + 51 * PS);
  EXPECT_EQ(debug_string(l.region_layout(2)),
            "RegionLayout { num_pages: 50, header_pages: 1, page_size: 4096 }");
}

}  // namespace
}  // namespace zorv
