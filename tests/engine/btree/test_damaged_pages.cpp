// Damaged pages (random byte flips, bad offsets, bad type bytes, children pointing anywhere)
// through the readers, lookups, ranges and verification: errors or false, never a crash, an
// out-of-bounds read or a hang. Meant to run under the sanitizers too.

#include <gtest/gtest.h>

#include <random>

#include "engine/tree_store/btree_iters.hpp"
#include "tests/engine/btree/page_source.hpp"

namespace zorv {
namespace {

using test::TestPages;
using PairList = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;

// Every reader operation over arbitrary bytes stays inside them.
TEST(DamagedPages, ReadersOverRandomBytes) {
  // A fixed seed makes every run draw the same pages, so a failing round can be repeated.
  std::mt19937_64 rng(5);
  for (int seed = 0; seed < 3000; ++seed) {
    // Pages are 4 to 303 bytes long. Four is the least that lets the two-byte count be stored at
    // offset 2.
    std::vector<std::uint8_t> page(4 + rng() % 300);
    for (auto& b : page) b = std::uint8_t(rng());
    // In about half the rounds the count is set to 0 to 11, so the offset arrays have a chance to
    // fit. A random 16-bit count would nearly always run past such a short page and stop the
    // readers at their first check.
    if (rng() % 2) bytes::store_u16(page.data() + 2, std::uint16_t(rng() % 12));
    auto q = U64Type::to_bytes(rng() % 50);
    for (Width wk : {Width(8), Width()}) {
      for (Width wv : {Width(8), Width()}) {
        LeafPageReader leaf(page, wk, wv);
        // A random count can be as high as 65535, so at most 40 entries are visited. The loop goes
        // two indices further, which for small counts asks for entries that do not exist.
        const std::size_t n = std::min<std::size_t>(leaf.num_pairs(), 40);
        for (std::size_t i = 0; i <= n + 1; ++i) {
          (void)leaf.entry(i);
          (void)leaf.entry_ranges(i);
          (void)leaf.value_start(i);
          // Unlike the three calls above, these two are only made with indices inside the count;
          // the end given to length_of_pairs may equal it.
          if (i < leaf.num_pairs()) (void)leaf.key(i);
          if (i <= leaf.num_pairs()) (void)leaf.length_of_pairs(0, i);
        }
        (void)leaf.total_length();
        (void)leaf.well_formed();
        // The search type has to match the width given to the reader: eight-byte keys are searched
        // as u64, variable ones as strings.
        if (wk) {
          (void)leaf.position<U64Type>(q);
        } else {
          (void)leaf.position<StrType>(as_bytes("k"));
        }
      }
      BranchPageReader branch(page, wk);
      for (std::size_t i = 0; i <= std::min<std::size_t>(branch.num_keys(), 40) + 1; ++i) {
        (void)branch.key(i);
        (void)branch.child_page(i);
        (void)branch.child_checksum(i);
      }
      (void)branch.total_length();
      (void)branch.well_formed();
      if (wk) {
        (void)branch.child_for_key<U64Type>(q);
      } else {
        (void)branch.child_for_key<StrType>(as_bytes("k"));
      }
    }
  }
}

// Builds a tree of 200 pairs, damages up to three pages in place, then runs lookups, verification
// and ranges over it. Results are dropped, since any error or value is acceptable; only the step
// bound is asserted. K and str_keys must agree, because str_keys picks how the keys are encoded.
template <typename K>
void damage_and_walk(std::uint64_t seed, bool str_keys) {
  std::mt19937_64 rng(seed);
  auto pages = std::make_shared<TestPages>(256);
  PairList pairs;
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Zero padding keeps string keys in the order of i: 7 * 2 gives key00014, which sorts before
    // key00021.
    auto k =
        str_keys ? StrType::to_bytes(fmt::format("key{:05}", i * 7)) : U64Type::to_bytes(i * 7);
    pairs.push_back({k, StrType::to_bytes(fmt::format("value {}", i))});
  }
  auto root = test::build_tree<K, StrType>(*pages, pairs);
  auto all = pages->all_pages();

