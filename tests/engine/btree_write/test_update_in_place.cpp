// The in-place value update the commit uses: no page is allocated, copied or freed, only the
// value and the checksum slots on its path change.

#include <gtest/gtest.h>

#include "tests/engine/btree_write/fixture.hpp"

namespace zorv::test {
namespace {

using Tree = MutableBtree<U64Type, StrType, Pages>;

// A tree of two levels, all in this transaction, with real checksums in every slot (finalised
// but not committed), so that the update's pending checksums stand out.
struct Fixture {
  // The declaration order matters: members are initialised top to bottom, txn is built from pages
  // and tree from txn.
  SharedPages pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  std::map<std::uint64_t, std::string> model;

  // The 60 values are 201 to 260 bytes long, 13830 bytes together, so one leaf would need 4 + 12 *
  // 60 + 13830 = 14554 bytes. That is more than a 4096-byte page, which forces a branch over
  // several leaves. Every key has its own length and fill byte, so a mixed-up value shows.
  // Failures go to internal_error because gtest's ASSERT macros cannot be used in a constructor.
  Fixture() {
    for (std::uint64_t k = 1; k <= 60; ++k) {
      model[k] = filler(200 + k, char(k));
      if (!tree.insert(bytes_of(u64_key(k)), bytes_of(model[k]))) internal_error("insert");
    }
    std::optional<TreeRoot> root = tree.root();
    auto sum =
        finalize_dirty_checksums(*pages, root->root, U64Type::fixed_width, StrType::fixed_width);
    if (!sum) internal_error("finalize");
    root->checksum = *sum;
    // root is a local copy, so the finalised checksum reaches the tree only by building it again
    // over that root. Otherwise a pending root checksum after the update would prove nothing.
    tree = txn.tree<U64Type, StrType>(root);
  }

  // Copies the bytes of the pages in the order of shape.pages, so two calls with the same shape
  // can be compared page by page, and later writes do not alter an earlier image.
  std::vector<std::vector<std::uint8_t>> page_images(const TreeShape& shape) {
    std::vector<std::vector<std::uint8_t>> out;
    for (PageNumber p : shape.pages) {
      auto page = pages->get_page(p);
      out.emplace_back(page->memory().begin(), page->memory().end());
    }
    return out;
  }
};

TEST(BtreeUpdateInPlace, ShorterValueKeepsTheOtherPairsAndVerifies) {
  Fixture f;
  TreeShape before = check_tree<U64Type, StrType>(*f.pages, f.tree.root(), false);
  ASSERT_EQ(before.height, 2u);
  // The first separator: a key equal to it lies in the child at the separator's own index.
  const std::uint64_t key = u64_of(before.root_keys[0]);
  const TreeRoot root_before = *f.tree.root();
  // Reads the checksum slots from the root page afresh on each call. A branch of n keys has n + 1
  // children, hence the inclusive bound. The page number is the one from before the update, which
  // stays valid because the root must not move.
  auto slots_of = [&]() {
    auto root_page = f.pages->get_page(root_before.root);
    const BranchPageReader reader(root_page->memory(), U64Type::fixed_width);
    std::vector<u128> slots;
    for (std::size_t i = 0; i <= reader.num_keys(); ++i) slots.push_back(*reader.child_checksum(i));
    return slots;
  };
  const std::vector<u128> slots = slots_of();
  // The counter is cumulative and building the fixture may already have raised it, so only the
  // difference is tested below.
  const std::size_t writable_before = f.pages->writable_fetches();
  const auto allocated_before = f.pages->allocated();

  f.model[key] = "short";
  ASSERT_TRUE(f.tree.update_in_place(bytes_of(u64_key(key)), bytes_of(f.model[key])));

  EXPECT_EQ(f.pages->allocated(), allocated_before);
  EXPECT_EQ(f.pages->writable_fetches() - writable_before, 2u) << "one fetch per level";
  EXPECT_EQ(f.tree.root()->root, root_before.root);
  EXPECT_EQ(f.tree.root()->length, root_before.length);
  // The root page itself changed, since one of its slots was rewritten, so its own checksum is out
  // of date as well.
  EXPECT_EQ(f.tree.root()->checksum, PENDING_CHECKSUM);
  TreeShape after = check_tree<U64Type, StrType>(*f.pages, f.tree.root(), false);
  EXPECT_EQ(after.pages, before.pages);
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [k, v] : f.model) want.emplace_back(u64_key(k), v);
  EXPECT_EQ(after.pairs, want);
  // Only the slot of the child on the path is pending; the others keep their checksums.
  const std::vector<u128> now = slots_of();
  for (std::size_t i = 0; i < now.size(); ++i) {
    // The updated key equals separator 0, so the descent goes through child 0 and only that slot
    // may differ.
    EXPECT_EQ(now[i], i == 0 ? PENDING_CHECKSUM : slots[i]) << "slot " << i;
  }

