/*
 * Pins the byte form of the file header and how it is read back: a 64-byte head, then two 128-byte
 * commit slots at bytes 64 and 192. Several tests serialize sample_header with to_bytes, damage
 * chosen bytes and hand them to from_bytes. Parsing fails outright on an unsupported slot version
 * or impossible geometry; otherwise it succeeds with a RepairInfo that flags a wrong magic number
 * or corrupted slots. pick_slot then uses that RepairInfo to settle the primary after an unclean
 * close.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

#include "engine/tree_store/page_store/header.hpp"

namespace zorv {
namespace {

using HeaderBytes = std::array<std::uint8_t, DB_HEADER_SIZE>;

std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// The slots differ in version, roots and transaction id, so a mix-up between them shows. Both lack
// a system root, which covers the absent form, and the damage tests count on slot 1 being the
// primary.
FileHeader sample_header() {
  FileHeader h;
  h.primary_slot = 1;
  h.recovery_required = true;
  h.two_phase_commit = false;
  h.page_size = 4096;
  h.region_header_pages = 130;
  h.region_max_data_pages = 1u << 20;
  h.full_region_count = 2;
  h.trailing_region_data_pages = 257;
  h.region_tracker = {.region = 0, .page_index = 3, .page_order = 1};
  h.slots[0].version = 2;
  h.slots[0].user_root = TreeRoot{.root = {0, 5, 0}, .checksum = 0xABCD, .length = 7};
  h.slots[0].transaction_id = 41;
  h.slots[1].version = 3;
  h.slots[1].user_root =
      TreeRoot{.root = {1, 2, 3},
               .checksum = (static_cast<u128>(0x1112131415161718ull) << 64) | 0x0102030405060708ull,
               .length = 9};
  h.slots[1].freed_root = TreeRoot{.root = {0, 1, 0}, .checksum = 5, .length = 1};
  h.slots[1].transaction_id = 42;
  return h;
}

TEST(FileHeaderTest, GoldenBytesWithLittleEndianChecksums) {
  FileHeader h = sample_header();
  HeaderBytes b = h.to_bytes(true);

  // The flag byte 0x03 joins bit 0, the primary slot, with bit 1, recovery required. The tracker
  // r0.3/1 packs to (1 << 59) | 3, which puts 0x08 in its last byte.
  const std::uint8_t head[64] = {
      'z',  'o',  'r',  'v', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A,  // magic
      0x03,                                                 // primary 1, recovery required
      0,    0,                                              // reserved
      0x00, 0x10, 0,    0,                                  // page size 4096
      130,  0,    0,    0,                                  // region header pages
      0,    0,    0x10, 0,                                  // 2^20 data pages per region
      2,    0,    0,    0,                                  // full regions
      0x01, 0x01, 0,    0,                                  // trailing region: 257 pages
      3,    0,    0,    0,   0,    0,    0,    0x08,        // region tracker r0.3/1
  };
  EXPECT_EQ(std::memcmp(b.data(), head, 64), 0);

  // Slot 1 at byte 192, field by field.
  std::vector<std::uint8_t> slot(b.begin() + 192, b.begin() + 320);
  // The slot opens with version 3, then one present byte each for the user, system and freed roots
  // (1, 0, 1) and four zeros. Three 32-byte roots and the 8-byte transaction id bring it to 8 + 96
  // + 8 = 112 bytes, the part that is hashed. An absent root still takes up its 32 bytes, as
  // zeros.
  std::vector<std::uint8_t> expected = {3, 1, 0, 1, 0, 0, 0, 0};
  for (auto part : {le64((3ull << 59) | (1ull << 20) | 2), le64(0x0102030405060708ull),
                    le64(0x1112131415161718ull), le64(9),  // user root
                    le64(0), le64(0), le64(0), le64(0),    // system root absent
                    le64(1), le64(5), le64(0), le64(1),    // freed root r0.1/0
                    le64(42)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  ASSERT_EQ(expected.size(), 112u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), slot.begin()));

  // The checksum: the library's low 64 bits at 112, high 64 bits at 120, each little-endian
  // (not the canonical big-endian form).
  for (std::size_t at : {64, 192}) {
    SCOPED_TRACE(at);
    XXH128_hash_t hash = XXH3_128bits(b.data() + at, 112);
    auto low = le64(hash.low64), high = le64(hash.high64);
    EXPECT_TRUE(std::equal(low.begin(), low.end(), b.begin() + at + 112));
    EXPECT_TRUE(std::equal(high.begin(), high.end(), b.begin() + at + 120));
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    EXPECT_NE(std::memcmp(canonical.digest, b.data() + at + 112, 16), 0);
  }

  auto parsed = FileHeader::from_bytes(b);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header, h);
  EXPECT_EQ(parsed->repair_info, RepairInfo{});
  EXPECT_EQ(parsed->header.to_bytes(true), b);
}

TEST(FileHeaderTest, NewFileHeader) {
  FileLayout layout = FileLayout::calculate(1'052'672, 1u << 20, 4096);
  FileHeader h = FileHeader::create(layout, PageNumber{0, 0, 0}, FILE_FORMAT_VERSION2);
  // Passing false leaves the nine magic bytes zero. Such a header still parses, with
  // invalid_magic_number set and the primary slot intact.
  HeaderBytes b = h.to_bytes(false);
  EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 9, [](std::uint8_t x) { return x == 0; }));
  // Only the two-phase flag is set: the primary is slot 0 and no recovery is required.
  EXPECT_EQ(b[9], 0x04);
  EXPECT_EQ(b[64], 2);
  EXPECT_EQ(b[192], 2);
  EXPECT_EQ(h.layout(), layout);

  auto parsed = FileHeader::from_bytes(b);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->repair_info.invalid_magic_number);
  EXPECT_FALSE(parsed->repair_info.primary_corrupted);
  EXPECT_EQ(parsed->header, h);
  EXPECT_FALSE(FileHeader::from_bytes(h.to_bytes(true))->repair_info.invalid_magic_number);
}

TEST(FileHeaderTest, AnyNonZeroPresentByteReadsAsPresent) {
  FileHeader h = sample_header();
  HeaderBytes b = h.to_bytes(true);
  // The root's 32 bytes are zero in the sample, so it reads as a default TreeRoot. The changed
  // byte also breaks the slot's checksum, and writing the slot again gives 1, not 2.
  b[64 + 2] = 2;  // slot 0: system root "present"
  auto parsed = FileHeader::from_bytes(b);
  ASSERT_TRUE(parsed);
  const CommitSlot& slot = parsed->header.slots[0];
  ASSERT_TRUE(slot.system_root);
  EXPECT_EQ(*slot.system_root, TreeRoot{});
  EXPECT_TRUE(parsed->repair_info.secondary_corrupted);  // slot 0 is the secondary here
  EXPECT_EQ(slot.to_bytes()[2], 1);
}

// A version error outranks a bad checksum: each changed byte also breaks its slot's checksum, yet
// parsing fails with the version message instead of flagging the slot. Of these versions, 1 alone
// gives UpgradeRequired.
TEST(FileHeaderTest, UnsupportedSlotVersions) {
  struct Case {
    std::uint8_t version;
    std::size_t slot_offset;
    const char* text;
    bool upgrade;
  } cases[] = {
      {1, 64, "Manual upgrade required. Expected file format version 2, but file is version 1",
       true},
      {0, 64, "DB corrupted: Expected file format version <= 3, found 0", false},
      {4, 64, "DB corrupted: Expected file format version <= 3, found 4", false},
      // A damaged version byte fails even though the other slot is intact.
      {4, 192, "DB corrupted: Expected file format version <= 3, found 4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HeaderBytes b = sample_header().to_bytes(true);
    b[c.slot_offset] = c.version;
    auto parsed = FileHeader::from_bytes(b);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(to_string(parsed.error()), c.text);
    EXPECT_EQ(parsed.error().is<DatabaseError::UpgradeRequired>(), c.upgrade);
  }
}

// Flips one bit per run, in the stored checksum as well as in the hashed bytes. Versions 3 and 2
// turn into each other and stay supported, so it is the checksum that finds the change, and the
// other slot must remain valid.
TEST(FileHeaderTest, EveryFlippedSlotByteMarksThatSlotCorrupted) {
  const HeaderBytes good = sample_header().to_bytes(true);  // primary is slot 1
  for (std::size_t at : {64, 192}) {
    for (std::size_t i = 0; i < COMMIT_SLOT_SIZE; ++i) {
      SCOPED_TRACE(at + i);
      HeaderBytes b = good;
      b[at + i] ^= 0x01;  // a version byte 2 or 3 stays a valid version
      auto parsed = FileHeader::from_bytes(b);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->repair_info.primary_corrupted, at == 192);
      EXPECT_EQ(parsed->repair_info.secondary_corrupted, at == 64);
    }
  }
}

// These fields lie in the first 64 bytes, outside both slot checksums, so a range check has to
// catch them. The sample's 2^20 data pages per region are accepted; one more is not.
TEST(FileHeaderTest, ImpossibleGeometryIsCorruption) {
  struct Case {
    std::size_t offset;
    std::uint32_t value;
  } cases[] = {
      {20, 0},               // no data pages per region
      {20, (1u << 20) + 1},  // more than any option allows
      {28, (1u << 20) + 1},  // trailing region larger than a full one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    HeaderBytes b = sample_header().to_bytes(true);
    bytes::store_u32(b.data() + c.offset, c.value);
    auto parsed = FileHeader::from_bytes(b);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is<DatabaseError::Storage>());
  }
}

TEST(FileHeaderTest, SetLayoutChangesOnlyTheRegionCount) {
  FileHeader h = sample_header();
  FileLayout grown = FileLayout::calculate(3ull * (1u << 20) * 4096 + 4096, 1u << 20, 4096);
  h.set_layout(grown);
  EXPECT_EQ(h.full_region_count, 3u);
  EXPECT_EQ(h.trailing_region_data_pages, 1u);
  EXPECT_EQ(h.layout(), grown);
  // An exact multiple of the region size leaves no tail, which the header stores as a trailing
  // page count of 0 and layout() must turn back into no trailing region.
  h.set_layout(FileLayout::calculate(2ull * (1u << 20) * 4096, 1u << 20, 4096));
  EXPECT_EQ(h.full_region_count, 2u);
  EXPECT_EQ(h.trailing_region_data_pages, 0u);
  EXPECT_FALSE(h.layout().trailing_region);
}

// Without two-phase commit, a valid secondary wins if its transaction id is strictly higher or the
// primary is corrupted. With it, a valid primary stays whatever the ids, and a corrupted one is an
// error even beside a valid secondary.
TEST(FileHeaderTest, PickSlotAfterUncleanClose) {
  struct Case {
    const char* name;
    bool two_phase;
    bool primary_corrupted, secondary_corrupted;
    std::uint64_t primary_id, secondary_id;
    int chosen;  // slot index chosen, -1 for an error
    const char* error;
  } cases[] = {
      {"newer valid secondary wins", false, false, false, 5, 6, 0, ""},
      {"equal ids keep the primary", false, false, false, 6, 6, 1, ""},
      {"older secondary stays secondary", false, false, false, 6, 5, 1, ""},
      {"corrupted newer secondary ignored", false, false, true, 5, 6, 1, ""},
      {"corrupted primary falls back", false, true, false, 6, 5, 0, ""},
      {"both corrupted", false, true, true, 5, 6, -1,
       "DB corrupted: Both commit slots are corrupted"},
      {"two-phase keeps a valid primary", true, false, false, 5, 6, 1, ""},
      {"two-phase keeps it beside a corrupted secondary", true, false, true, 5, 6, 1, ""},
      {"two-phase with corrupted primary", true, true, false, 5, 6, -1,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader h = sample_header();  // primary is slot 1
    h.two_phase_commit = c.two_phase;
    h.slots[1].transaction_id = c.primary_id;
    h.slots[0].transaction_id = c.secondary_id;
    HeaderBytes b = h.to_bytes(true);
    // The ids were set before to_bytes, so the checksums cover them. The flip hits the stored
    // checksum of the primary but the hashed body of the secondary.
    if (c.primary_corrupted) b[192 + 120] ^= 0xFF;
    if (c.secondary_corrupted) b[64 + 50] ^= 0xFF;
    auto parsed = FileHeader::from_bytes(b);
    ASSERT_TRUE(parsed);
    auto picked = parsed->header.pick_slot(parsed->repair_info);
    if (c.chosen < 0) {
      ASSERT_FALSE(picked);
      EXPECT_EQ(to_string(picked.error()), c.error);
    } else {
      ASSERT_TRUE(picked);
      EXPECT_EQ(parsed->header.primary_slot, static_cast<std::size_t>(c.chosen));
      // pick_slot updates primary_slot itself and returns true when the slot that was primary is
      // kept.
      EXPECT_EQ(*picked, c.chosen == 1);
    }
  }
}

}  // namespace
}  // namespace zorv
