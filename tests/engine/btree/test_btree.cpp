// Builders through a page source, checksums, point lookups and value guards.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/tree_store/btree.hpp"
#include "tests/engine/btree/page_source.hpp"

namespace zorv {
namespace {

using test::TestPages;
using PairList = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;

std::vector<std::uint8_t> u64(std::uint64_t v) {
  return U64Type::to_bytes(v);
}
std::vector<std::uint8_t> str(std::string_view s) {
  return StrType::to_bytes(s);
}

SharedPageTracker tracking() {
  return make_shared_page_tracker(PageTracker::tracking());
}

// Pins the leaf layout byte by byte: the header, the value end offsets, the keys, then the values.
// Fixed-width keys need no offsets of their own.
TEST(LeafBuilder, BuildsGoldenLeafAndRecordsPage) {
  TestPages pages;
  auto tracker = tracking();
  auto k5 = u64(5), k9 = u64(9);
  LeafPageBuilder<TestPages> b(pages, tracker, 2, 8, std::nullopt);
  b.push(k5, as_bytes("ab"));
  b.push(k9, as_bytes("cde"));
  EXPECT_EQ(b.required_bytes(), 33u);
  auto page = std::move(b).build();
  ASSERT_TRUE(page.has_value());
  // The pair count 2 sits at byte 2, and the value ends 30 and 33 are measured from the start of
  // the page. Values begin at 4 + 2 * 4 + 2 * 8 = 28, so "ab" ends at 30 and "cde" at 33.
  std::uint8_t golden[33] = {1, 0, 2, 0, 30, 0, 0, 0, 33, 0, 0, 0,   5,   0,   0,   0,  0,
                             0, 0, 0, 9, 0,  0, 0, 0, 0,  0, 0, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_TRUE(std::equal(golden, golden + 33, page->memory().begin()));
  // Bytes after the data stay as the page manager handed them out (zeros).
  EXPECT_TRUE(std::all_of(page->memory().begin() + 33, page->memory().end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(tracker->tracker.pages().contains(page->page_number()));
}

// `build_split` divides the pairs even where `should_split` says no, so the table checks the split
// point separately from the decision.
TEST(LeafBuilder, SplitAndShouldSplitTable) {
  TestPages pages(256);
  auto tracker = tracking();
  // u64 keys, &str values: each pair is 8 + value bytes; arrays cost 4 per pair.
  struct Case {
    std::vector<std::size_t> value_sizes;
    bool should_split;
    // Zero marks the case that is built as a single page instead of being split.
    std::size_t left_pairs;
  } cases[] = {
      {{92, 2}, false, 1},       // 100 + 10 bytes: d = 1
      {{2, 2, 992}, true, 2},    // 10, 10, 1000: the big pair alone on the right
      {{2, 2, 2, 2}, false, 2},  // equal pairs, n even: d = n / 2
      {{252}, false, 0},         // one pair larger than a page is never split
      {{114, 114}, false, 1},    // exactly a page (4 + 8 + 16 + 228 = 256)
      {{114, 115}, true, 1},     // one byte more
  };
  for (auto& c : cases) {
    // Owns the keys and values at alternating indices and has to outlive the split, because the
    // separator points into these buffers rather than into a copy.
    std::vector<std::vector<std::uint8_t>> keep;
    LeafPageBuilder<TestPages> b(pages, tracker, c.value_sizes.size(), 8, std::nullopt);
    for (std::size_t i = 0; i < c.value_sizes.size(); ++i) {
      keep.push_back(u64(i));
      keep.push_back(std::vector<std::uint8_t>(c.value_sizes[i], 'v'));
    }
    for (std::size_t i = 0; i < keep.size(); i += 2) b.push(keep[i], keep[i + 1]);
    EXPECT_EQ(b.should_split(), c.should_split);
    if (c.left_pairs == 0) {
      auto page = std::move(b).build();
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ(page->page_number().page_order, 1);  // 268 bytes need two base pages
      continue;
    }
    auto split = std::move(b).build_split();
    ASSERT_TRUE(split.has_value());
    LeafPageReader left(split->left.memory(), 8, std::nullopt);
    LeafPageReader right(split->right.memory(), 8, std::nullopt);
    EXPECT_EQ(left.num_pairs(), c.left_pairs);
    EXPECT_EQ(right.num_pairs(), c.value_sizes.size() - c.left_pairs);
    // Keys are numbered from 0, so the separator, which is the last key of the left leaf, equals
    // the left pair count minus one.
    EXPECT_EQ(U64Type::from_bytes(split->separator).value(), c.left_pairs - 1);
    EXPECT_EQ(split->separator.data(), keep[2 * (c.left_pairs - 1)].data()) << "borrowed";
  }
}

// The left page is allocated first and stays recorded in the tracker when the right allocation
// fails, so the tracker still knows about it after the error.
TEST(LeafBuilder, FailedRightPageKeepsLeftAllocated) {
  TestPages pages;
  auto tracker = tracking();
  auto k1 = u64(1), k2 = u64(2);
  LeafPageBuilder<TestPages> b(pages, tracker, 2, 8, std::nullopt);
  b.push(k1, as_bytes("a"));
  b.push(k2, as_bytes("b"));
  // Lets the left page through and fails the right one.
  pages.fail_allocation_after(1);
  auto split = std::move(b).build_split();
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().is<StorageError::PreviousIo>());
  EXPECT_EQ(tracker->tracker.pages().size(), 1u);
}

// Splitting a branch moves the middle key up, unlike a leaf split, where the separator also stays
// in the left page.
TEST(BranchBuilder, SplitShouldSplitAndRebuild) {
  TestPages pages(512);
  auto tracker = tracking();
  std::vector<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(u64(10 * (i + 1)));
  // Adds `n` keys and `n + 1` children. Page numbers and checksums follow the child's position, so
  // a child that lands in the wrong half shows up in the checks. These pages are never allocated;
  // the builder only stores their numbers.
  auto fill = [&](BranchPageBuilder<TestPages>& b, std::size_t n) {
    for (std::size_t i = 0; i <= n; ++i) {
      b.push_child(PageNumber{0, std::uint32_t(100 + i), 0}, u128(i));
      if (i < n) b.push_key(keys[i]);
    }
  };
  for (std::size_t n : {3u, 4u}) {
    BranchPageBuilder<TestPages> b(pages, tracker, n + 1, 8);
    fill(b, n);
    auto split = std::move(b).build_split();
    ASSERT_TRUE(split.has_value());
    BranchPageReader left(split->left.memory(), 8), right(split->right.memory(), 8);
    // With 4 keys, d = 2: the left page keeps 10 and 20, 30 becomes the separator, and the right
    // page keeps only 40. With 3 keys the separator is 20 and each side keeps one key.
    const std::size_t d = n / 2;
    EXPECT_EQ(left.num_keys(), d);
    EXPECT_EQ(right.num_keys(), n - d - 1);
    EXPECT_EQ(U64Type::from_bytes(split->separator).value(), 10 * (d + 1));
    EXPECT_EQ(left.child_page(d), (PageNumber{0, std::uint32_t(100 + d), 0}));
    EXPECT_EQ(right.child_page(0), (PageNumber{0, std::uint32_t(100 + d + 1), 0}));
    EXPECT_EQ(right.child_checksum(0), u128(d + 1));
  }

  // Two long keys never split, three do once the page is exceeded by one byte.
  auto long_key = [](char c, std::size_t n) { return std::vector<std::uint8_t>(n, c); };
  std::vector<std::vector<std::uint8_t>> big = {long_key('a', 400), long_key('b', 400)};
  // These keys need 32 + 2 * 28 + 800 = 888 bytes, yet a split would leave the right page with 2 -
  // 1 - 1 = 0 keys.
  BranchPageBuilder<TestPages> two(pages, tracker, 3, std::nullopt);
  for (int i = 0; i < 3; ++i) two.push_child(PageNumber{0, 1, 0}, 0);
  two.push_key(big[0]);
  two.push_key(big[1]);
  EXPECT_GT(two.required_bytes(), 512u);
  EXPECT_FALSE(two.should_split());
  // 3 keys: 32 + 28 * 3 + K = 512 + 1 with K = 397.
  std::vector<std::vector<std::uint8_t>> three = {long_key('a', 132), long_key('b', 132),
                                                  long_key('c', 133)};
  BranchPageBuilder<TestPages> t(pages, tracker, 4, std::nullopt);
  for (int i = 0; i < 4; ++i) t.push_child(PageNumber{0, 1, 0}, 0);
  for (auto& k : three) t.push_key(k);
  EXPECT_EQ(t.required_bytes(), 513u);
  EXPECT_TRUE(t.should_split());

  // rebuild: one child is returned unchanged; partial below floor(page_size / 3).
  BranchPageBuilder<TestPages> one(pages, tracker, 1, 8);
  // The checksum is a recognisable number because the child's page and checksum must both come
  // back as they were given.
  one.push_child(PageNumber{0, 7, 0}, 1234);
  auto only = std::move(one).rebuild(512);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->kind, BranchRebuild::Kind::OnlyChild);
  EXPECT_EQ(only->page, (PageNumber{0, 7, 0}));
  EXPECT_EQ(only->checksum, 1234u);
  // 32 + 28 + K = 170 = floor(512 / 3) with K = 110; 169 is partial.
  for (std::size_t k : {109u, 110u}) {
    auto key = long_key('k', k);
    BranchPageBuilder<TestPages> r(pages, tracker, 2, std::nullopt);
    r.push_child(PageNumber{0, 1, 0}, 0);
    r.push_key(key);
    r.push_child(PageNumber{0, 2, 0}, 0);
    auto out = std::move(r).rebuild(512);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->kind, k == 109 ? BranchRebuild::Kind::Partial : BranchRebuild::Kind::Complete);
    // Partial and complete results alike carry the placeholder, since the new page has not been
    // hashed yet.
    EXPECT_EQ(out->checksum, PENDING_CHECKSUM);
  }
}

// Covers both directions: finalising replaces each placeholder in the root, and verifying then
// accepts the tree, rejects a wrong root checksum and notices damage in a leaf.
TEST(Checksums, FinalizeBottomUpThenVerify) {
  TestPages pages(512);
  PairList pairs;
  // At 14 to 16 bytes a pair, 300 pairs fill ten 512-byte leaves, which fit under a single branch
  // root.
  for (std::uint64_t k = 0; k < 300; ++k) pairs.push_back({u64(k), str(fmt::format("v{}", k))});
  auto root = test::build_tree<U64Type, StrType>(pages, pairs);
  ASSERT_TRUE(root.has_value());
  auto root_page = pages.get_page(root->root).value();
  ASSERT_EQ(root_page.data()[0], BRANCH);
  // No child entry still holds the placeholder.
  BranchPageReader r(root_page.memory(), 8);
  for (std::size_t i = 0; i <= r.num_keys(); ++i) EXPECT_NE(r.child_checksum(i), PENDING_CHECKSUM);
  EXPECT_TRUE(verify_tree_checksum(pages, root->root, root->checksum, 8, std::nullopt).value());
  EXPECT_FALSE(
      verify_tree_checksum(pages, root->root, root->checksum + 1, 8, std::nullopt).value());

  // Find a leaf, damage a byte after its data (ignored) and one inside it (detected).
  PageNumber leaf = r.child_page(0).value();
  while (pages.get_page(leaf)->data()[0] == BRANCH)
    leaf = BranchPageReader(pages.get_page(leaf)->memory(), 8).child_page(0).value();
  std::size_t total =
      *LeafPageReader(pages.get_page(leaf)->memory(), 8, std::nullopt).total_length();
  // The writable handle ends with the lambda, before the next verification reads the page. XOR
  // with a non-zero constant is sure to change the byte.
  auto poke = [&](std::size_t at) {
    auto w = pages.get_page_mut(leaf).value();
    w.memory_mut()[at] ^= 0x5A;
  };
  // The first leaf holds keys 0 to 33 and its data ends at 4 + 10 * 14 + 24 * 15 = 504, so offset
  // 504 still lies inside the 512-byte page.
  poke(total);
  EXPECT_TRUE(verify_tree_checksum(pages, root->root, root->checksum, 8, std::nullopt).value());
  poke(total - 1);
  EXPECT_FALSE(verify_tree_checksum(pages, root->root, root->checksum, 8, std::nullopt).value());
}

// The made-up checksums 111 and 333 would be overwritten if the pass hashed committed children, so
// their survival shows that those subtrees are skipped.
TEST(Checksums, OnlyUncommittedChildrenAreHashed) {
  TestPages pages;
  auto tracker = tracking();
  std::vector<PageNumber> leaves;
  std::vector<std::vector<std::uint8_t>> keys;
  for (std::uint64_t k = 0; k < 3; ++k) {
    keys.push_back(u64(k));
    LeafPageBuilder<TestPages> b(pages, tracker, 1, 8, std::nullopt);
    b.push(keys.back(), as_bytes("value"));
    leaves.push_back(std::move(b).build()->page_number());
  }
  // Takes the three leaves out of the uncommitted set; pages built after this point are the only
  // ones the pass may hash.
  pages.commit();
  // Child 1 is rewritten in this "transaction"; 0 and 2 keep their (fake) committed checksums.
  LeafPageBuilder<TestPages> b(pages, tracker, 1, 8, std::nullopt);
  b.push(keys[1], as_bytes("changed"));
  auto fresh = std::move(b).build();
  // Copied out first because the next statement destroys the handle that holds it.
  const PageNumber fresh_page = fresh->page_number();
  fresh = std::unexpected(StorageError::previous_io());  // release the writable handle
  BranchPageBuilder<TestPages> br(pages, tracker, 3, 8);
  br.push_child(leaves[0], 111);
  br.push_key(keys[0]);
  br.push_child(fresh_page, PENDING_CHECKSUM);
  br.push_key(keys[1]);
  br.push_child(leaves[2], 333);
  const PageNumber branch = std::move(br).build()->page_number();

  auto sum = finalize_dirty_checksums(pages, branch, 8, std::nullopt);
  ASSERT_TRUE(sum.has_value());
  auto page = pages.get_page(branch).value();
  BranchPageReader r(page.memory(), 8);
  EXPECT_EQ(r.child_checksum(0), 111u);
  EXPECT_EQ(r.child_checksum(2), 333u);
  auto leaf = pages.get_page(fresh_page).value();
  // The hash covers only the used bytes: 4 of header, 4 for one value end, 8 of key and 7 for
  // "changed", 23 in all.
  EXPECT_EQ(r.child_checksum(1), xxh3_128(leaf.memory().first(4 + 4 + 8 + 7)));
  // The branch is hashed after its child checksum has been filled in, so this value matches only
  // if the pass works from the bottom up.
  EXPECT_EQ(*sum, xxh3_128(page.memory().first(*r.total_length())));
}

// Finalising has to work out a page's data length before hashing it, so damaged counts and offsets
// must come back as errors that name the page.
TEST(Checksums, DamagedUncommittedPagesReportCorruption) {
  TestPages pages;
  auto tracker = tracking();
  auto k = u64(1);
  auto build_leaf = [&] {
    LeafPageBuilder<TestPages> b(pages, tracker, 1, 8, std::nullopt);
    b.push(k, as_bytes("abc"));
    return std::move(b).build()->page_number();
  };
  // Each message holds a placeholder for the page number, because every case builds a new leaf. A
  // count of 2000 puts the offset of pair 1999 at byte 4 + 4 * 1999 = 8000, past the 4096-byte
  // page.
  struct Case {
    std::function<void(MutBytes)> damage;
    std::string message;
  } cases[] = {
      {[](MutBytes p) { bytes::store_u16(p.data() + 2, 0); },
       "DB corrupted: Leaf page {} corrupted. Number of pairs is zero"},
      {[](MutBytes p) { bytes::store_u32(p.data() + 4, 5000); },
       "DB corrupted: Leaf page {} corrupted. Last offset 5000 beyond end of data 4096"},
      {[](MutBytes p) { bytes::store_u16(p.data() + 2, 2000); },
       "DB corrupted: Leaf page {} corrupted. Couldn't find offset for pair 1999"},
  };
  for (auto& c : cases) {
    PageNumber leaf = build_leaf();
    // The temporary handle lives until the end of this statement, so it is released before
    // finalising reads the page.
    c.damage(pages.get_page_mut(leaf)->memory_mut());
    auto sum = finalize_dirty_checksums(pages, leaf, 8, std::nullopt);
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(to_string(sum.error()), fmt::format(fmt::runtime(c.message), to_string(leaf)));
  }
}

// Small 512-byte pages give multi-level trees from modest data, and the page source is shared
// because each tree view takes it as a shared pointer.
class Lookups : public ::testing::Test {
 protected:
  template <typename K, typename V>
  Btree<K, V, TestPages> open(const std::optional<TreeRoot>& root) {
    return Btree<K, V, TestPages>::open(root, true, TransactionGuard::fake(), pages_).value();
  }
  std::shared_ptr<TestPages> pages_ = std::make_shared<TestPages>(512);
};

TEST_F(Lookups, U64KeysAcrossLevels) {
  PairList pairs;
  // Pairs must arrive in key order, which for u64 is numeric and not bytewise: stored
  // little-endian, 256 starts with a zero byte and would sort before 1. A thousand pairs need more
  // than 16 leaves, so the tree has three levels.
  for (std::uint64_t k = 1; k <= 1000; ++k) pairs.push_back({u64(k), str(fmt::format("v{}", k))});
  pairs[499].second.clear();  // an empty value is a guard of length 0, not none
  auto tree = open<U64Type, StrType>(test::build_tree<U64Type, StrType>(*pages_, pairs));
  for (std::uint64_t k = 1; k <= 1000; ++k) {
    auto got = tree.get(u64(k));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << k;
    EXPECT_EQ((*got)->value().value(), k == 500 ? "" : fmt::format("v{}", k));
  }
  // Zero is just below the smallest key and 1001 just above the largest, so both ends of the tree
  // are searched without a match.
  for (std::uint64_t k : {0ull, 1001ull, 1ull << 40}) EXPECT_FALSE(tree.get(u64(k))->has_value());
  auto last = tree.last().value();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first.value().value(), 1000u);
  EXPECT_EQ(last->second.value().value(), "v1000");
  EXPECT_TRUE(tree.verify_checksum().value());
}

TEST_F(Lookups, StrKeysSeparatorsAndEmptyTree) {
  std::map<std::string, std::string> model;
  // The fixed seed makes each run use the same pairs. Repeated keys only overwrite, so the loop
  // goes on until 400 are distinct, and the map returns them in the byte order that the bulk
  // loader needs.
  std::mt19937 rng(7);
  while (model.size() < 400) model[fmt::format("k{}", rng() % 100000)] = fmt::format("{}", rng());
  PairList pairs;
  for (auto& [k, v] : model) pairs.push_back({str(k), str(v)});
  auto tree = open<StrType, StrType>(test::build_tree<StrType, StrType>(*pages_, pairs));
  for (auto& [k, v] : model) EXPECT_EQ(tree.get(as_bytes(k))->value().value().value(), v);
  // Keys equal to a separator are found in the left child.
  auto root = pages_->get_page(tree.root()->root).value();
  ASSERT_EQ(root.data()[0], BRANCH);
  BranchPageReader r(root.memory(), std::nullopt);
  // The loader takes each separator from the last key of a subtree, so every separator is also a
  // stored key and has an entry in `model`.
  for (std::size_t i = 0; i < r.num_keys(); ++i) {
    std::string sep(as_string_view(*r.key(i)));
    EXPECT_EQ(tree.get(as_bytes(sep))->value().value().value(), model[sep]);
  }
  EXPECT_FALSE(tree.get(as_bytes("zzz"))->has_value());
  // A query that is not UTF-8 matches nothing and blames no page.
  std::vector<std::uint8_t> invalid = {'k', 0xFF};
  auto none = tree.get(invalid);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(tree.get(as_bytes(""))->has_value());

  // Taken before the empty tree is opened, so the comparison covers opening as well as both
  // lookups.
  const std::size_t before = pages_->fetches();
  auto empty = open<StrType, U64Type>(std::nullopt);
  EXPECT_FALSE(empty.get(as_bytes("x"))->has_value());
  EXPECT_FALSE(empty.last()->has_value());
  EXPECT_EQ(pages_->fetches(), before);  // no page fetched
}

TEST_F(Lookups, FetchFailureIsReturnedAndViewStaysUsable) {
  PairList pairs;
  for (std::uint64_t k = 0; k < 500; ++k) pairs.push_back({u64(k), u64(k * 2)});
  auto tree = open<U64Type, U64Type>(test::build_tree<U64Type, U64Type>(*pages_, pairs));
  // Zero makes the very next fetch fail. It is armed after the tree is built and opened, so the
  // failure hits the lookup, and it clears itself, so the same lookup on the same view then
  // succeeds.
  pages_->fail_fetch_after(0);
  auto got = tree.get(u64(3));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<StorageError::PreviousIo>());
  EXPECT_EQ(tree.get(u64(3))->value().value().value(), 6u);
}

