// Insertion: in-place edits, rebuilds, leaf and branch splits, the page-sized single pair, the
// new root, the freeing rule, the length limits and failures.
//
// u64 keys with &str values: a leaf of m pairs with V value bytes uses 4 + 12 m + V bytes.

#include <gtest/gtest.h>

#include "tests/engine/btree_write/fixture.hpp"

namespace zorv::test {
namespace {

using Tree = MutableBtree<U64Type, StrType, Pages>;

std::vector<std::uint64_t> as_u64(const std::vector<std::string>& keys) {
  std::vector<std::uint64_t> out;
  for (const auto& k : keys) out.push_back(u64_of(k));
  return out;
}

TEST(BtreeInsert, EmptyTreeThenTheSameKeyAgain) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  auto first = tree.insert(bytes_of(u64_key(7)), bytes_of("one"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(tree.root().has_value());
  EXPECT_EQ(tree.root()->length, 1u);
  EXPECT_EQ(tree.root()->checksum, PENDING_CHECKSUM);

  auto second = tree.insert(bytes_of(u64_key(7)), bytes_of("two"));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(text((*second)->bytes()), "one");
  EXPECT_EQ(tree.length(), 1u);
  second->reset();
  TreeShape shape = check_tree<U64Type, StrType>(*pages, tree.root());
  EXPECT_EQ(shape.pairs, (std::vector<std::pair<std::string, std::string>>{{u64_key(7), "two"}}));
}

// Growing from empty, the first split of the root gives a branch of one key over two leaves;
// the height grows only there.
TEST(BtreeInsert, RootSplitAddsOneLevel) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  std::size_t height = 1;
  for (std::uint64_t k = 0; k < 400; ++k) {
    ASSERT_TRUE(tree.insert(bytes_of(u64_key(k * 37 % 400)), bytes_of(filler(1500, 'q'))));
    TreeShape shape = check_tree<U64Type, StrType>(*pages, tree.root());
    ASSERT_GE(shape.height, height);
    ASSERT_LE(shape.height, height + 1);
    if (shape.height == height + 1) {
      EXPECT_EQ(shape.root_keys.size(), 1u) << "a new root has one key";
      EXPECT_EQ(shape.root_children.size(), 2u);
      height = shape.height;
    }
    ASSERT_EQ(tree.length(), k + 1);
  }
  EXPECT_EQ(height, 3u);
}

struct LeafRow {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::size_t>> pairs;  // key, value length
  bool committed;
  std::uint64_t key;
  std::size_t value;
  bool root_is_leaf;
  bool root_same;
  std::vector<std::uint64_t> root_keys;  // of a root branch
  bool old_leaf_kept = false;            // the old leaf stays, with its checksum, under the root
};

TEST(BtreeInsert, LeafCases) {
  const std::vector<LeafRow> rows = {
      {"an uncommitted leaf with room is edited in place",
       {{1, 100}},
       false,
       2,
       100,
       true,
       true,
       {}},
      {"a committed leaf is rebuilt", {{1, 100}}, true, 2, 100, true, false, {}},
      {"a rebuilt leaf of exactly a page is not split",
       {{1, 2000}},
       true,
       2,
       2068,
       true,
       false,
       {}},
      {"one byte more splits it", {{1, 2000}}, true, 2, 2069, false, false, {1}},
      {"a, big, c: the left leaf takes a and the big pair",
       {{1, 10}, {3, 10}},
       true,
       2,
       4050,
       false,
       false,
       {2}},
      {"a new key before a page-sized single pair gets a leaf of its own before it",
       {{5, 5000}},
       true,
       1,
       10,
       false,
       false,
       {1},
       true},
      {"a new key after a page-sized single pair gets a leaf of its own after it",
       {{5, 5000}},
       true,
       9,
       10,
       false,
       false,
       {5},
       true},
      {"the value of a page-sized single pair is replaced in place",
       {{5, 5000}},
       false,
       5,
       4000,
       true,
       true,
       {}},
      {"a larger leaf takes an appended key in place",
       {{1, 3000}, {2, 3000}},
       false,
       3,
       100,
       true,
       true,
       {}},
      {"a larger leaf never takes a key before its last in place",
       {{1, 3000}, {3, 3000}},
       false,
       2,
       100,
       false,
       false,
       {2}},
  };
  for (const LeafRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto pages = std::make_shared<Pages>(false);
    Txn txn{pages};
    std::vector<std::pair<std::string, std::string>> stored;
    std::map<std::uint64_t, std::string> model;
    for (auto [k, len] : row.pairs) {
      stored.emplace_back(u64_key(k), filler(len, char(k)));
      model[k] = stored.back().second;
    }
    std::optional<TreeRoot> root =
        TreeRoot{make_leaf<U64Type, StrType>(txn, stored), PENDING_CHECKSUM, stored.size()};
    if (row.committed) commit_tree<U64Type, StrType>(txn, root);
    const TreeRoot before = *root;
    Tree tree = txn.tree<U64Type, StrType>(root);

    const std::string value = filler(row.value, 'z');
    auto previous = tree.insert(bytes_of(u64_key(row.key)), bytes_of(value));
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->has_value(), model.contains(row.key));
    previous->reset();
    model[row.key] = value;

    TreeShape shape = check_tree<U64Type, StrType>(*pages, tree.root());
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [k, v] : model) want.emplace_back(u64_key(k), v);
    EXPECT_EQ(shape.pairs, want);
    EXPECT_EQ(shape.root_is_leaf, row.root_is_leaf);
    EXPECT_EQ(tree.root()->root == before.root, row.root_same);
    if (!row.root_is_leaf) {
      EXPECT_EQ(as_u64(shape.root_keys), row.root_keys);
    }
    if (row.old_leaf_kept) {
      // Untouched: same page, and the root branch stores the checksum it had.
      auto root_page = pages->get_page(tree.root()->root);
      BranchPageReader reader(root_page->memory(), U64Type::fixed_width);
      bool found = false;
      for (std::size_t i = 0; i <= reader.num_keys(); ++i) {
        if (*reader.child_page(i) == before.root) {
          found = true;
          EXPECT_EQ(*reader.child_checksum(i), before.checksum);
        }
      }
      EXPECT_TRUE(found);
      EXPECT_TRUE(txn.freed->pages.empty());
    } else if (row.committed) {
      EXPECT_EQ(txn.freed->pages, std::vector<PageNumber>{before.root});
    }
    EXPECT_EQ(pages->double_frees(), 0u);
  }
}

