/*
 * Checks how keys and values compare and how they are stored as bytes. Comparison takes the stored
 * bytes but follows the order of the type, and it returns a failure instead of an order when the
 * bytes do not form a valid value. Decoders follow the same rule and refuse a wrong length, an
 * unknown leading byte or broken UTF-8. The stored forms of a type name and of an empty subtree
 * header are pinned byte by byte.
 */
#include <gtest/gtest.h>

#include "engine/types.hpp"

namespace zorv {
namespace {

std::vector<std::uint8_t> v(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> out;
  for (int b : bytes) out.push_back(std::uint8_t(b));
  return out;
}

// Bytes must compare as unsigned: 0xC3 is above z, which is 0x7A, but as a signed char it would be
// negative and sort first. A string that is a prefix of another comes before it.
TEST(StrCompare, OrdersUnsignedBytesShorterFirst) {
  struct Case {
    std::string a, b;
    Ordering expected;
  } cases[] = {
      {"", "a", Ordering::Less},         {"ab", "abc", Ordering::Less},
      {"abc", "b", Ordering::Less},      {"a", "a", Ordering::Equal},
      {"z", "\xC3\xA9", Ordering::Less}, {"\xC3\xA9", "z", Ordering::Greater},
      {"abc", "ab", Ordering::Greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str_compare(as_bytes(c.a), as_bytes(c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(StrCompare, InvalidUtf8IsRefused) {
  // In order: a lead byte without its continuation, an overlong form, a surrogate, a value past
  // U+10FFFF and a byte UTF-8 never uses. Each must be refused on either side of the comparison.
  for (std::string bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"}) {
    EXPECT_FALSE(str_compare(as_bytes(bad), as_bytes("a")).has_value());
    EXPECT_FALSE(str_compare(as_bytes("a"), as_bytes(bad)).has_value());
  }
  EXPECT_TRUE(is_valid_utf8(as_bytes("\xF0\x9F\x98\x80 \xE2\x82\xAC")));
}

TEST(KeyOrders, NumericAndAllocatorState) {
  auto one = U64Type::to_bytes(1), big = U64Type::to_bytes(256);
  // The low byte is stored first, so 1 starts with 01 and 256 with 00; comparing raw bytes would
  // put 256 before 1.
  EXPECT_GT(one[0], big[0]);  // first bytes order the other way
  EXPECT_EQ(U64Type::compare(one, big), Ordering::Less);
  EXPECT_FALSE(U64Type::compare(v({1, 2, 3}), big).has_value());

  // The first byte is a tag and decides before the number after it, which is stored low byte
  // first: 0x2C, 1 is 44 + 256 = 300.
  auto tag0_7 = v({0, 7, 0, 0, 0}), tag0_300 = v({0, 0x2C, 1, 0, 0}), tag1 = v({1, 0, 0, 0, 0}),
       tag2 = v({2, 0, 0, 0, 0});
  EXPECT_EQ(allocator_state_key_compare(tag0_7, tag0_300), Ordering::Less);
  EXPECT_EQ(allocator_state_key_compare(tag0_300, tag1), Ordering::Less);
  EXPECT_EQ(allocator_state_key_compare(tag1, tag2), Ordering::Less);
  EXPECT_EQ(allocator_state_key_compare(tag2, tag2), Ordering::Equal);
  EXPECT_FALSE(allocator_state_key_compare(v({3, 0, 0, 0, 0}), tag1).has_value());
  EXPECT_FALSE(allocator_state_key_compare(v({0, 1}), tag1).has_value());
  EXPECT_FALSE(allocator_state_key_compare(v({}), tag1).has_value());

  std::vector<std::uint8_t> a(16, 0), b(16, 0);
  a[0] = 2;  // transaction 2, pagination 0
  b[0] = 1;
  b[8] = 9;  // transaction 1, pagination 9
  // The transaction decides before the pagination, so (1, 9) comes before (2, 0).
  EXPECT_EQ(TransactionIdWithPaginationType::compare(b, a), Ordering::Less);
  EXPECT_EQ(UnitType::compare({}, {}), Ordering::Equal);
}

TEST(TypeNames, NamesWidthsAndByteForm) {
  EXPECT_EQ(type_name_to_bytes(U64Type::type_name()), v({0x01, 0x75, 0x36, 0x34}));
  struct Row {
    TypeName name;
    std::size_t length;
    std::optional<std::size_t> width;
  } rows[] = {
      {U64Type::type_name(), 3, 8},
      {StrType::type_name(), 4, std::nullopt},
      {BytesType::type_name(), 5, std::nullopt},
      {UnitType::type_name(), 2, 0},
      {SavepointIdType::type_name(), 17, 8},
      {TransactionIdWithPaginationType::type_name(), 33, 16},
      {PageListType::type_name(), 14, std::nullopt},
      {AllocatorStateKeyType::type_name(), 23, 5},
      {SerializedSavepointType::type_name(), 25, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.name.name.size(), r.length) << r.name.name;
    EXPECT_EQ(r.name.classification, TypeNameClass::Internal);
  }
  EXPECT_EQ(U64Type::fixed_width, 8u);
  EXPECT_EQ(StrType::fixed_width, std::nullopt);

  auto user = type_name_from_bytes(v({2, 'x'}));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->classification, TypeNameClass::UserDefined);
  EXPECT_EQ(user->name, "x");
  EXPECT_FALSE(type_name_from_bytes(v({})).has_value());
  EXPECT_FALSE(type_name_from_bytes(v({0, 'x'})).has_value());
  EXPECT_FALSE(type_name_from_bytes(v({1, 0xFF})).has_value());
}

TEST(SubtreeHeader, ZeroRootAndRoundTrip) {
  auto zero = subtree_header_to_bytes(TreeRoot{});
  std::vector<std::uint8_t> expected(33, 0);
  expected[0] = 3;
  EXPECT_EQ(zero, expected);

  TreeRoot root{PageNumber{1, 5, 2}, (u128(7) << 64) | 9, 42};
  auto bytes = subtree_header_to_bytes(root);
  auto back = subtree_header_from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, root);
  bytes.pop_back();
  EXPECT_FALSE(subtree_header_from_bytes(bytes).has_value());
  // The right length is not enough: 33 bytes of 1 are refused as well.
  EXPECT_FALSE(subtree_header_from_bytes(expected = std::vector<std::uint8_t>(33, 1)).has_value());
}

TEST(ValueForms, DecodeRefusesDamage) {
  EXPECT_EQ(U64Type::from_bytes(U64Type::to_bytes(0x0102030405060708ull)).value(),
            0x0102030405060708ull);
  EXPECT_FALSE(U64Type::from_bytes(v({1, 2})).has_value());
  EXPECT_EQ(StrType::from_bytes(as_bytes("olá")).value(), "olá");
  EXPECT_FALSE(StrType::from_bytes(v({0xC3})).has_value());
}

}  // namespace
}  // namespace zorv