// A guard must go on returning the value it was created with, even when the leaf beneath it is
// rewritten in the same transaction.
TEST(ValueGuards, KeepTheirBytesAcrossAnInPlaceEdit) {
  auto pages = std::make_shared<TestPages>();
  auto tracker = tracking();
  auto k1 = u64(1), k2 = u64(2);
  LeafPageBuilder<TestPages> b(*pages, tracker, 2, 8, std::nullopt);
  b.push(k1, as_bytes("first"));
  b.push(k2, as_bytes("second"));
  const PageNumber leaf = std::move(b).build()->page_number();
  TreeRoot root{leaf, PENDING_CHECKSUM, 2};
  // A view inside the write transaction: the leaf is uncommitted.
  auto tree = Btree<U64Type, StrType, TestPages>::open(root, false, TransactionGuard::fake(), pages)
                  .value();
  // Moved out of a temporary result, so from here on the guard alone has to keep its bytes
  // available.
  auto guard = std::move(*tree.get(k1).value());
  {
    auto w = pages->get_page_mut(leaf).value();
    LeafPageEditor editor(w.memory_mut(), 8, std::nullopt);
    // Replaces pair 0 with a longer value, which pushes the value after it back by 2 bytes. The
    // insert at index 2 then adds a third pair, so values start at 40 instead of 28, and the old
    // place of "first" now holds key bytes.
    editor.insert(0, true, k1, as_bytes("FIRST!!"));
    auto k3 = u64(3);
    editor.insert(2, false, k3, as_bytes("x"));
  }
  EXPECT_EQ(guard.value().value(), "first");
  // A fresh view (a write transaction makes one per lookup) sees the edit.
  auto fresh =
      Btree<U64Type, StrType, TestPages>::open(root, false, TransactionGuard::fake(), pages)
          .value();
  EXPECT_EQ(fresh.get(k1).value()->value().value(), "FIRST!!");
  EXPECT_EQ(fresh.get(u64(3)).value()->value().value(), "x");
}