  // One to three damages on random pages.
  const int damages = 1 + rng() % 3;
  // The same page may be drawn twice, so damages can pile up on it. Each write handle is released
  // at the end of its pass.
  for (int d = 0; d < damages; ++d) {
    PageNumber victim = all[rng() % all.size()];
    auto w = pages->get_page_mut(victim).value();
    MutBytes b = w.memory_mut();
    switch (rng() % 6) {
      case 0:  // random byte flips anywhere
        // The bound is drawn again on each pass, giving one to eight changes with short runs more
        // likely. XOR with 1 to 255 is never a no-op.
        for (int i = 0; i < 1 + int(rng() % 8); ++i)
          b[rng() % b.size()] ^= std::uint8_t(1 + rng() % 255);
        break;
      case 1:  // a wild offset entry
        bytes::store_u32(b.data() + 4 + 4 * (rng() % 8), std::uint32_t(rng()));
        break;
      case 2:  // a wild count
        bytes::store_u16(b.data() + 2, std::uint16_t(rng()));
        break;
      case 3:  // a wrong type byte
        b[0] = std::uint8_t(rng() % 4);
        break;
      case 4:  // a child (or key bytes) pointing at another page of the tree, or anywhere
        if (b[0] == BRANCH) {
          const std::size_t n = bytes::load_u16(b.data() + 2);
          // A page of the tree can close a cycle or give one subtree two parents, while a random
          // number may name a page that was never allocated.
          PageNumber target = rng() % 2 ? all[rng() % all.size()] : page_number_from_u64(rng());
          bytes::store_u64(b.data() + 24 + 16 * n + 8 * (rng() % (n + 1)),
                           page_number_to_u64(target));
        }
        break;
      case 5:  // invalid UTF-8 or a shortened key
        // The byte 0xFF occurs nowhere in valid UTF-8. Starting at offset 4 spares the type byte
        // and the count, but the hit may also land in an offset or a child number.
        b[4 + rng() % (b.size() - 4)] = 0xFF;
        break;
    }
  }

