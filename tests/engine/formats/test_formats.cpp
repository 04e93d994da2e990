// Golden byte forms of the engine's stored records: table definitions, page lists, allocator
// state keys and savepoints.

#include <gtest/gtest.h>

#include <vector>

#include "engine/transactions/allocator_state_key.hpp"
#include "engine/transactions/page_list.hpp"
#include "engine/tree_store/page_store/savepoint.hpp"
#include "engine/tree_store/table_tree_base.hpp"

namespace zorv {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
ByteVec zeros(std::size_t n) {
  return ByteVec(n, 0);
}

bool is_corrupted(const StorageError& e) {
  return e.is<StorageError::Corrupted>();
}

// The definition of a new Normal table &str -> u64.
const ByteVec kStrU64Definition = cat({{0x03},
                                       zeros(8),
                                       {0x00},
                                       zeros(32),
                                       {0, 0, 0, 0, 0},
                                       {0x01, 0x08, 0, 0, 0},
                                       {0x01, 0, 0, 0},
                                       {0x01, 0, 0, 0},
                                       {0x05, 0, 0, 0},
                                       {0x01, 0x26, 0x73, 0x74, 0x72},
                                       {0x01, 0x75, 0x36, 0x34}});

// The 73 bytes are a fixed part of 64 and two type names. The fixed part is kind 1, table length
// 8, root flag 1, root 32, key width 5, value width 5, two alignments of 4 and the key name's
// length 4. Then come 5 bytes of key type name and 4 of value type name, which has no length of
// its own. The offsets patched in the tests below rest on this layout.
TEST(StoredTableDefinition, NewStrU64TableHasGoldenBytes) {
  auto def = new_definition<StrType, U64Type>(TableKind::Normal);
  ASSERT_EQ(kStrU64Definition.size(), 73u);
  EXPECT_EQ(def.to_bytes(), kStrU64Definition);

  auto back = StoredTableDefinition::from_bytes(kStrU64Definition);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, def);
  EXPECT_EQ(back->to_bytes(), kStrU64Definition);
}

TEST(StoredTableDefinition, AnyNonZeroPresenceByteMeansPresent) {
  ByteVec bytes = kStrU64Definition;
  // Byte 9 says whether a root is stored. A 7 there counts as present, so the 32 zero bytes after
  // it are read as a root of zeros. Writing it again gives 1, so these bytes do not come back as
  // they were.
  bytes[9] = 7;
  auto def = StoredTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(def.has_value());
  ASSERT_TRUE(def->table_root.has_value());
  EXPECT_EQ(*def->table_root, (TreeRoot{PageNumber{}, 0, 0}));
  ByteVec expected = kStrU64Definition;
  expected[9] = 1;
  EXPECT_EQ(def->to_bytes(), expected);
}

TEST(StoredTableDefinition, RootAndWidthsRoundTrip) {
  TreeRoot root{PageNumber{3, 17, 2}, (static_cast<u128>(0x1122334455667788ull) << 64) | 0x99aau,
                42};
  auto def = new_definition<U64Type, StrType>(TableKind::Normal, root, 42);
  ByteVec bytes = def.to_bytes();
  EXPECT_EQ(bytes[9], 1);
  // The root starts at byte 10 with an 8-byte page number, so the 16-byte checksum starts at 18.
  // Its low half 0x99aa puts 0xaa there, and the high half follows at 26 with its lowest byte,
  // 0x88.
  EXPECT_EQ(bytes[18], 0xaa);  // checksum low half first
  EXPECT_EQ(bytes[26], 0x88);
  auto back = StoredTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, def);
  EXPECT_EQ(back->table_length, 42u);
}

