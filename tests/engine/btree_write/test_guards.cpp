// Value guards handed out by insert and remove keep their bytes, whatever later edits do to the
// page they came from.

#include <gtest/gtest.h>

#include "tests/engine/btree_write/fixture.hpp"

namespace zorv::test {
namespace {

using Tree = MutableBtree<U64Type, StrType, Pages>;

std::optional<std::string> lookup(const SharedPages& pages, const Tree& tree, std::uint64_t key) {
  auto view =
      Btree<U64Type, StrType, Pages>::open(tree.root(), false, TransactionGuard::fake(), pages);
  auto got = view->get(bytes_of(u64_key(key)));
  if (!got || !got->has_value()) return std::nullopt;
  return text((*got)->bytes());
}

// Later in-place edits of the same uncommitted leaf, which all keep its page number.
void edit_in_place(Tree& tree, PageNumber leaf) {
  for (std::uint64_t k : {0, 2, 4, 1}) {
    ASSERT_TRUE(tree.insert(bytes_of(u64_key(k)), bytes_of(filler(50, char(k)))));
    ASSERT_EQ(tree.root()->root, leaf);
  }
}

TEST(BtreeGuards, ReplacedValueOfAnInPlaceOverwrite) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(1)), bytes_of("the old value")));
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(3)), bytes_of("three")));
  const PageNumber leaf = tree.root()->root;
  auto previous = tree.insert(bytes_of(u64_key(1)), bytes_of("new"));
  ASSERT_TRUE(previous.has_value() && previous->has_value());
  ASSERT_EQ(tree.root()->root, leaf) << "overwritten in place";
  edit_in_place(tree, leaf);
  EXPECT_EQ(text((*previous)->bytes()), "the old value");
}

TEST(BtreeGuards, RemovedValueOfAnInPlaceRemoval) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(3)), bytes_of(filler(2500, 'k'))));
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(5)), bytes_of("removed value")));
  const PageNumber leaf = tree.root()->root;
  auto removed = tree.remove(bytes_of(u64_key(5)));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  ASSERT_EQ(tree.root()->root, leaf) << "removed in place";
  // The pair is out of the tree at once, in agreement with the length, while the guard lives.
  EXPECT_EQ(lookup(pages, tree, 5), std::nullopt);
  EXPECT_EQ(tree.length(), 1u);
  edit_in_place(tree, leaf);
  EXPECT_EQ(text((*removed)->bytes()), "removed value");
  removed->reset();
  TreeShape shape = check_tree<U64Type, StrType>(*pages, tree.root());
  EXPECT_EQ(shape.pairs.size(), 5u);
}

// A leaf of this transaction that has to be rebuilt is freed at once; its number is handed out
// again and written while the guard still reads the old bytes.
TEST(BtreeGuards, ReplacedValueOfAFreedLeafSurvivesReuseOfItsNumber) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(1)), bytes_of(filler(3000, 'o'))));
  const PageNumber leaf = tree.root()->root;
  // No room in place for the longer value: the leaf is rebuilt on a larger page.
  auto previous = tree.insert(bytes_of(u64_key(1)), bytes_of(filler(6000, 'n')));
  ASSERT_TRUE(previous.has_value() && previous->has_value());
  ASSERT_NE(tree.root()->root, leaf);
  ASSERT_FALSE(pages->allocated().contains(leaf));
  auto reused = pages->allocate(PAGE, true);
  ASSERT_TRUE(reused.has_value());
  ASSERT_EQ(reused->page_number(), leaf);
  std::fill(reused->memory_mut().begin(), reused->memory_mut().end(), std::uint8_t('#'));
  EXPECT_EQ(text((*previous)->bytes()), filler(3000, 'o'));
}

// A lookup's guard on a leaf of this transaction keeps its bytes across an in-place overwrite
// of that very value.
TEST(BtreeGuards, LookupGuardAcrossAnInPlaceOverwrite) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(1)), bytes_of("first")));
  const PageNumber leaf = tree.root()->root;
  auto view =
      Btree<U64Type, StrType, Pages>::open(tree.root(), false, TransactionGuard::fake(), pages);
  auto got = view->get(bytes_of(u64_key(1)));
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(1)), bytes_of("FIRST")));
  ASSERT_EQ(tree.root()->root, leaf);
  EXPECT_EQ(text((*got)->bytes()), "first");
  EXPECT_EQ(lookup(pages, tree, 1), "FIRST");
}

}  // namespace
}  // namespace zorv::test