  // The root still carries its number and checksum from before the damage. If open refuses it, the
  // ranges below are tried all the same.
  auto view = Btree<K, StrType, TestPages>::open(root, false, TransactionGuard::fake(), pages);
  if (view) {
    for (int i = 0; i < 30; ++i) {
      auto got = view->get(pairs[rng() % pairs.size()].first);
      if (got && *got) (void)(*got)->value();
    }
    auto last = view->last();
    if (last && *last) (void)(*last)->second.value();
    (void)view->verify_checksum();
  }
  // Mode 0 walks the whole tree, mode 1 starts at a random existing key and mode 2 ends before
  // one.
  for (int mode = 0; mode < 3; ++mode) {
    RangeStart start = mode == 1 ? RangeStart::included(pairs[rng() % pairs.size()].first)
                                 : RangeStart::unbounded();
    RangeEnd end =
        mode == 2 ? RangeEnd::excluded(pairs[rng() % pairs.size()].first) : RangeEnd::unbounded();
    auto it = RangeIterator<K, StrType, TestPages>::create(root, start, end, pages,
                                                           TransactionGuard::fake());
    if (!it) continue;
    std::size_t steps = 0;
    bool front_done = false, back_done = false;
    while (!(front_done && back_done)) {
      // The tree was built with 200 pairs, so 10000 steps leave ample room for a legitimate walk.
      // A failure returns from this helper only, and the caller goes on with the next seed.
      ASSERT_LT(++steps, 10000u) << "range does not end, seed " << seed;
      // While both ends are open a random bit picks one; after that only the open end is stepped.
      const bool back = front_done || (!back_done && (rng() & 1));
      auto got = back ? it->next_back() : it->next();
      // An error closes just the end that met it, so the other end is still walked over the same
      // damage.
      if (!got || !*got) {
        (back ? back_done : front_done) = true;
        continue;
      }
      (void)(*got)->first.bytes();
      (void)(*got)->second.value();
    }
  }
}

TEST(DamagedPages, LookupsRangesAndVerificationSurviveDamage) {
  for (std::uint64_t seed = 0; seed < 150; ++seed) {
    damage_and_walk<U64Type>(seed, false);
    damage_and_walk<StrType>(seed + 1000, true);
  }
}

// Specific damages give Corrupted (or false), each as a table row.
TEST(DamagedPages, SpecificDamagesAreCorruption) {
  struct Row {
    const char* what;
    std::function<void(MutBytes, PageNumber root_child)> damage;
  } rows[] = {
      {"type byte", [](MutBytes b, PageNumber) { b[0] = 9; }},
      {"zero pairs", [](MutBytes b, PageNumber) { bytes::store_u16(b.data() + 2, 0); }},
      {"offset past page",
       [](MutBytes b, PageNumber) { bytes::store_u32(b.data() + 4, 1u << 30); }},
      {"invalid utf-8 key",
       [](MutBytes b, PageNumber) {
         // The key's position is read from the intact offsets before its first byte is
         // overwritten. 0xC0 can never start a UTF-8 character.
         LeafPageReader r(b, std::nullopt, std::nullopt);
         b[*r.key_start(0)] = 0xC0;
       }},
  };
  for (const auto& row : rows) {
    auto pages = std::make_shared<TestPages>(256);
    PairList pairs;
    // Sixty pairs of five data bytes make 300, more than one 256-byte page holds, so the root has
    // to be a branch.
    for (int i = 0; i < 60; ++i)
      pairs.push_back({StrType::to_bytes(fmt::format("k{:03}", i)), StrType::to_bytes("v")});
    auto root = test::build_tree<StrType, StrType>(*pages, pairs);
    auto root_page = pages->get_page(root->root).value();
    ASSERT_EQ(root_page.data()[0], BRANCH);
    PageNumber leaf = BranchPageReader(root_page.memory(), std::nullopt).child_page(0).value();
    row.damage(pages->get_page_mut(leaf)->memory_mut(), leaf);
    // Opening must succeed here even though a leaf is damaged; the error is expected from the
    // lookup that reads that leaf.
    auto view =
        Btree<StrType, StrType, TestPages>::open(root, false, TransactionGuard::fake(), pages)
            .value();
    // k000 is the smallest key, so the lookup descends through child 0 into the damaged leaf.
    auto got = view.get(as_bytes("k000"));
    ASSERT_FALSE(got.has_value()) << row.what;
    EXPECT_TRUE(got.error().is<StorageError::Corrupted>()) << row.what;
    EXPECT_NE(to_string(got.error()).find(to_string(leaf)), std::string::npos)
        << to_string(got.error());
    // This holds only for a result that carries false; an error from verification would fail it.
    EXPECT_EQ(view.verify_checksum(), false) << row.what;
    auto it = RangeIterator<StrType, StrType, TestPages>::create(
        root, RangeStart::unbounded(), RangeEnd::unbounded(), pages, TransactionGuard::fake());
    if (it) {
      auto first = it->next();
      // The first key has no earlier one to be compared with, so a range may yield it even when it
      // is not valid UTF-8.
      EXPECT_TRUE(!first || !first->has_value() || row.what == std::string("invalid utf-8 key"))
          << row.what;
    }
  }

  // A branch whose child points back at the root: lookups and ranges stop with Corrupted.
  auto pages = std::make_shared<TestPages>(256);
  PairList pairs;
  for (std::uint64_t i = 0; i < 400; ++i)
    pairs.push_back({U64Type::to_bytes(i), StrType::to_bytes("v")});
  auto root = test::build_tree<U64Type, StrType>(*pages, pairs);
  {
    auto w = pages->get_page_mut(root->root).value();
    // The root becomes its own first child, a cycle of one page. If child 1 is a branch, it gets a
    // longer one: root, child 1, root.
    BranchPageEditor(w.memory_mut()).set_child(0, root->root, 0);
    auto child1 = BranchPageReader(w.memory(), 8).child_page(1).value();
    auto c = pages->get_page_mut(child1).value();
    if (c.memory()[0] == BRANCH) BranchPageEditor(c.memory_mut()).set_child(0, root->root, 0);
  }
  auto view = Btree<U64Type, StrType, TestPages>::open(root, false, TransactionGuard::fake(), pages)
                  .value();
  auto got = view.get(U64Type::to_bytes(0));
  // Key 0 belongs under child 0, so its descent keeps returning to the root and can never reach a
  // leaf.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<StorageError::Corrupted>());
  for (std::uint64_t k = 0; k < 400; k += 7) {
    auto any = view.get(U64Type::to_bytes(k));  // found, or Corrupted: never a hang
    if (!any) {
      EXPECT_TRUE(any.error().is<StorageError::Corrupted>());
    }
  }
  EXPECT_FALSE(view.verify_checksum().value());
  auto it = RangeIterator<U64Type, StrType, TestPages>::create(
      root, RangeStart::unbounded(), RangeEnd::unbounded(), pages, TransactionGuard::fake());
  // An unbounded start seeks the first leaf through child 0, so creation itself fails before any
  // step is taken.
  EXPECT_FALSE(it.has_value());

  // Cycles through the edge children, which a seek does not stack: a start past every key
  // follows last children, an excluded end at the first key follows first ones.
  for (bool last : {true, false}) {
    auto cyclic = std::make_shared<TestPages>(256);
    auto tree = test::build_tree<U64Type, StrType>(*cyclic, pairs);
    auto top = cyclic->get_page(tree->root).value();
    const std::size_t n = BranchPageReader(top.memory(), 8).num_keys();
    // A branch with n keys has n + 1 children, so index n is the last one.
    const PageNumber edge = BranchPageReader(top.memory(), 8).child_page(last ? n : 0).value();
    {
      auto w = cyclic->get_page_mut(edge).value();
      ASSERT_EQ(w.memory()[0], BRANCH);  // three levels
      const std::size_t m = BranchPageReader(w.memory(), 8).num_keys();
      // The cycle now runs root, edge child, root, along the same side that the seek below
      // follows.
      BranchPageEditor(w.memory_mut()).set_child(last ? m : 0, tree->root, 0);
    }
    // The largest key is 399, so 1000 leads to the last child at each level.
    auto start = last ? RangeStart::included(U64Type::to_bytes(1000)) : RangeStart::unbounded();
    auto end = last ? RangeEnd::unbounded() : RangeEnd::excluded(U64Type::to_bytes(0));
    auto seek = RangeIterator<U64Type, StrType, TestPages>::create(
        tree, std::move(start), std::move(end), cyclic, TransactionGuard::fake());
    ASSERT_FALSE(seek.has_value()) << last;
    EXPECT_TRUE(seek.error().is<StorageError::Corrupted>()) << to_string(seek.error());
  }
}

}  // namespace
}  // namespace zorv