TEST(StoredTableDefinition, MalformedBytesAreCorrupted) {
  struct Case {
    const char* what;
    ByteVec bytes;
  };
  ByteVec legacy1 = kStrU64Definition, legacy2 = kStrU64Definition, kind9 = kStrU64Definition;
  legacy1[0] = 1;
  legacy2[0] = 2;
  kind9[0] = 9;
  ByteVec long_key = kStrU64Definition;
  long_key[60] = 200;  // L runs past the end
  ByteVec bad_class = kStrU64Definition;
  bad_class[64] = 7;
  // 64 + 5 = 69 bytes keep the key name whole and leave nothing for the value name. The 63-byte
  // case in the list stops one byte short of the fixed part.
  ByteVec no_value_name(kStrU64Definition.begin(), kStrU64Definition.begin() + 69);
  std::vector<Case> cases = {
      {"legacy kind 1", legacy1},
      {"legacy kind 2", legacy2},
      {"unknown kind", kind9},
      {"shorter than the fixed part",
       ByteVec(kStrU64Definition.begin(), kStrU64Definition.begin() + 63)},
      {"key name past the end", long_key},
      {"bad type name class", bad_class},
      {"empty value type name", no_value_name},
  };
  for (const auto& c : cases) {
    auto r = StoredTableDefinition::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(is_corrupted(r.error())) << c.what;
  }
}

TEST(PageListForms, KeyBytesAndOrder) {
  TransactionIdWithPagination key{0x0102030405060708ull, 2};
  auto b = key.to_bytes();
  EXPECT_EQ(ByteVec(b.begin(), b.end()), (ByteVec{8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0}));
  auto back = TransactionIdWithPagination::from_bytes(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, key);
  EXPECT_FALSE(TransactionIdWithPagination::from_bytes(Bytes(b.data(), 15)).has_value());
}

TEST(PageListForms, ValueWritesCountThenPackedPages) {
  // 802 is a 2-byte count and 100 pages of 8 bytes, the size of a full entry; the buffer keeps
  // that size however few pages are written into it.
  ByteVec value(page_list_value_length(LEGACY_FREED_PAGES_PER_ENTRY), 0);
  EXPECT_EQ(value.size(), 802u);
  std::vector<PageNumber> pages = {{0, 5, 0}, {1, 2, 3}};
  PageList::write(value, pages);
  EXPECT_EQ(value[0], 2);
  EXPECT_EQ(value[1], 0);
  EXPECT_EQ(bytes::load_u64(value.data() + 2), 5u);
  // The page {1, 2, 3} packs its third member from bit 59, its first from bit 20 and the page
  // index into the low bits.
  EXPECT_EQ(bytes::load_u64(value.data() + 10), (3ull << 59) | (1ull << 20) | 2);
  EXPECT_TRUE(std::all_of(value.begin() + 18, value.end(), [](auto v) { return v == 0; }));

  auto back = PageList::read(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pages);

  // A count of 3 needs 2 + 3 * 8 = 26 bytes, and this value has 10. The single byte tried
  // afterwards cannot even hold the count.
  ByteVec short_value = {3, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto bad = PageList::read(short_value);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(is_corrupted(bad.error()));
  EXPECT_FALSE(PageList::read(ByteVec{1}).has_value());
}

TEST(PageListForms, ListsAreCutFromTheirEnd) {
  std::vector<PageNumber> list;
  for (std::uint32_t i = 0; i < 101; ++i) list.push_back({0, i, 0});
  // The chunk comes off the back of the list but keeps its order: out of indexes 0 to 100 the
  // first call takes 1 to 100 and leaves 0. The second call returns fewer than asked for and
  // empties the list.
  auto first = take_page_list_chunk(list, 100);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front().page_index, 1u);
  EXPECT_EQ(first.back().page_index, 100u);
  auto second = take_page_list_chunk(list, 100);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].page_index, 0u);
  EXPECT_TRUE(list.empty());
}