// &str keys long enough that a handful fill a branch.
std::string long_key(char first, std::size_t length) {
  return std::string(1, first) + std::string(length - 1, 'x');
}

struct BranchRow {
  const char* name;
  std::size_t key_length;
  std::size_t leaves;  // under the root branch, one pair each
  // Then a pair is added after the last one with a value large enough to split the last leaf,
  // which hands the root one more separator of key_length bytes.
  std::size_t root_keys;                // keys of the root afterwards
  std::size_t height;                   // afterwards
  std::uint8_t root_order;              // of the root page
  std::vector<std::size_t> child_keys;  // keys of each child of the root, when it is a branch
};

TEST(BtreeInsert, BranchSplits) {
  const std::vector<BranchRow> rows = {
      {"3 keys over a page: 1 key each side, key 1 moves up", 1400, 3, 1, 3, 0, {1, 1}},
      {"4 keys over a page: 2 keys left, 1 right, key 2 moves up", 1000, 4, 1, 3, 0, {2, 1}},
      {"2 long keys over a page make one larger page", 2500, 2, 2, 2, 1, {}},
  };
  for (const BranchRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto pages = std::make_shared<Pages>();
    Txn txn{pages};
    std::vector<BranchChild> children;
    std::vector<std::string> separators;
    for (std::size_t i = 0; i < row.leaves; ++i) {
      const std::string key = long_key(char('a' + i), row.key_length);
      children.push_back({make_leaf<StrType, StrType>(txn, {{key, "v"}}), PENDING_CHECKSUM});
      if (i + 1 < row.leaves) separators.push_back(key);
    }
    std::optional<TreeRoot> root =
        TreeRoot{make_branch<StrType>(txn, children, separators), PENDING_CHECKSUM, row.leaves};
    auto tree = txn.tree<StrType, StrType>(root);
    const std::string key = long_key(char('a' + row.leaves), row.key_length);
    ASSERT_TRUE(tree.insert(bytes_of(key), bytes_of(filler(3000, 'b'))));

    TreeShape shape = check_tree<StrType, StrType>(*pages, tree.root());
    EXPECT_EQ(shape.pairs.size(), row.leaves + 1);
    EXPECT_EQ(shape.height, row.height);
    EXPECT_EQ(shape.root_keys.size(), row.root_keys);
    EXPECT_EQ(tree.root()->root.page_order, row.root_order);
    std::vector<std::size_t> child_keys;
    if (shape.height == 3) {
      for (PageNumber child : shape.root_children) {
        auto page = pages->get_page(child);
        child_keys.push_back(BranchPageReader(page->memory(), std::nullopt).num_keys());
      }
    }
    EXPECT_EQ(child_keys, row.child_keys);
  }
}