  std::optional<TreeRoot> root = f.tree.root();
  // The commit works on the local root, not on f.tree, so the checks from here on read through
  // root.
  commit_tree<U64Type, StrType>(f.txn, root);
  auto ok = verify_tree_checksum(*f.pages, root->root, root->checksum, U64Type::fixed_width,
                                 StrType::fixed_width);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  auto view = Btree<U64Type, StrType, Pages>::open(root, true, TransactionGuard::fake(), f.pages);
  auto got = view->get(bytes_of(u64_key(key)));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(text((*got)->bytes()), "short");
}

// A value of the same length changes only its own bytes; the last pair of a leaf moves nothing
// else.
TEST(BtreeUpdateInPlace, OnlyTheValueBytesChange) {
  for (bool last_of_leaf : {false, true}) {
    SCOPED_TRACE(last_of_leaf ? "last pair" : "same length");
    Fixture f;
    TreeShape shape = check_tree<U64Type, StrType>(*f.pages, f.tree.root(), false);
    // Key 60 is the greatest in the tree, so it is the last pair of the last leaf and no value
    // follows it. Key 20 gets a value of its old length, 220 bytes.
    const std::uint64_t key = last_of_leaf ? 60 : 20;
    PageNumber leaf;
    for (PageNumber p : shape.pages) {
      auto page = f.pages->get_page(p);
      // The first byte of a page gives its kind. Branches must be skipped before a leaf reader is
      // put over the memory.
      if (page->memory()[0] != LEAF) continue;
      LeafPageReader r(page->memory(), U64Type::fixed_width, StrType::fixed_width);
      if (r.position<U64Type>(bytes_of(u64_key(key)))->found) leaf = p;
    }
    auto image = [&]() {
      auto page = f.pages->get_page(leaf);
      return std::vector<std::uint8_t>(page->memory().begin(), page->memory().end());
    };
    const auto before = image();
    const std::string value = last_of_leaf ? "tail" : filler(f.model[key].size(), 'Z');
    ASSERT_TRUE(f.tree.update_in_place(bytes_of(u64_key(key)), bytes_of(value)));
    const auto after = image();
    LeafPageReader r(after, U64Type::fixed_width, StrType::fixed_width);
    const std::size_t i = r.position<U64Type>(bytes_of(u64_key(key)))->index;
    const std::size_t start = *r.value_start(i);
    for (std::size_t b = 0; b < after.size(); ++b) {
      // f.model still holds the old value here, so the range covers the old length. For key 60
      // that is 260 bytes, though only the first 4 receive new text.
      const bool in_value = b >= start && b < start + f.model[key].size();
      // With fixed-width keys the leaf has a 4-byte header and then one 4-byte value offset per
      // pair, so entry 3 occupies bytes 16 to 19. A shorter last value moves its own end and
      // changes that entry; a value of equal length must leave it alone.
      const bool offset_entry = last_of_leaf && b >= 4 + 4 * i && b < 8 + 4 * i;
      if (!in_value && !offset_entry) {
        ASSERT_EQ(after[b], before[b]) << "byte " << b;
      }
    }
    EXPECT_EQ(text(Bytes(after).subspan(start, value.size())), value);
  }
}

TEST(BtreeUpdateInPlace, ZeroFilledThenWrittenHoldsExactlyTheBytes) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(1)), bytes_of("before")));
  ASSERT_TRUE(tree.insert_zero_filled(bytes_of(u64_key(2)), 16).has_value());
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(3)), bytes_of("after")));
  // The text is exactly 16 bytes, the reserved length, so it fills the space completely. The pairs
  // on either side would reveal a write that spilled over.
  ASSERT_TRUE(tree.update_in_place(bytes_of(u64_key(2)), bytes_of("sixteen bytes!!!")));
  TreeShape shape = check_tree<U64Type, StrType>(*pages, tree.root(), false);
  EXPECT_EQ(shape.pairs,
            (std::vector<std::pair<std::string, std::string>>{
                {u64_key(1), "before"}, {u64_key(2), "sixteen bytes!!!"}, {u64_key(3), "after"}}));
}