TEST(AllocatorStateKeyForm, BytesAndDecoding) {
  // A key is one kind byte and four bytes of region number, lowest first; the two keys that name
  // no region hold zeros there. Kind 3 and values shorter than five bytes do not decode.
  auto r = AllocatorStateKey::for_region(0x01020304).to_bytes();
  EXPECT_EQ(ByteVec(r.begin(), r.end()), (ByteVec{0, 4, 3, 2, 1}));
  auto t = AllocatorStateKey::region_tracker().to_bytes();
  EXPECT_EQ(ByteVec(t.begin(), t.end()), (ByteVec{1, 0, 0, 0, 0}));
  auto x = AllocatorStateKey::transaction_id().to_bytes();
  EXPECT_EQ(ByteVec(x.begin(), x.end()), (ByteVec{2, 0, 0, 0, 0}));

  auto back = AllocatorStateKey::from_bytes(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, AllocatorStateKey::for_region(0x01020304));
  EXPECT_FALSE(AllocatorStateKey::from_bytes(ByteVec{3, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(AllocatorStateKey::from_bytes(ByteVec{0, 1, 2}).has_value());
  EXPECT_FALSE(AllocatorStateKey::from_bytes(ByteVec{}).has_value());
}

ByteVec savepoint_v3(std::uint8_t user_present) {
  return cat({{3}, {7, 0, 0, 0, 0, 0, 0, 0}, {9, 0, 0, 0, 0, 0, 0, 0}, {user_present}, zeros(32)});
}

TEST(SavepointForm, Version3IsFiftyBytes) {
  ByteVec b = savepoint_v3(0);
  ASSERT_EQ(b.size(), 50u);
  auto s = SerializedSavepoint::parse(b);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->version, 3);
  EXPECT_EQ(s->id, 7u);
  EXPECT_EQ(s->transaction_id, 9u);
  EXPECT_FALSE(s->user_root.has_value());
  EXPECT_TRUE(s->regional_allocators.empty());
  EXPECT_EQ(SerializedSavepoint::to_bytes(*s), b);

  ByteVec longer = b;
  longer.push_back(0);
  EXPECT_FALSE(SerializedSavepoint::parse(longer).has_value());
}

TEST(SavepointForm, Version2WithRegionStates) {
  SavepointData d;
  d.version = 2;
  d.id = 3;
  d.transaction_id = 11;
  ByteVec empty = SerializedSavepoint::to_bytes(d);
  // Three optional roots, each a flag and 32 bytes, follow the 17 bytes of version and ids: 17 + 3
  // * 33 = 116. The region count at 116 and the state length at 120 bring the size to 124.
  EXPECT_EQ(empty.size(), 124u);
  auto parsed_empty = SerializedSavepoint::parse(empty);
  ASSERT_TRUE(parsed_empty.has_value());
  EXPECT_EQ(*parsed_empty, d);

  d.user_root = TreeRoot{PageNumber{0, 4, 0}, 5, 6};
  d.freed_root = TreeRoot{PageNumber{0, 8, 1}, 9, 10};
  d.regional_allocators = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  ByteVec two = SerializedSavepoint::to_bytes(d);
  // Two states of 5 bytes add 10 to the 124. The one length field at 120 serves both regions.
  EXPECT_EQ(two.size(), 134u);
  EXPECT_EQ(bytes::load_u32(two.data() + 116), 2u);
  EXPECT_EQ(bytes::load_u32(two.data() + 120), 5u);
  auto parsed = SerializedSavepoint::parse(two);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, d);

  ByteVec truncated(two.begin(), two.end() - 1);
  EXPECT_FALSE(SerializedSavepoint::parse(truncated).has_value());
  ByteVec trailing = two;
  trailing.push_back(0);
  EXPECT_FALSE(SerializedSavepoint::parse(trailing).has_value());
}

TEST(SavepointForm, MalformedValuesAreRefused) {
  SavepointData d;
  d.version = 2;
  ByteVec v2 = SerializedSavepoint::to_bytes(d);
  // These are the presence flags of the three roots, 33 bytes apart. A table definition takes a
  // nonzero flag such as 7 as present, but here a 2 is corruption.
  for (std::size_t offset : {17u, 50u, 83u}) {
    ByteVec b = v2;
    b[offset] = 2;
    auto r = SerializedSavepoint::parse(b);
    ASSERT_FALSE(r.has_value()) << offset;
    EXPECT_TRUE(is_corrupted(r.error()));
  }
  ByteVec bad_version = v2;
  bad_version[0] = 4;
  EXPECT_FALSE(SerializedSavepoint::parse(bad_version).has_value());
  EXPECT_FALSE(SerializedSavepoint::parse(ByteVec{}).has_value());
  EXPECT_FALSE(SerializedSavepoint::parse(ByteVec(30, 0)).has_value());
  ByteVec huge = v2;
  // The product of count and length is close to 2^64, and comes to 1 if cut to 32 bits. The value
  // itself has only 124 bytes, so the parse must refuse the claim.
  bytes::store_u32(huge.data() + 116, 0xFFFFFFFF);
  bytes::store_u32(huge.data() + 120, 0xFFFFFFFF);
  EXPECT_FALSE(SerializedSavepoint::parse(huge).has_value());
}

}  // namespace
}  // namespace zorv