// Dropping the guard edits the page, so the check has to wait until the inner block has ended.
TEST(ValueGuards, PendingRemovalTakesThePairOutOnDrop) {
  auto pages = std::make_shared<TestPages>();
  auto tracker = tracking();
  auto k1 = u64(1), k2 = u64(2), k3 = u64(3);
  LeafPageBuilder<TestPages> b(*pages, tracker, 3, 8, std::nullopt);
  b.push(k1, as_bytes("a"));
  b.push(k2, as_bytes("bb"));
  b.push(k3, as_bytes("ccc"));
  const PageNumber leaf = std::move(b).build()->page_number();
  {
    auto w = pages->get_page_mut(leaf).value();
    LeafPageReader r(w.memory(), 8, std::nullopt);
    // Read before `w` is moved into the guard. Values start at 4 + 3 * 4 + 3 * 8 = 40, so "bb"
    // occupies bytes 41 to 43, end excluded.
    auto range = r.entry_ranges(1).value();
    auto guard = ValueGuard<StrType>::with_writable(
        std::move(w), range.value_start, range.value_end - range.value_start, PendingRemoval{8, 1});
    EXPECT_EQ(guard.value().value(), "bb");
    // Both objects are destroyed at the end of the block. If the emptied one also removed index 1,
    // "ccc" would go too and one pair would be left instead of two.
    auto moved = std::move(guard);  // only the last holder removes
    EXPECT_EQ(moved.value().value(), "bb");
  }
  auto page = pages->get_page(leaf).value();
  LeafPageReader r(page.memory(), 8, std::nullopt);
  ASSERT_EQ(r.num_pairs(), 2u);
  EXPECT_EQ(as_string_view(r.entry(1)->second), "ccc");
  // A guard without a removal changes nothing.
  { auto g = ValueGuard<StrType>::with_page(page, 0, 1); }
  EXPECT_EQ(LeafPageReader(pages->get_page(leaf)->memory(), 8, std::nullopt).num_pairs(), 2u);
}

