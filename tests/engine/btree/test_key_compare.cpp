// &str keys: the word-at-a-time UTF-8 check and the compare that checks only the stored key
// agree with a plain code-point reference, and damaged keys still end searches and ranges with
// Corrupted. u64 keys: unsigned order over the whole range, the top bit included.

#include <gtest/gtest.h>

#include <random>

#include "engine/tree_store/btree_iters.hpp"
#include "tests/engine/btree/page_source.hpp"

namespace zorv {
namespace {

using test::TestPages;
using PairList = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;

// Decodes one code point at a time, the ranges written out as the standard gives them; nullopt
// for anything that is not well-formed UTF-8.
std::optional<std::vector<std::uint32_t>> reference_decode(const std::string& s) {
  std::vector<std::uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return i + k < s.size() && (p[i + k] & 0xC0) == 0x80; };
  while (i < s.size()) {
    const unsigned c = p[i];
    if (c <= 0x7F) {
      out.push_back(c);
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      out.push_back(((c & 0x1F) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      const std::uint32_t cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      out.push_back(cp);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      const std::uint32_t cp = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) |
                               ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
      out.push_back(cp);
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The order by code points, which must be the byte order of the fast compare.
CompareResult reference_compare(const std::string& a, const std::string& b) {
  auto da = reference_decode(a), db = reference_decode(b);
  if (!da || !db) return std::nullopt;
  if (*da < *db) return Ordering::Less;
  if (*db < *da) return Ordering::Greater;
  return Ordering::Equal;
}

void expect_agree(const std::string& a, const std::string& b) {
  const CompareResult expected = reference_compare(a, b);
  EXPECT_EQ(str_compare(as_bytes(a), as_bytes(b)), expected) << a << " | " << b;
  EXPECT_EQ(StrType::compare(as_bytes(a), as_bytes(b)), expected) << a << " | " << b;
  if (key_is_valid<StrType>(as_bytes(a))) {
    EXPECT_EQ(compare_to_stored<StrType>(as_bytes(a), as_bytes(b)), expected) << a << " | " << b;
    EXPECT_EQ(str_compare_stored(as_bytes(a), as_bytes(b)), expected) << a << " | " << b;
  }
}

// Keys around the eight-byte steps of the ASCII fast path, non-ASCII text and damaged UTF-8.
std::vector<std::string> key_table() {
  std::vector<std::string> keys = {
      "", "a",
      "abcdefg",                   // 7
      "abcdefgh",                  // 8
      "abcdefghi",                 // 9
      "abcdefghijklmnop",          // 16
      "abcdefghijklmnopq",         // 17
      "0123456789abcdef01234567",  // a 24-character key as the store makes them
      "z", "\x7F",
      "\xC2\x80",                // U+0080, the first two-byte character
      "\xC3\xA9",                // é
      "caf\xC3\xA9",             // café
      "abcdefg\xC3\xA9",         // é across the first eight-byte step
      "abcdefgh\xC3\xA9",        // é right after it
      "\xE2\x82\xAC",            // €
      "\xEF\xBF\xBF",            // U+FFFF
      "\xED\x9F\xBF",            // U+D7FF, the last before the surrogates
      "\xEE\x80\x80",            // U+E000, the first after them
      "\xF0\x90\x80\x80",        // U+10000
      "\xF0\x9F\x98\x80 smile",  // 😀
      "\xF4\x8F\xBF\xBF",        // U+10FFFF
      "abcdefgh\xF0\x9F\x98\x80xyz",
      // Damaged.
      "\x80",                 // a lone continuation byte
      "abcdefgh\x80",         // ... after one ASCII word
      "abcdefg\x80",          // ... at the end of the first word
      "\xC3",                 // a cut two-byte character
      "abcdefghijklmno\xC3",  // ... at the end of the second word
      "\xC3z",                // a lead byte without its continuation
      "\xC0\x80",             // overlong NUL
      "\xC1\xBF",             // overlong
      "\xE0\x80\xAF",         // overlong three-byte
      "\xF0\x80\x80\xAF",     // overlong four-byte
      "\xED\xA0\x80",         // U+D800, a surrogate
      "\xED\xBF\xBF",         // U+DFFF
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "\xF5\x80\x80\x80",     // lead byte F5
      "\xFF", "abcdefghijklmnop\xFE",
      "\xE2\x82",          // a cut three-byte character
      "\xF0\x9F\x98",      // a cut four-byte character
      "\xE2\x82\xAC\x80",  // € and a stray continuation
  };
  return keys;
}

TEST(KeyCompare, TableAgreesWithCodePointOrder) {
  const auto keys = key_table();
  for (const auto& k : keys) {
    EXPECT_EQ(is_valid_utf8(as_bytes(k)), reference_decode(k).has_value()) << k;
    EXPECT_EQ(key_is_valid<StrType>(as_bytes(k)), reference_decode(k).has_value()) << k;
  }
  for (const auto& a : keys) {
    for (const auto& b : keys) expect_agree(a, b);
  }
}

TEST(KeyCompare, RandomKeysAgreeWithCodePointOrder) {
  // Fragments that make valid and damaged text alike, glued at random.
  const std::vector<std::string> fragments = {"a",
                                              "k",
                                              "0",
                                              "zzzzzzzz",
                                              "\x7F",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "\xF0\x9F\x98\x80",
                                              "\xF4\x8F\xBF\xBF",
                                              "\x80",
                                              "\xC3",
                                              "\xE2\x82",
                                              "\xED\xA0\x80",
                                              "\xC0\x80",
                                              "\xF5",
                                              "\xFF"};
  std::mt19937_64 rng(17);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    std::string k;
    const int n = int(rng() % 8);
    for (int j = 0; j < n; ++j) {
      // Mostly valid fragments, so that valid keys with long common prefixes come up too.
      k += fragments[rng() % 4 == 0 ? rng() % fragments.size() : rng() % 9];
    }
    keys.push_back(k);
  }
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    EXPECT_EQ(is_valid_utf8(as_bytes(keys[i])), reference_decode(keys[i]).has_value()) << keys[i];
    expect_agree(keys[i], keys[i + 1]);
    expect_agree(keys[i], keys[i]);
    expect_agree(keys[i], keys[i] + "a");
  }
}

// A leaf of &str keys: both searches give the same answers; an invalid query is refused by the
// search that checks it.
TEST(KeyCompare, LeafSearchesAgree) {
  auto keys = key_table();
  std::vector<std::string> valid;
  for (const auto& k : keys)
    if (reference_decode(k)) valid.push_back(k);
  std::sort(valid.begin(), valid.end());
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (const auto& k : valid) pairs.push_back({as_bytes(k), as_bytes("v")});
  std::vector<std::uint8_t> page(4096, 0);
  write_leaf(page, pairs, std::nullopt, std::nullopt);
  LeafPageReader reader(page, std::nullopt, std::nullopt);
  for (const auto& q : keys) {
    auto checked = reader.position<StrType>(as_bytes(q));
    if (!reference_decode(q)) {
      EXPECT_FALSE(checked.has_value()) << q;
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << q;
    EXPECT_EQ(reader.position_of_valid_query<StrType>(as_bytes(q)), checked) << q;
    const auto at = std::lower_bound(valid.begin(), valid.end(), q) - valid.begin();
    EXPECT_EQ(checked->index, std::size_t(at)) << q;
    EXPECT_EQ(checked->found, std::size_t(at) < valid.size() && valid[at] == q) << q;
  }
}

// A range checks every key it yields against the one before, the first key included: a damaged
// key ends that end of the range with Corrupted once the next entry is taken.
TEST(KeyCompare, RangesStopAtADamagedKeyFromEitherEnd) {
  PairList pairs;
  for (int i = 0; i < 10; ++i)
    pairs.push_back({StrType::to_bytes(fmt::format("k{:02}", i)), StrType::to_bytes("v")});
  for (bool reverse : {false, true}) {
    for (std::size_t victim : {std::size_t(0), std::size_t(4)}) {
      auto pages = std::make_shared<TestPages>(4096);
      auto root = test::build_tree<StrType, StrType>(*pages, pairs);
      ASSERT_EQ(pages->get_page(root->root)->data()[0], LEAF);
      {
        auto w = pages->get_page_mut(root->root).value();
        LeafPageReader r(w.memory(), std::nullopt, std::nullopt);
        const std::size_t i = reverse ? pairs.size() - 1 - victim : victim;
        w.memory_mut()[*r.key_start(i) + 1] = 0xFF;  // "k0x" -> "k\xFFx"
      }
      auto it =
          RangeIterator<StrType, StrType, TestPages>::create(
              root, RangeStart::unbounded(), RangeEnd::unbounded(), pages, TransactionGuard::fake())
              .value();
      std::size_t yielded = 0;
      std::optional<StorageError> error;
      while (true) {
        auto got = reverse ? it.next_back() : it.next();
        if (!got) {
          error = got.error();
          break;
        }
        if (!*got) break;
        ++yielded;
      }
      ASSERT_TRUE(error.has_value()) << reverse << " " << victim;
      EXPECT_TRUE(error->is<StorageError::Corrupted>());
      EXPECT_NE(to_string(*error).find("Keys out of order"), std::string::npos)
          << to_string(*error);
      // A damaged first key is yielded (its guard refuses to decode) and the next step stops; a
      // later one stops the step that reaches it.
      EXPECT_EQ(yielded, victim == 0 ? 1 : victim) << reverse << " " << victim;
    }
  }
}

// u64 keys order as unsigned numbers: every case across 2^63 would come out the other way under
// a signed compare (and several under a compare of the stored little-endian bytes).
TEST(KeyCompare, U64OrdersAsUnsignedAcrossTheTopBit) {
  constexpr std::uint64_t TOP = std::uint64_t{1} << 63;
  struct Case {
    std::uint64_t a, b;
    Ordering order;
  };
  for (const Case& c : {
           Case{0, TOP, Ordering::Less},
           Case{1, UINT64_MAX, Ordering::Less},
           Case{TOP - 1, TOP, Ordering::Less},
           Case{TOP, TOP + 1, Ordering::Less},
           Case{TOP + 1, TOP - 1, Ordering::Greater},
           Case{UINT64_MAX, TOP, Ordering::Greater},
           Case{UINT64_MAX, 0, Ordering::Greater},
           Case{0x00000000000001FF, 0xFF00000000000000, Ordering::Less},
           Case{TOP, TOP, Ordering::Equal},
           Case{UINT64_MAX, UINT64_MAX, Ordering::Equal},
       }) {
    EXPECT_EQ(U64Type::compare(U64Type::to_bytes(c.a), U64Type::to_bytes(c.b)), c.order)
        << c.a << " vs " << c.b;
  }

  // A tree of such keys: walked from either end, and a range across 2^63.
  const std::vector<std::uint64_t> ascending = {0,   1,       255,     TOP - 2,        TOP - 1,
                                                TOP, TOP + 1, TOP + 2, UINT64_MAX - 1, UINT64_MAX};
  PairList pairs;
  for (std::uint64_t k : ascending) pairs.push_back({U64Type::to_bytes(k), StrType::to_bytes("v")});
  auto pages = std::make_shared<TestPages>(4096);
  auto root = test::build_tree<U64Type, StrType>(*pages, pairs);
  auto walk = [&](RangeStart start, RangeEnd end, bool reverse) {
    auto it = RangeIterator<U64Type, StrType, TestPages>::create(
                  root, std::move(start), std::move(end), pages, TransactionGuard::fake())
                  .value();
    std::vector<std::uint64_t> keys;
    while (true) {
      auto got = reverse ? it.next_back() : it.next();
      EXPECT_TRUE(got.has_value());
      if (!got || !*got) break;
      keys.push_back(*(*got)->first.value());
    }
    return keys;
  };
  EXPECT_EQ(walk(RangeStart::unbounded(), RangeEnd::unbounded(), false), ascending);
  EXPECT_EQ(walk(RangeStart::unbounded(), RangeEnd::unbounded(), true),
            std::vector<std::uint64_t>(ascending.rbegin(), ascending.rend()));
  const auto from = U64Type::to_bytes(TOP - 1), to = U64Type::to_bytes(TOP + 1);
  EXPECT_EQ(walk(RangeStart::included(from), RangeEnd::included(to), false),
            (std::vector<std::uint64_t>{TOP - 1, TOP, TOP + 1}));
  EXPECT_EQ(walk(RangeStart::included(to), RangeEnd::unbounded(), true),
            (std::vector<std::uint64_t>{UINT64_MAX, UINT64_MAX - 1, TOP + 2, TOP + 1}));
}

}  // namespace
}  // namespace zorv
