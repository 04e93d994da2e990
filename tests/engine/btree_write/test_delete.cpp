// Removal from hand-made trees of u64 keys and &str values, 4096-byte pages: which pages are
// kept in place, rebuilt, merged, split again, and when the root collapses.
//
// A leaf of m pairs with V value bytes uses 4 + 12 m + V bytes; half a page is 2048 bytes and a
// third 1365.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/engine/btree_write/fixture.hpp"

namespace zorv::test {
namespace {

// A tree to build: a leaf with one value length per pair, or a branch over children. Keys are
// 1, 2, 3, ... in order over all leaves.
struct Node {
  std::vector<std::size_t> values;
  std::vector<Node> children;
};

Node leaf(std::vector<std::size_t> values) {
  return Node{std::move(values), {}};
}
Node branch(std::vector<Node> children) {
  return Node{{}, std::move(children)};
}
// One leaf per list; a single list is a lone root leaf.
Node leaves(std::vector<std::vector<std::size_t>> lists) {
  if (lists.size() == 1) return leaf(lists[0]);
  std::vector<Node> children;
  for (auto& l : lists) children.push_back(leaf(l));
  return branch(std::move(children));
}
// A root branch over two branches of one-pair leaves.
Node two_branches(std::size_t left_leaves, std::size_t right_leaves) {
  std::vector<Node> l(left_leaves, leaf({10})), r(right_leaves, leaf({10}));
  return branch({branch(std::move(l)), branch(std::move(r))});
}

struct Built {
  std::optional<TreeRoot> root;
  std::vector<PageNumber> leaves;  // in key order
  std::map<std::uint64_t, std::string> pairs;
  std::map<PageNumber, u128> slot;  // the checksum each parent stores for its child
};

struct Made {
  PageNumber page;
  std::uint64_t last_key;
};

Made build_node(Txn& txn, const Node& node, std::uint64_t& next_key, Built& out) {
  if (node.children.empty()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t v : node.values) {
      const std::uint64_t key = next_key++;
      out.pairs[key] = filler(v, char(key));
      pairs.emplace_back(u64_key(key), out.pairs[key]);
    }
    PageNumber page = make_leaf<U64Type, StrType>(txn, pairs);
    out.leaves.push_back(page);
    return {page, next_key - 1};
  }
  std::vector<BranchChild> children;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    Made m = build_node(txn, node.children[i], next_key, out);
    // Distinct stand-in checksums show which slot a collapsed root took its checksum from.
    const u128 checksum = 5000 + m.last_key;
    out.slot[m.page] = checksum;
    children.push_back({m.page, checksum});
    if (i + 1 < node.children.size()) keys.push_back(u64_key(m.last_key));
  }
  return {make_branch<U64Type>(txn, children, keys), next_key - 1};
}

Built build(Txn& txn, const Node& node) {
  Built out;
  std::uint64_t next_key = 1;
  Made m = build_node(txn, node, next_key, out);
  out.root = TreeRoot{m.page, 4242, out.pairs.size()};
  return out;
}

enum class Root { Empty, Leaf, Branch };

struct Row {
  const char* name;
  Node tree;
  std::uint64_t remove;
  bool committed;  // the tree was written by an earlier transaction
  Root root;
  std::size_t children;  // of a root branch
  std::size_t height;
  bool root_same;             // the root keeps its page number
  std::vector<int> kept;      // leaves (in key order) still in the tree on their page
  std::vector<int> replaced;  // leaves no longer in the tree
  std::vector<std::uint64_t> root_keys = {};  // checked when given
};