// The freeing rule: a page of the running transaction is free at once (its number can be
// handed out again), a committed page waits on the freed list, and with in-place editing off
// every page goes on the list.
TEST(BtreeInsert, FreePageRule) {
  struct Row {
    const char* name;
    bool committed;
    bool edit;
    bool freed_at_once;
  };
  for (const Row& row : {Row{"uncommitted, editing on", false, true, true},
                         Row{"committed, editing on", true, true, false},
                         Row{"uncommitted, editing off", false, false, false}}) {
    SCOPED_TRACE(row.name);
    auto pages = std::make_shared<Pages>();
    Txn txn{pages};
    std::optional<TreeRoot> root =
        TreeRoot{make_leaf<U64Type, StrType>(txn, {{u64_key(1), "a"}}), PENDING_CHECKSUM, 1};
    if (row.committed) commit_tree<U64Type, StrType>(txn, root);
    const PageNumber page = root->root;
    std::vector<PageNumber> freed;
    BtreeMutator<U64Type, StrType, Pages> mutator(root, pages, freed, txn.tracker, row.edit);
    ASSERT_TRUE(mutator.free_page(page).has_value());
    EXPECT_EQ(pages->allocated().contains(page), !row.freed_at_once);
    EXPECT_EQ(freed.empty(), row.freed_at_once);
    EXPECT_EQ(txn.tracker->tracker.pages().contains(page), !row.freed_at_once && !row.committed);
    if (row.freed_at_once) {
      auto again = pages->allocate(PAGE, true);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->page_number(), page);
    }
  }
}

TEST(BtreeInsert, LengthLimits) {
  struct Row {
    std::uint64_t key, value;
    std::optional<std::uint64_t> refused;  // the length the error carries
  };
  const std::uint64_t limit = VALUE_LENGTH_LIMIT;
  for (const Row& row : {Row{8, limit, std::nullopt}, Row{8, limit + 1, limit + 1},
                         Row{limit + 1, 5, limit + 1}, Row{limit, limit, 2 * limit},
                         Row{limit + 1, limit + 2, limit + 2},  // the value is tested first
                         Row{2147483648, 2147483648, 4294967296},
                         Row{PAIR_LENGTH_LIMIT - limit, limit, std::nullopt}}) {
    auto result = check_table_insert_lengths(row.key, row.value);
    ASSERT_EQ(result.has_value(), !row.refused) << row.key << " + " << row.value;
    if (row.refused) {
      ASSERT_TRUE(result.error().is<StorageError::ValueTooLarge>());
      EXPECT_EQ(result.error().get_if<StorageError::ValueTooLarge>()->len, *row.refused);
      EXPECT_EQ(to_string(result.error()),
                fmt::format("The value (length={}) being inserted exceeds the maximum of 3GiB",
                            *row.refused));
    }
  }
}