// A failed writable fetch on the path (before the leaf is written) returns the error and
// leaves every page and the root as they were.
TEST(BtreeUpdateInPlace, FailedFetchChangesNothing) {
  // The count is how many writable fetches succeed first: 0 fails on the root, 1 lets the root
  // through and fails on the leaf.
  for (std::size_t fail_after : {0, 1}) {
    SCOPED_TRACE(fail_after == 0 ? "root" : "leaf");
    Fixture f;
    TreeShape shape = check_tree<U64Type, StrType>(*f.pages, f.tree.root(), false);
    const auto images = f.page_images(shape);
    const TreeRoot root = *f.tree.root();
    f.pages->fail_writable_fetch_after(fail_after);
    // Key 30 exists and "x" is shorter than its 230 bytes, so the injected failure is the only
    // reason for an error.
    auto result = f.tree.update_in_place(bytes_of(u64_key(30)), bytes_of("x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<StorageError::Io>());
    EXPECT_EQ(f.tree.root(), root);
    // In the leaf case the root page had already been fetched for writing. Its slot must still
    // hold the old checksum, so nothing may be marked pending until the leaf is in hand.
    EXPECT_EQ(f.page_images(shape), images);
    // Unlike a failed allocation during an insert, this failure leaves the tree usable, as nothing
    // was modified.
    EXPECT_FALSE(f.tree.poisoned());
  }
}

// Each breaks one precondition of the update; the engine stops with the condition's text.
void update_empty_tree() {
  Fixture f;
  // A tree made without a root is empty, even though it shares the transaction with the filled
  // one.
  Tree empty = f.txn.tree<U64Type, StrType>();
  (void)empty.update_in_place(bytes_of(u64_key(1)), bytes_of("x"));
}
// The fixture holds keys 1 to 60, so the search for 99 reaches a leaf and finds no match.
void update_missing_key() {
  Fixture f;
  (void)f.tree.update_in_place(bytes_of(u64_key(99)), bytes_of("x"));
}
// The value of key 5 is 205 bytes long, and an in-place update has no room for 1000.
void update_with_longer_value() {
  Fixture f;
  (void)f.tree.update_in_place(bytes_of(u64_key(5)), bytes_of(filler(1000, 'x')));
}
// The key exists and the new value is shorter, so the committed state of the pages is the only
// condition broken.
void update_committed_tree() {
  Fixture f;
  std::optional<TreeRoot> root = f.tree.root();
  commit_tree<U64Type, StrType>(f.txn, root);
  Tree committed = f.txn.tree<U64Type, StrType>(root);
  (void)committed.update_in_place(bytes_of(u64_key(5)), bytes_of("x"));
}

TEST(BtreeUpdateInPlaceDeathTest, BrokenPreconditionsStopTheEngine) {
  // In this style each death statement runs in a freshly started process that executes the test
  // again up to that point. It has to be set before the first EXPECT_DEATH.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, so literal parentheses need escaping.
  EXPECT_DEATH(update_empty_tree(), "Key not found \\(tree is empty\\)");
  EXPECT_DEATH(update_missing_key(), "assertion failed: found");
  EXPECT_DEATH(update_with_longer_value(), "assertion failed: value.len\\(\\) <= old_len");
  EXPECT_DEATH(update_committed_tree(),
               "assertion failed: self.mem.uncommitted\\(page.get_page_number\\(\\)\\)");
}

}  // namespace
}  // namespace zorv::test