TEST(BtreeDelete, Thresholds) {
  const std::vector<Row> rows = {
      // Root leaf.
      {"root leaf keeping 2048 bytes is edited in place",
       leaves({{2032, 10}}),
       2,
       false,
       Root::Leaf,
       0,
       1,
       true,
       {0},
       {}},
      {"root leaf keeping 2047 bytes is rebuilt",
       leaves({{2031, 10}}),
       2,
       false,
       Root::Leaf,
       0,
       1,
       false,
       {},
       {0}},
      {"root leaf below a third is rebuilt, never merged",
       leaves({{1348, 10}}),
       2,
       false,
       Root::Leaf,
       0,
       1,
       false,
       {},
       {0}},
      {"committed root leaf is never edited",
       leaves({{2032, 10}}),
       2,
       true,
       Root::Leaf,
       0,
       1,
       false,
       {},
       {0}},
      {"the only pair of the root leaf",
       leaves({{10}}),
       1,
       false,
       Root::Empty,
       0,
       0,
       false,
       {},
       {0}},
      // Leaves under a root branch.
      {"leaf keeping 2048 bytes stays in place",
       leaves({{100}, {2032, 10}, {100}}),
       3,
       false,
       Root::Branch,
       3,
       2,
       true,
       {0, 1, 2},
       {}},
      {"committed leaf keeping 2048 bytes is copied",
       leaves({{100}, {2032, 10}, {100}}),
       3,
       true,
       Root::Branch,
       3,
       2,
       false,
       {0, 2},
       {1}},
      {"leaf keeping 1365 bytes is rebuilt alone",
       leaves({{100}, {1349, 10}, {100}}),
       3,
       false,
       Root::Branch,
       3,
       2,
       true,
       {0, 2},
       {1}},
      {"leaf keeping 1364 bytes merges with its left neighbour",
       leaves({{100}, {1348, 10}, {100}}),
       3,
       false,
       Root::Branch,
       2,
       2,
       false,
       {2},
       {0, 1},
       {3}},
      {"the first child merges with its right neighbour",
       leaves({{1348, 10}, {100}, {100}}),
       2,
       false,
       Root::Branch,
       2,
       2,
       false,
       {2},
       {0, 1},
       {3}},
      {"a merged leaf over a page is split again, with a new separator",
       leaves({{600, 700, 10}, {3000}, {100}}),
       3,
       false,
       Root::Branch,
       3,
       2,
       false,
       {2},
       {0, 1},
       {2, 4}},
      {"a single pair filling a page is never merged",
       leaves({{5000}, {1348, 10}, {100}}),
       3,
       false,
       Root::Branch,
       3,
       2,
       false,
       {0, 2},
       {1}},
      {"an emptied middle leaf takes the key after it",
       leaves({{100}, {10}, {100}}),
       2,
       false,
       Root::Branch,
       2,
       2,
       false,
       {0, 2},
       {1},
       {1}},
      {"an emptied last leaf takes the key before it",
       leaves({{100}, {100}, {10}}),
       3,
       false,
       Root::Branch,
       2,
       2,
       false,
       {0, 1},
       {2},
       {1}},
      {"an emptied first leaf takes its own key",
       leaves({{10}, {100}, {100}}),
       1,
       false,
       Root::Branch,
       2,
       2,
       false,
       {1, 2},
       {0},
       {2}},
      {"an absent key changes nothing",
       leaves({{100}, {100}}),
       99,
       false,
       Root::Branch,
       2,
       2,
       true,
       {0, 1},
       {}},
      // Root collapse.
      {"a root of two leaves losing one: the other is the root",
       leaves({{100}, {10}}),
       2,
       false,
       Root::Leaf,
       0,
       1,
       false,
       {0},
       {1}},
      {"a root of two leaves whose merge fits: the merged leaf is the root",
       leaves({{100}, {1348, 10}}),
       3,
       false,
       Root::Leaf,
       0,
       1,
       false,
       {},
       {0, 1}},
      {"a root of two leaves whose merge overflows: two new leaves under a new root",
       leaves({{3000}, {600, 700, 10}}),
       4,
       false,
       Root::Branch,
       2,
       2,
       false,
       {},
       {0, 1}},
      {"a root over a page-sized single pair keeps its two leaves",
       leaves({{5000}, {1348, 10}}),
       3,
       false,
       Root::Branch,
       2,
       2,
       false,
       {0},
       {1}},
      // Branches: with u64 keys a rebuilt branch of 41 keys uses 1344 bytes (underfull), of 42
      // keys 1376.
      {"a branch left with 41 keys merges with its neighbour; the root collapses",
       two_branches(43, 43),
       60,
       false,
       Root::Branch,
       85,
       2,
       false,
       {},
       {59}},
      {"a branch left with 42 keys stays",
       two_branches(43, 44),
       60,
       false,
       Root::Branch,
       2,
       3,
       true,
       {},
       {59}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pages = std::make_shared<Pages>(false);
    Txn txn{pages};
    Built built = build(txn, row.tree);
    if (row.committed) {
      auto sum = finalize_dirty_checksums(*pages, built.root->root, U64Type::fixed_width,
                                          StrType::fixed_width);
      ASSERT_TRUE(sum.has_value());
      built.root->checksum = *sum;
      std::vector<PageNumber> none;
      pages->commit(none);
      txn = Txn{pages};
    }
    const std::set<PageNumber> before = pages->allocated();
    auto tree = txn.tree<U64Type, StrType>(built.root);

    auto removed = tree.remove(bytes_of(u64_key(row.remove)));
    ASSERT_TRUE(removed.has_value()) << to_string(removed.error());
    auto expected = built.pairs;
    if (expected.contains(row.remove)) {
      ASSERT_TRUE(removed->has_value());
      EXPECT_EQ(text((*removed)->bytes()), expected[row.remove]);
      expected.erase(row.remove);
    } else {
      EXPECT_FALSE(removed->has_value());
      EXPECT_EQ(tree.root(), built.root);
    }
    removed->reset();

    TreeShape shape = check_tree<U64Type, StrType>(*pages, tree.root(), false);
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [k, v] : expected) want.emplace_back(u64_key(k), v);
    EXPECT_EQ(shape.pairs, want);
    EXPECT_EQ(tree.length(), expected.size());

    switch (row.root) {
      case Root::Empty:
        EXPECT_FALSE(tree.root().has_value());
        break;
      case Root::Leaf:
        EXPECT_TRUE(shape.root_is_leaf);
        break;
      case Root::Branch:
        EXPECT_FALSE(shape.root_is_leaf);
        EXPECT_EQ(shape.root_children.size(), row.children);
        break;
    }
    EXPECT_EQ(shape.height, row.height);
    if (tree.root()) {
      EXPECT_EQ(tree.root()->root == built.root->root, row.root_same);
      // A root taken over from a child keeps the checksum its parent stored; a root written by
      // this removal carries the pending checksum.
      if (!row.root_same) {
        const PageNumber r = tree.root()->root;
        const u128 want_sum = before.contains(r) ? built.slot[r] : PENDING_CHECKSUM;
        EXPECT_EQ(tree.root()->checksum, want_sum);
      }
    }
    std::set<PageNumber> reached(shape.pages.begin(), shape.pages.end());
    for (int i : row.kept) EXPECT_TRUE(reached.contains(built.leaves[i])) << "leaf " << i;
    for (int i : row.replaced) EXPECT_FALSE(reached.contains(built.leaves[i])) << "leaf " << i;
    if (!row.root_keys.empty()) {
      std::vector<std::uint64_t> keys;
      for (const auto& k : shape.root_keys) keys.push_back(u64_of(k));
      EXPECT_EQ(keys, row.root_keys);
    }

    // Page accounting: an uncommitted page the tree stopped using is free at once; a committed
    // one waits on the freed list. Nothing else is allocated, nothing is freed twice.
    std::set<PageNumber> listed(txn.freed->pages.begin(), txn.freed->pages.end());
    EXPECT_EQ(listed.size(), txn.freed->pages.size()) << "a page listed twice";
    for (PageNumber p : listed) EXPECT_FALSE(pages->uncommitted(p));
    std::set<PageNumber> live = reached;
    live.insert(listed.begin(), listed.end());
    EXPECT_EQ(live, pages->allocated());
    EXPECT_EQ(pages->double_frees(), 0u);
    if (!row.committed) {
      EXPECT_TRUE(listed.empty());
    }
    if (row.committed) {
      for (PageNumber p : before) {
        if (!reached.contains(p)) {
          EXPECT_TRUE(listed.contains(p)) << to_string(p);
        }
      }
    }
  }
}