// A multimap leaf can hold the root of another tree inside a value, so the inner tree has to be
// hashed first and its checksum written into that value before the outer leaf can be hashed.
TEST(Checksums, MultimapSubtreesAreFinalisedInPlace) {
  TestPages pages;
  auto tracker = tracking();
  // A sub-tree keyed by u64 with () values, written in this transaction.
  auto a = u64(1), b = u64(2);
  LeafPageBuilder<TestPages> sub(pages, tracker, 2, 8, 0);
  sub.push(a, {});
  sub.push(b, {});
  const PageNumber sub_root = std::move(sub).build()->page_number();
  auto header = subtree_header_to_bytes(TreeRoot{sub_root, PENDING_CHECKSUM, 2});
  std::vector<std::uint8_t> inline_value = {SUBTREE_TAG_INLINE, 'x'};
  auto k1 = str("inline"), k2 = str("tree");
  LeafPageBuilder<TestPages> outer(pages, tracker, 2, std::nullopt, std::nullopt);
  outer.push(k1, inline_value);
  outer.push(k2, header);
  const PageNumber outer_page = std::move(outer).build()->page_number();

  // The absent width belongs to the outer string keys and the 8 to the u64 keys of the sub-tree.
  ASSERT_TRUE(finalize_dirty_checksums_with_subtrees(pages, outer_page, std::nullopt, 8));
  auto page = pages.get_page(outer_page).value();
  auto roots = multimap_subtree_roots(page.memory(), outer_page, std::nullopt).value();
  // Only "tree" yields a root; the inline value is passed over.
  ASSERT_EQ(roots.size(), 1u);
  auto sub_page = pages.get_page(sub_root).value();
  // Both widths are fixed, so the sub-tree leaf has no offsets and its data is 4 header bytes plus
  // two 8-byte keys.
  EXPECT_EQ(roots[0].checksum, xxh3_128(sub_page.memory().first(4 + 16)));
  EXPECT_EQ(roots[0].length, 2u);
  // A value with an unknown tag is damage.
  std::vector<std::uint8_t> bad_page(page.memory().begin(), page.memory().end());
  LeafPageReader r(bad_page, std::nullopt, std::nullopt);
  // Overwrites the tag, the first byte of the value of "inline", which sorts first and is pair 0.
  // The damage goes into a copy, so the cached page stays intact.
  bad_page[*r.value_start(0)] = 7;
  EXPECT_FALSE(multimap_subtree_roots(bad_page, outer_page, std::nullopt).has_value());
}

}  // namespace
}  // namespace zorv