TEST(BtreeInsert, ZeroFilledOverAPresentKey) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Tree tree = txn.tree<U64Type, StrType>();
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(1)), bytes_of("a")));
  ASSERT_TRUE(tree.insert(bytes_of(u64_key(2)), bytes_of("an old value")));
  {
    auto reserved = tree.insert_zero_filled(bytes_of(u64_key(2)), 40);
    ASSERT_TRUE(reserved.has_value());
    EXPECT_EQ(reserved->length(), 40u);
    EXPECT_EQ(text(reserved->value()), std::string(40, '\0'));
  }
  EXPECT_EQ(tree.length(), 2u);
  TreeShape shape = check_tree<U64Type, StrType>(*pages, tree.root());
  EXPECT_EQ(shape.pairs[1].second, std::string(40, '\0'));
}

// One mutator through a run of stores: each answers for its own key, whatever the one before
// found, on every path (empty tree, rebuild, in-place edit, the new leaf beside a page-sized
// pair), and the tree's length follows.
TEST(BtreeInsert, OneMutatorAnswersEachStoreForItself) {
  struct Step {
    const char* name;
    bool remove;
    std::uint64_t key;
    std::size_t value;
    bool replaced;
    std::uint64_t length;
  };
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  std::optional<TreeRoot> root;
  std::vector<PageNumber> freed;
  BtreeMutator<U64Type, StrType, Pages> mutator(root, pages, freed, txn.tracker, true);
  for (const Step& step : {
           Step{"first key of an empty tree", false, 1, 10, false, 1},
           Step{"the same key, now filling a page", false, 1, 5000, true, 1},
           Step{"a new key beside the page-sized pair", false, 2, 10, false, 2},
           Step{"the new key again, edited in place", false, 2, 8, true, 2},
           Step{"a third key", false, 3, 10, false, 3},
           Step{"remove", true, 1, 0, true, 2},
           Step{"remove", true, 2, 0, true, 1},
           Step{"remove", true, 3, 0, true, 0},
           Step{"first key of the emptied tree", false, 4, 10, false, 1},
       }) {
    SCOPED_TRACE(fmt::format("{} (key {})", step.name, step.key));
    if (step.remove) {
      auto removed = mutator.delete_key(bytes_of(u64_key(step.key)));
      ASSERT_TRUE(removed.has_value());
      EXPECT_EQ(removed->has_value(), step.replaced);
    } else {
      auto stored = mutator.store(bytes_of(u64_key(step.key)), bytes_of(filler(step.value, 's')));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(*stored, step.replaced);
    }
    EXPECT_EQ(root ? root->length : 0u, step.length);
  }
}

// A failed page allocation while a committed leaf is rebuilt leaves that leaf in place and
// unqueued, returns the error, and poisons the tree for the transaction.
TEST(BtreeInsert, FailedAllocationKeepsTheOldLeaf) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  std::optional<TreeRoot> root =
      TreeRoot{make_leaf<U64Type, StrType>(txn, {{u64_key(1), "a"}}), PENDING_CHECKSUM, 1};
  commit_tree<U64Type, StrType>(txn, root);
  Tree tree = txn.tree<U64Type, StrType>(root);
  pages->fail_allocation_after(0);
  auto result = tree.insert(bytes_of(u64_key(2)), bytes_of("b"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<StorageError::PreviousIo>());
  EXPECT_EQ(tree.root(), root);
  EXPECT_TRUE(pages->allocated().contains(root->root));
  EXPECT_TRUE(txn.freed->pages.empty());
  EXPECT_TRUE(tree.poisoned());
  auto refused = tree.insert(bytes_of(u64_key(3)), bytes_of("c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), to_string(poisoned_tree_error()));
}

}  // namespace
}  // namespace zorv::test