// The commit's own removals: in-place editing off, every replaced page on the caller's list,
// committed or not.
TEST(BtreeDelete, KeepModeListsEveryReplacedPage) {
  auto pages = std::make_shared<Pages>();
  Txn txn{pages};
  Built built = build(txn, leaves({{100}, {2032, 10}, {100}}));
  std::optional<TreeRoot> root = built.root;
  std::vector<PageNumber> released;
  auto removed = delete_keeping_pages<U64Type, StrType, Pages>(root, pages, released, txn.tracker,
                                                               bytes_of(u64_key(3)));
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ(text((*removed)->bytes()), built.pairs[3]);
  // The leaf would have been edited in place in edit mode; here it and the root are rebuilt.
  const std::set<PageNumber> listed(released.begin(), released.end());
  EXPECT_EQ(listed, (std::set<PageNumber>{built.root->root, built.leaves[1]}));
  EXPECT_TRUE(pages->uncommitted(built.leaves[1]));
  EXPECT_TRUE(txn.freed->pages.empty());
  TreeShape shape = check_tree<U64Type, StrType>(*pages, root, false);
  EXPECT_EQ(shape.pairs.size(), 3u);
}

// A failure part-way through a removal returns the error and leaves the root as it was; when
// pages were already changed the tree refuses every further change.
TEST(BtreeDelete, FailureLeavesRootAndPoisonsAfterAChange) {
  struct Case {
    const char* name;
    std::size_t fetches_before_failure;  // root, child, partner
    bool poisoned;
  };
  for (const Case& c : {Case{"root read fails", 0, false}, Case{"leaf read fails", 1, false},
                        Case{"partner read fails after the leaf was let go", 2, true}}) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<Pages>();
    Txn txn{pages};
    Built built = build(txn, leaves({{100}, {1348, 10}, {100}}));
    auto tree = txn.tree<U64Type, StrType>(built.root);
    pages->fail_fetch_after(c.fetches_before_failure);
    auto removed = tree.remove(bytes_of(u64_key(3)));
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().is<StorageError::Io>());
    EXPECT_EQ(tree.root(), built.root);
    EXPECT_EQ(tree.poisoned(), c.poisoned);
    auto again = tree.insert(bytes_of(u64_key(50)), bytes_of("x"));
    EXPECT_EQ(again.has_value(), !c.poisoned);
    if (c.poisoned) {
      EXPECT_EQ(to_string(again.error()), to_string(poisoned_tree_error()));
      EXPECT_FALSE(tree.remove(bytes_of(u64_key(1))).has_value());
    }
  }
}

}  // namespace
}  // namespace zorv::test
