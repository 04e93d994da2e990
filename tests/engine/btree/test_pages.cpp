// Leaf and branch page formats, readers, writers and in-place editors, over plain buffers.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/tree_store/btree_base.hpp"

namespace zorv {
namespace {

using Pair = std::pair<Bytes, Bytes>;

std::vector<std::uint8_t> u64(std::uint64_t v) {
  return U64Type::to_bytes(v);
}

// A buffer that owns the bytes the pairs borrow.
struct Pairs {
  std::vector<std::vector<std::uint8_t>> store;
  std::vector<Pair> pairs;
  void add(std::vector<std::uint8_t> k, std::vector<std::uint8_t> v) {
    store.push_back(std::move(k));
    store.push_back(std::move(v));
  }
  // Rebuilds the views on each call, so they cover every add() made so far. The span points into
  // pairs and the views into store, so this object must outlive both, and the next get()
  // invalidates an earlier span.
  std::span<const Pair> get() {
    pairs.clear();
    for (std::size_t i = 0; i < store.size(); i += 2) pairs.push_back({store[i], store[i + 1]});
    return pairs;
  }
};

std::vector<std::uint8_t> str(std::string_view s) {
  return StrType::to_bytes(s);
}

// Writes the pairs into a zeroed page. page_size must leave room for 4 header bytes, 4 bytes for
// each end offset of a variable-width key or value, and the pair bytes themselves. An empty width
// means variable.
std::vector<std::uint8_t> leaf_bytes(Pairs& p, Width wk, Width wv, std::size_t page_size = 4096) {
  std::vector<std::uint8_t> page(page_size, 0);
  write_leaf(page, p.get(), wk, wv);
  return page;
}

// Pins the layout byte by byte: header in 0 to 3, two value ends in 4 to 11, keys in 12 to 27,
// values from 28. Fixed-width keys get no end array. Ends are offsets from the page start, so 28 +
// 2 = 30 and 30 + 3 = 33.
TEST(LeafPage, GoldenU64ToStr) {
  Pairs p;
  p.add(u64(5), str("ab"));
  p.add(u64(9), str("cde"));
  auto page = leaf_bytes(p, 8, std::nullopt, 64);
  EXPECT_EQ(page[0], 1);
  EXPECT_EQ(bytes::load_u16(&page[2]), 2);
  EXPECT_EQ(bytes::load_u32(&page[4]), 30u);
  EXPECT_EQ(bytes::load_u32(&page[8]), 33u);
  EXPECT_EQ(bytes::load_u64(&page[12]), 5u);
  EXPECT_EQ(bytes::load_u64(&page[20]), 9u);
  EXPECT_EQ(std::string(page.begin() + 28, page.begin() + 33), "abcde");

  LeafPageReader r(page, 8, std::nullopt);
  EXPECT_EQ(r.num_pairs(), 2u);
  EXPECT_EQ(r.key_start(0), 12u);
  EXPECT_EQ(r.value_start(0), 28u);
  EXPECT_EQ(r.value_start(1), 30u);
  // Index 2 is one past the last pair: its value start is still answered, as the end of the last
  // value, while index 3, and the key end or entry at 2, give nothing.
  EXPECT_EQ(r.value_start(2), 33u);
  EXPECT_EQ(r.total_length(), 33u);
  EXPECT_EQ(r.value_start(3), std::nullopt);
  EXPECT_EQ(r.key_end(2), std::nullopt);
  EXPECT_EQ(r.entry(2), std::nullopt);
  EXPECT_EQ(r.length_of_pairs(0, 0), 0u);
  EXPECT_EQ(r.length_of_pairs(1, 1), 0u);
  EXPECT_EQ(r.length_of_pairs(0, 2), 33u - 12u);  // total_length - K0
  EXPECT_EQ(r.length_of_pairs(1, 2), 8u + 3u);
  auto e = r.entry(1).value();
  EXPECT_EQ(as_string_view(e.second), "cde");
  EXPECT_TRUE(r.well_formed());
}

TEST(LeafPage, GoldenStrToU64AndFixedFixed) {
  Pairs p;
  p.add(str("k"), u64(7));
  // One key end at 4 puts the key at 8 and the value at 9, where an eight-byte number is not
  // aligned, so it is read through the load helper and not through a cast pointer.
  auto page = leaf_bytes(p, std::nullopt, 8, 32);
  EXPECT_EQ(bytes::load_u32(&page[4]), 9u);
  EXPECT_EQ(page[8], 'k');
  EXPECT_EQ(bytes::load_u64(&page[9]), 7u);
  LeafPageReader r(page, std::nullopt, 8);
  EXPECT_EQ(r.key_start(0), 8u);
  EXPECT_EQ(r.value_start(0), 9u);
  EXPECT_EQ(r.total_length(), 17u);

  Pairs f;
  f.add(u64(1), u64(2));
  auto fixed = leaf_bytes(f, 8, 8, 20);  // ends exactly at the page end
  LeafPageReader rf(fixed, 8, 8);
  EXPECT_EQ(rf.key_start(0), 4u);  // no arrays
  EXPECT_EQ(rf.total_length(), 20u);
  EXPECT_TRUE(rf.well_formed());
}

TEST(LeafPage, PositionSearch) {
  Pairs p;
  for (std::uint64_t k : {2, 4, 6}) p.add(u64(k), str("v"));
  auto page = leaf_bytes(p, 8, std::nullopt);
  LeafPageReader r(page, 8, std::nullopt);
  // The index is that of the first key not less than the query, which is also where an insert
  // would go: 5 falls between 4 and 6 and gives 2, while 7 lies past the end and gives 3, the pair
  // count.
  struct {
    std::uint64_t q;
    SearchResult expected;
  } cases[] = {{4, {1, true}}, {5, {2, false}}, {7, {3, false}}, {1, {0, false}}, {2, {0, true}}};
  for (auto c : cases) EXPECT_EQ(r.position<U64Type>(u64(c.q)), c.expected) << c.q;

  // () keys: every probe is equal, so the search stops at the first probe.
  Pairs unit;
  unit.add({}, u64(11));
  auto up = leaf_bytes(unit, 0, 8);
  EXPECT_EQ(LeafPageReader(up, 0, 8).position<UnitType>({}), (SearchResult{0, true}));

  // Empty page.
  std::vector<std::uint8_t> empty(16, 0);
  empty[0] = 1;
  EXPECT_EQ(LeafPageReader(empty, 8, std::nullopt).position<U64Type>(u64(3)),
            (SearchResult{0, false}));
}

TEST(LeafPage, SplitTable) {
  // Turns total pair sizes into pairs. The key takes 8 bytes of each size, so a size below 8 would
  // make s - 8 wrap round.
  auto sized = [](std::initializer_list<std::size_t> sizes) {
    Pairs p;
    std::uint64_t k = 0;
    for (std::size_t s : sizes) p.add(u64(k++), std::vector<std::uint8_t>(s - 8, 'x'));
    return p;
  };
  struct Case {
    std::initializer_list<std::size_t> sizes;
    // How many pairs go to the left page. For five pairs of 10 bytes the half is 25: after two the
    // sum is 20, after three it is 30, so d is 3.
    std::size_t d;
  } cases[] = {
      {{108, 18}, 1},         // 100 + 10 byte pairs in spirit: the first alone reaches half
      {{18, 18, 1008}, 2},    // the walk stops after pair n - 2; the big pair goes alone right
      {{10, 10, 10, 10}, 2},  // equal pairs, n even: d = n / 2
      {{5000, 10}, 1},        // a huge first pair still leaves one on the right
      {{10, 5000}, 1},        // and a huge last pair one on the left
      {{10, 10, 10, 10, 10}, 3},
  };
  for (const auto& c : cases) {
    auto p = sized(c.sizes);
    EXPECT_EQ(leaf_split_point(p.get()), c.d);
  }
  // Exactly 2 pairs of 100 and 10 bytes with &str keys.
  Pairs q;
  q.add(str(std::string(50, 'a')), str(std::string(50, 'b')));
  q.add(str("c"), str(std::string(9, 'd')));
  EXPECT_EQ(leaf_split_point(q.get()), 1u);
}

TEST(LeafPage, RequiredBytes) {
  // Same sizes as the first golden leaf: two value ends give 8 and the pair bytes 16 + 5 = 21, so
  // 33 in all. With both widths variable each pair needs two ends, hence 3 * 2 * 4 = 24 below.
  EXPECT_EQ(leaf_required_bytes(2, 16, 5, 8, std::nullopt), 4u + 8u + 21u);
  EXPECT_EQ(leaf_required_bytes(3, 3, 3, std::nullopt, std::nullopt), 4u + 24u + 6u);
  EXPECT_EQ(leaf_required_bytes(3, 24, 24, 8, 8), 52u);
}

// Random edits checked against a leaf written from scratch with the same pairs.
class LeafEditorRandom : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {};

// Tries 400 random edits on one page and, after each one that took place, compares the page with a
// leaf written afresh from model. A refused insert changes neither the page nor the model, so the
// two stay in step.
TEST_P(LeafEditorRandom, MatchesRebuiltLeaf) {
  auto [fixed_key, fixed_value, large] = GetParam();
  // large: a page of order 2 with values up to 3000 bytes (only appends are done in place).
  const std::uint8_t order = large ? 2 : 0;
  const std::size_t page_size = 4096u << order;
  Width wk = fixed_key ? Width(8) : std::nullopt, wv = fixed_value ? Width(8) : std::nullopt;
  std::mt19937 rng(1234);
  auto make_key = [&](std::uint64_t k) {
    // Zero padding makes string order agree with number order, so model, which sorts by number,
    // lists the pairs in the order the leaf needs. Without it key10 would sort before key9.
    return fixed_key ? u64(k) : str(fmt::format("key{:06}", k));
  };
  auto make_value = [&]() {
    if (fixed_value) return u64(rng());
    return std::vector<std::uint8_t>(rng() % (large && rng() % 4 == 0 ? 3000 : 20),
                                     std::uint8_t('a' + rng() % 26));
  };
  std::map<std::uint64_t, std::vector<std::uint8_t>> model;
  model[500] = make_value();
  std::vector<std::uint8_t> page(page_size, 0xEE);
  {
    Pairs p;
    p.add(make_key(500), model[500]);
    write_leaf(page, p.get(), wk, wv);
  }
  for (int step = 0; step < 400; ++step) {
    LeafPageReader r(page, wk, wv);
    std::uint64_t k = rng() % 1000;
    auto key = make_key(k);
    auto pos = fixed_key ? r.position<U64Type>(key) : r.position<StrType>(key);
    ASSERT_TRUE(pos.has_value());
    int action = rng() % 3;
    LeafPageEditor editor(page, wk, wv);
    if (action < 2) {
      auto value = make_value();
      // insert() runs only after this check has accepted the same index, found flag, key and
      // value.
      if (!LeafPageEditor::fits_in_place(page, order, pos->index, pos->found, wk, wv, key, value))
        continue;
      editor.insert(pos->index, pos->found, key, value);
      model[k] = value;
    } else if (pos->found && model.size() > 1) {
      editor.remove(pos->index);
      model.erase(k);
    } else {
      continue;
    }
    Pairs expected;
    for (auto& [mk, mv] : model) expected.add(make_key(mk), mv);
    auto rebuilt = leaf_bytes(expected, wk, wv, page_size);
    LeafPageReader after(page, wk, wv);
    ASSERT_TRUE(after.well_formed());
    std::size_t len = *after.total_length();
    ASSERT_EQ(len, *LeafPageReader(rebuilt, wk, wv).total_length());
    // Compares from the pair count in bytes 2 and 3 up to the used length. Bytes past len are left
    // out because the two pages were filled differently, with 0xEE and with 0.
    ASSERT_TRUE(std::equal(page.begin() + 2, page.begin() + len, rebuilt.begin() + 2))
        << "step " << step;
  }
  EXPECT_GT(model.size(), large ? 3u : 10u);
}

INSTANTIATE_TEST_SUITE_P(Widths, LeafEditorRandom,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool()));

TEST(LeafEditor, InsertAtZeroAndRemoveZero) {
  Pairs p;
  p.add(str("b"), str("2"));
  p.add(str("c"), str("33"));
  auto page = leaf_bytes(p, std::nullopt, std::nullopt, 128);
  LeafPageReader before(page, std::nullopt, std::nullopt);
  std::vector<std::size_t> ke, ve;
  for (std::size_t i = 0; i < 2; ++i) {
    ke.push_back(*before.key_end(i));
    ve.push_back(*before.value_end(i));
  }
  LeafPageEditor(page, std::nullopt, std::nullopt).insert(0, false, as_bytes("a"), as_bytes("1"));
  LeafPageReader after(page, std::nullopt, std::nullopt);
  ASSERT_EQ(after.num_pairs(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The new pair adds one key end and one value end, 8 bytes ahead of all keys and values, so
    // each old pair moves by at least that. The key b ended at 21 and now ends at 30: 8 for the
    // ends and 1 for the new key.
    EXPECT_GE(*after.key_end(i + 1), ke[i] + 8);
    EXPECT_GE(*after.value_end(i + 1), ve[i] + 8);
  }
  EXPECT_EQ(as_string_view(after.entry(0)->first), "a");
  EXPECT_EQ(as_string_view(after.entry(2)->second), "33");

  // remove(0) on a two-pair leaf equals a leaf built from the remaining pair.
  Pairs two;
  two.add(u64(1), str("x"));
  two.add(u64(2), str("yy"));
  auto tp = leaf_bytes(two, 8, std::nullopt, 64);
  LeafPageEditor(tp, 8, std::nullopt).remove(0);
  Pairs one;
  one.add(u64(2), str("yy"));
  auto op = leaf_bytes(one, 8, std::nullopt, 64);
  std::size_t len = *LeafPageReader(op, 8, std::nullopt).total_length();
  EXPECT_TRUE(std::equal(tp.begin(), tp.begin() + len, op.begin()));
}

TEST(LeafEditor, FitsInPlace) {
  Pairs p;
  p.add(u64(1), std::vector<std::uint8_t>(20, 'a'));
  p.add(u64(2), std::vector<std::uint8_t>(20, 'b'));
  // 4 + 8 + 16 + 40 = 68 bytes used; a page of exactly 68 bytes is full.
  auto full = leaf_bytes(p, 8, std::nullopt, 68);
  std::vector<std::uint8_t> shorter(5, 'c'), longer(21, 'c');
  auto k1 = u64(1), k3 = u64(3);
  // Replacing needs room only for the change in value size: 68 - 20 + 5 = 53 fits, while a value
  // of 21 bytes needs 69, one more than the page has.
  EXPECT_TRUE(LeafPageEditor::fits_in_place(full, 0, 0, true, 8, std::nullopt, k1, shorter));
  EXPECT_FALSE(LeafPageEditor::fits_in_place(full, 0, 0, true, 8, std::nullopt, k1, longer));
  auto roomy = leaf_bytes(p, 8, std::nullopt, 69);
  EXPECT_TRUE(LeafPageEditor::fits_in_place(roomy, 0, 0, true, 8, std::nullopt, k1, longer));

  // Order 1 page (two base pages): only an append at the end is done in place.
  auto big = leaf_bytes(p, 8, std::nullopt, 8192);
  EXPECT_FALSE(LeafPageEditor::fits_in_place(big, 1, 0, false, 8, std::nullopt, k3, shorter));
  EXPECT_FALSE(LeafPageEditor::fits_in_place(big, 1, 1, false, 8, std::nullopt, k3, shorter));
  EXPECT_TRUE(LeafPageEditor::fits_in_place(big, 1, 2, false, 8, std::nullopt, k3, shorter));
  // The order is an argument, not read from the buffer, so the same page accepts index 0 as order
  // 0. k3 sorts after both keys, which shows that the check goes by the index it is given.
  EXPECT_TRUE(LeafPageEditor::fits_in_place(big, 0, 0, false, 8, std::nullopt, k3, shorter));
  // Insert needs the pair plus its array entry: 8 + 5 + 4 = 17 bytes.
  auto tight = leaf_bytes(p, 8, std::nullopt, 68 + 17);
  EXPECT_TRUE(LeafPageEditor::fits_in_place(tight, 0, 2, false, 8, std::nullopt, k3, shorter));
  auto tighter = leaf_bytes(p, 8, std::nullopt, 68 + 16);
  EXPECT_FALSE(LeafPageEditor::fits_in_place(tighter, 0, 2, false, 8, std::nullopt, k3, shorter));
}

// The header takes 8 bytes, then come three 16-byte checksums from 8, three 8-byte page numbers
// from 56 and two keys from 80: 8 + 48 + 24 + 16 = 96. Bytes 2 and 3 count the keys, one fewer
// than the children.
TEST(BranchPage, GoldenU64) {
  PageNumber a{0, 1, 0}, b{0, 2, 0}, c{1, 3, 1};
  BranchChild children[] = {{a, 11}, {b, 22}, {c, (u128(5) << 64) | 33}};
  auto k10 = u64(10), k20 = u64(20);
  Bytes keys[] = {k10, k20};
  std::vector<std::uint8_t> page(128, 0);
  write_branch(page, children, keys, 8);
  EXPECT_EQ(page[0], 2);
  EXPECT_EQ(bytes::load_u16(&page[2]), 2);
  EXPECT_EQ(bytes::load_u128(&page[8]), 11u);
  EXPECT_EQ(bytes::load_u128(&page[24]), 22u);
  EXPECT_EQ(bytes::load_u128(&page[40]), (u128(5) << 64) | 33);
  EXPECT_EQ(bytes::load_u64(&page[56]), page_number_to_u64(a));
  EXPECT_EQ(bytes::load_u64(&page[64]), page_number_to_u64(b));
  EXPECT_EQ(bytes::load_u64(&page[72]), page_number_to_u64(c));
  EXPECT_EQ(bytes::load_u64(&page[80]), 10u);
  EXPECT_EQ(bytes::load_u64(&page[88]), 20u);

  BranchPageReader r(page, 8);
  EXPECT_EQ(r.total_length(), 96u);
  EXPECT_EQ(branch_required_bytes(2, 16, 8), 96u);
  EXPECT_EQ(r.child_page(2), c);
  EXPECT_EQ(r.child_page(3), std::nullopt);
  EXPECT_EQ(r.key(2), std::nullopt);
  struct {
    std::uint64_t q;
    std::size_t child;
  } cases[] = {{5, 0}, {10, 0}, {11, 1}, {20, 1}, {21, 2}};
  // A separator is the largest key its left child may hold, so an equal key goes left: 10 leads to
  // child 0, 11 to child 1, and 21, above the last separator, to child 2.
  for (auto cs : cases) EXPECT_EQ(r.child_for_key<U64Type>(u64(cs.q))->first, cs.child) << cs.q;

  BranchPageEditor(page).set_child(1, PageNumber{2, 9, 0}, PENDING_CHECKSUM);
  EXPECT_EQ(r.child_page(1), (PageNumber{2, 9, 0}));
  EXPECT_EQ(r.child_checksum(1), PENDING_CHECKSUM);
  EXPECT_EQ(r.child_checksum(0), 11u);
}

TEST(BranchPage, GoldenStrKey) {
  BranchChild children[] = {{PageNumber{0, 1, 0}, 1}, {PageNumber{0, 2, 0}, 2}};
  Bytes keys[] = {as_bytes("m")};
  std::vector<std::uint8_t> page(64, 0);
  write_branch(page, children, keys, std::nullopt);
  EXPECT_EQ(bytes::load_u32(&page[56]), 61u);
  EXPECT_EQ(page[60], 'm');
  BranchPageReader r(page, std::nullopt);
  EXPECT_EQ(r.total_length(), 61u);
  EXPECT_EQ(r.child_for_key<StrType>(as_bytes("a"))->first, 0u);
  EXPECT_EQ(r.child_for_key<StrType>(as_bytes("m"))->first, 0u);
  EXPECT_EQ(r.child_for_key<StrType>(as_bytes("n"))->first, 1u);
  // 0xFF cannot occur in UTF-8, so the comparison fails, and the search passes the failure on
  // instead of choosing a child.
  EXPECT_FALSE(r.child_for_key<StrType>(std::vector<std::uint8_t>{0xFF}).has_value());
}

}  // namespace
}  // namespace zorv
