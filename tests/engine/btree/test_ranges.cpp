// Range iterators over trees built with the page builders, checked against a std::map.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/tree_store/btree_iters.hpp"
#include "tests/engine/btree/page_source.hpp"

namespace zorv {
namespace {

using test::TestPages;
using PairList = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;
using Iter = RangeIterator<U64Type, StrType, TestPages>;

std::vector<std::uint8_t> u64(std::uint64_t v) {
  return U64Type::to_bytes(v);
}

// Keeps a tree and a std::map with the same pairs. A test calls build() first, which fills model_
// and sets root_; range() then opens iterators on that root.
class Ranges : public ::testing::Test {
 protected:
  // Keys run from 10 in steps of stride: build(600, 3) gives 10, 13 and so on up to 1807, already
  // in key order. model_ is added to, not cleared, so a second build() in one test needs a clear()
  // before it.
  void build(std::size_t count, std::uint64_t stride) {
    PairList pairs;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t k = i * stride + 10;
      model_[k] = fmt::format("value-{}", k);
      pairs.push_back({u64(k), StrType::to_bytes(model_[k])});
    }
    root_ = test::build_tree<U64Type, StrType>(*pages_, pairs);
  }
  Iter range(RangeStart start, RangeEnd end) {
    return Iter::create(root_, std::move(start), std::move(end), pages_, TransactionGuard::fake())
        .value();
  }
  static std::uint64_t key(const Iter::Entry& e) { return e.first.value().value(); }

  std::shared_ptr<TestPages> pages_ = std::make_shared<TestPages>(256);
  std::map<std::uint64_t, std::string> model_;
  std::optional<TreeRoot> root_;
};

TEST_F(Ranges, RandomBoundsBothDirections) {
  build(600, 3);
  // Stops early if the tree is a lone leaf, since the walk would then never cross from one page to
  // the next.
  ASSERT_NE(pages_->get_page(root_->root)->data()[0], LEAF);
  std::mt19937_64 rng(99);
  for (int round = 0; round < 300; ++round) {
    // Bounds reach from 0 to 1899 while keys run from 10 to 1807, so a bound can fall below the
    // first key, between two keys or past the last. An included start above a bounded end must
    // yield nothing.
    const std::uint64_t a = rng() % 1900, b = rng() % 1900;
    const int start_kind = rng() % 2, end_kind = rng() % 3;  // unbounded / included / excluded
    RangeStart start = start_kind ? RangeStart::included(u64(a)) : RangeStart::unbounded();
    RangeEnd end = end_kind == 0   ? RangeEnd::unbounded()
                   : end_kind == 1 ? RangeEnd::included(u64(b))
                                   : RangeEnd::excluded(u64(b));
    std::vector<std::uint64_t> expected;
    for (auto& [k, v] : model_) {
      if (start_kind && k < a) continue;
      if (end_kind == 1 && k > b) continue;
      if (end_kind == 2 && k >= b) continue;
      expected.push_back(k);
    }
    const int mode = rng() % 3;  // forward, backward, alternating at random
    auto it = range(start, end);
    std::vector<std::uint64_t> front, back;
    bool front_done = false, back_done = false;
    while (!(front_done && back_done)) {
      // Picks the end to read. Mode 0 stays at the front and mode 1 at the back. Mode 2 draws an
      // end each time, but once one end has reported nothing it reads the other, so its loop
      // finishes only after both have.
      bool use_back = mode == 1 || (mode == 2 && (rng() & 1)) || front_done;
      if (mode == 0 && !front_done) use_back = false;
      if (use_back && back_done) use_back = false;
      auto got = use_back ? it.next_back() : it.next();
      ASSERT_TRUE(got.has_value());
      if (!got->has_value()) {
        (use_back ? back_done : front_done) = true;
        if (mode != 2) break;
        continue;
      }
      (use_back ? back : front).push_back(key(**got));
      EXPECT_EQ((*got)->second.value().value(), model_[key(**got)]);
    }
    std::vector<std::uint64_t> all = front;
    // The back end delivers keys in falling order, so they are reversed before joining: 10, 13
    // from the front and 19, 16 from the back give 10, 13, 16, 19. A key delivered twice or not at
    // all breaks the equality.
    all.insert(all.end(), back.rbegin(), back.rend());
    ASSERT_EQ(all, expected) << "round " << round << " mode " << mode << " a " << a << " b " << b
                             << " kinds " << start_kind << end_kind;
    // Exhausted: both directions stay empty.
    EXPECT_FALSE(it.next()->has_value());
    EXPECT_FALSE(it.next_back()->has_value());
  }
}

TEST_F(Ranges, EdgesOfBounds) {
  build(100, 2);  // keys 10, 12, ..., 208
  // Takes a single step on a fresh iterator, from the back if asked, and gives nothing for an
  // empty range.
  auto first_key = [&](RangeStart s, RangeEnd e, bool back) -> std::optional<std::uint64_t> {
    auto it = range(std::move(s), std::move(e));
    auto got = back ? it.next_back() : it.next();
    if (!got->has_value()) return std::nullopt;
    return key(**got);
  };
  // Keys are even, so 51 falls in a gap and the start moves up to 52. Seen from the back, an
  // excluded end of 50 gives 48 and an included one gives 50.
  EXPECT_EQ(first_key(RangeStart::included(u64(50)), RangeEnd::unbounded(), false), 50u);
  EXPECT_EQ(first_key(RangeStart::included(u64(51)), RangeEnd::unbounded(), false), 52u);
  EXPECT_EQ(first_key(RangeStart::included(u64(500)), RangeEnd::unbounded(), false), std::nullopt);
  EXPECT_EQ(first_key(RangeStart::unbounded(), RangeEnd::excluded(u64(50)), true), 48u);
  EXPECT_EQ(first_key(RangeStart::unbounded(), RangeEnd::included(u64(50)), true), 50u);
  EXPECT_EQ(first_key(RangeStart::unbounded(), RangeEnd::included(u64(5)), true), std::nullopt);
  EXPECT_EQ(first_key(RangeStart::unbounded(), RangeEnd::included(u64(5)), false), std::nullopt);
  // A start after the end yields nothing, also across leaves.
  for (bool back : {false, true}) {
    EXPECT_EQ(first_key(RangeStart::included(u64(200)), RangeEnd::included(u64(20)), back),
              std::nullopt);
    EXPECT_EQ(first_key(RangeStart::included(u64(50)), RangeEnd::excluded(u64(50)), back),
              std::nullopt);
    EXPECT_EQ(first_key(RangeStart::included(u64(50)), RangeEnd::included(u64(50)), back), 50u);
  }
  // A start key just past the last key of the first leaf yields the next leaf's first key.
  auto first_leaf = Iter::seek_edge(*pages_, pages_->get_page(root_->root).value(), {}, false);
  ASSERT_TRUE(first_leaf.has_value());
  LeafPageReader r(first_leaf->page.memory(), 8, std::nullopt);
  const std::uint64_t last_of_leaf = U64Type::from_bytes(*r.key(r.num_pairs() - 1)).value();
  ASSERT_LT(last_of_leaf, 208u);
  EXPECT_EQ(first_key(RangeStart::included(u64(last_of_leaf + 1)), RangeEnd::unbounded(), false),
            last_of_leaf + 2);
}

TEST_F(Ranges, SmallTrees) {
  // One leaf of three entries: next, next, next_back, then nothing either way.
  build(3, 1);
  auto it = range(RangeStart::unbounded(), RangeEnd::unbounded());
  EXPECT_EQ(key(*it.next().value()), 10u);
  EXPECT_EQ(key(*it.next().value()), 11u);
  EXPECT_EQ(key(*it.next_back().value()), 12u);
  EXPECT_FALSE(it.next()->has_value());
  EXPECT_FALSE(it.next_back()->has_value());

  pages_ = std::make_shared<TestPages>(256);
  model_.clear();
  build(1, 1);
  for (bool back_first : {false, true}) {
    auto one = range(RangeStart::unbounded(), RangeEnd::unbounded());
    // The lone entry is both first and last, so whichever end takes it must leave nothing for the
    // other.
    auto a = back_first ? one.next_back() : one.next();
    EXPECT_EQ(key(*a.value()), 10u);
    auto b = back_first ? one.next() : one.next_back();
    EXPECT_FALSE(b->has_value());
  }

  // No root: nothing from either end and no page fetched.
  const std::size_t before = pages_->fetches();
  auto empty = Iter::create(std::nullopt, RangeStart::unbounded(), RangeEnd::unbounded(), pages_,
                            TransactionGuard::fake())
                   .value();
  EXPECT_FALSE(empty.next()->has_value());
  EXPECT_FALSE(empty.next_back()->has_value());
  EXPECT_EQ(pages_->fetches(), before);
}

TEST_F(Ranges, FetchFailureIsReportedOnceThenNothingFromThatEnd) {
  build(400, 1);
  auto it = range(RangeStart::unbounded(), RangeEnd::unbounded());
  std::size_t seen = 0;
  // Armed after range() has set up the iterator, so creation succeeds and the entries of the first
  // leaf still come out of a page already held.
  pages_->fail_fetch_after(0);  // the next fetch (when the front leaves its first leaf) fails
  std::optional<StorageError> error;
  while (true) {
    auto got = it.next();
    if (!got) {
      error = got.error();
      break;
    }
    // The walk must end with the error, not with an empty answer that would look like the end of
    // the data.
    ASSERT_TRUE(got->has_value());
    ++seen;
  }
  EXPECT_TRUE(error->is<StorageError::PreviousIo>());
  EXPECT_GT(seen, 0u);
  EXPECT_FALSE(it.next()->has_value());
  // The back end is untouched.
  EXPECT_EQ(key(*it.next_back().value()), 409u);
}

TEST_F(Ranges, StrKeysPrefixScan) {
  PairList pairs;
  std::map<std::string, std::string> model;
  // Every third number gets img, which makes 100 of 300. The prefixes alternate, so the map is
  // needed to bring the keys into order before the tree is built.
  for (int i = 0; i < 300; ++i) model[fmt::format("{}:{:04}", i % 3 == 0 ? "img" : "api", i)] = "x";
  for (auto& [k, v] : model) pairs.push_back({StrType::to_bytes(k), StrType::to_bytes(v)});
  auto root = test::build_tree<StrType, StrType>(*pages_, pairs);
  // The prefix itself need not be a key: the start lands on the first key not below it, img:0000.
  // The end is open, so the loop has to test the prefix of each key itself.
  auto it = RangeIterator<StrType, StrType, TestPages>::create(
                root, RangeStart::included(as_bytes("img:")), RangeEnd::unbounded(), pages_,
                TransactionGuard::fake())
                .value();
  std::size_t prefixed = 0;
  while (auto got = it.next().value()) {
    std::string k(got->first.value().value());
    if (!k.starts_with("img:")) break;
    ++prefixed;
  }
  EXPECT_EQ(prefixed, 100u);
}

TEST_F(Ranges, WholeTreeWalkAndPageRelease) {
  build(300, 1);
  auto pos = Iter::start_at_root(*pages_, root_->root).value();
  std::vector<std::uint64_t> keys;
  std::optional<RangePosition> p = std::move(pos);
  while (p) {
    if (p->is_leaf) {
      LeafPageReader r(p->page.memory(), 8, std::nullopt);
      keys.push_back(U64Type::from_bytes(*r.key(p->index)).value());
    }
    // A position can stand on a branch as well as on a leaf entry, so keys are taken only at
    // leaves. The step consumes the old position and gives nothing after the last entry, which
    // ends the loop.
    p = Iter::step(*pages_, std::move(*p), false).value();
  }
  ASSERT_EQ(keys.size(), 300u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // Dropping a page-releasing range frees its uncommitted pages at once and lists the others.
  auto tracker = make_shared_page_tracker(PageTracker::ignoring());
  LeafPageBuilder<TestPages> b(*pages_, tracker, 1, 8, std::nullopt);
  auto k = u64(1);
  b.push(k, as_bytes("v"));
  const PageNumber fresh = std::move(b).build()->page_number();
  auto freed = make_shared_freed_pages();
  {
    PageReleasingRange<U64Type, StrType, TestPages> releasing(
        range(RangeStart::unbounded(), RangeEnd::unbounded()), pages_, freed, tracker);
    // The list holds one page of each kind: fresh was just allocated, while the root belongs to
    // the built tree. Nothing is released until the range is destroyed, so the checks come after
    // the scope.
    releasing.release_list() = {fresh, root_->root};
  }
  EXPECT_EQ(freed->pages, std::vector<PageNumber>{root_->root});
  EXPECT_EQ(pages_->freed(), std::vector<PageNumber>{fresh});
}

}  // namespace
}  // namespace zorv
