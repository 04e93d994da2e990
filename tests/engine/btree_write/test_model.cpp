// Randomized model test: a tree of u64 -> &str and one of &str -> &str against std::map, with
// inserts, overwrites, zero-filled reservations, removals (in edit mode and in the commit's keep
// mode) and commits, values from 0 bytes to several pages. After every step the whole tree is
// walked and checked, every key is looked up, the last entry read, and random ranges walked from
// both ends. At the end every page is accounted for.

#include <gtest/gtest.h>

#include <random>

#include "engine/transaction_tracker.hpp"
#include "engine/tree_store/btree_iters.hpp"
#include "tests/engine/btree_write/fixture.hpp"

namespace zorv::test {
namespace {

#ifdef PRATOVIA_SANITIZE
constexpr std::size_t STEPS = 250;
#else
constexpr std::size_t STEPS = 1500;
#endif

template <class K>
struct Keys;

template <>
struct Keys<U64Type> {
  explicit Keys(std::mt19937_64&) {}
  std::string pick(std::mt19937_64& rng) const {
    // Mostly a small range, so keys are hit again; now and then one with the top bit set, or
    // one just below it or just below the top of the range.
    std::uint64_t v = rng() % 240;
    switch (rng() % 20) {
      case 0:
        v |= std::uint64_t(1) << 63;
        break;
      case 1:
        v = (std::uint64_t(1) << 63) - 1 - v;
        break;
      case 2:
        v = UINT64_MAX - v;
        break;
      default:
        break;
    }
    return u64_key(v);
  }
  // The model's order, worked out without the key type: the numbers themselves.
  static bool less(const std::string& a, const std::string& b) { return u64_of(a) < u64_of(b); }
};

template <>
struct Keys<StrType> {
  explicit Keys(std::mt19937_64& rng) {
    std::set<std::string> seen;
    while (pool.size() < 240) {
      std::size_t length = rng() % 12;
      if (rng() % 25 == 0) length = 300 + rng() % 1300;  // long separators in branches
      std::string key;
      for (std::size_t i = 0; i < length; ++i) {
        if (rng() % 30 == 0) {
          key += "\xc3\xa9";  // a two-byte character: byte order, not char order
        } else {
          key += char('a' + rng() % 6);
        }
      }
      if (seen.insert(key).second) pool.push_back(key);
    }
  }
  std::string pick(std::mt19937_64& rng) const { return pool[rng() % pool.size()]; }
  static bool less(const std::string& a, const std::string& b) {
    auto order = StrType::compare(bytes_of(a), bytes_of(b));
    return order && *order == Ordering::Less;
  }
  std::vector<std::string> pool;
};

std::size_t value_length(std::mt19937_64& rng) {
  const auto r = rng() % 100;
  if (r < 55) return rng() % 60;
  if (r < 80) return 100 + rng() % 1400;
  if (r < 93) return 1500 + rng() % 2600;
  return 4000 + rng() % 9000;  // a pair larger than a page
}

template <class K, class V>
void run_model(std::uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  Keys<K> keys(rng);
  const auto less = &Keys<K>::less;
  std::map<std::string, std::string, decltype(less)> model(less);

  auto pages = std::make_shared<Pages>();
  auto txn = std::make_unique<Txn>(Txn{pages});
  auto tree = txn->tree<K, V>();
  const auto guard = TransactionGuard::fake();

  auto check_everything = [&]() {
    TreeShape shape = check_tree<K, V>(*pages, tree.root());
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    ASSERT_EQ(shape.pairs, want);
    ASSERT_EQ(tree.length(), model.size());

    auto view = Btree<K, V, Pages>::open(tree.root(), false, guard, pages);
    ASSERT_TRUE(view.has_value());
    for (const auto& [k, v] : model) {
      auto got = view->get(bytes_of(k));
      ASSERT_TRUE(got.has_value() && got->has_value());
      ASSERT_EQ(text((*got)->bytes()), v);
    }
    for (int i = 0; i < 4; ++i) {
      const std::string k = keys.pick(rng);
      auto got = view->get(bytes_of(k));
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->has_value(), model.contains(k));
    }
    auto last = view->last();
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->has_value(), !model.empty());
    if (!model.empty()) {
      ASSERT_EQ(text((*last)->first.bytes()), model.rbegin()->first);
      ASSERT_EQ(text((*last)->second.bytes()), model.rbegin()->second);
    }

    // Random ranges, read from both ends in a random interleaving.
    for (int r = 0; r < 2; ++r) {
      std::optional<std::string> start, end;
      bool end_inclusive = rng() % 2;
      if (rng() % 3) start = keys.pick(rng);
      if (rng() % 3) end = keys.pick(rng);
      auto it = RangeIterator<K, V, Pages>::create(
          tree.root(), start ? RangeStart::included(bytes_of(*start)) : RangeStart::unbounded(),
          end ? (end_inclusive ? RangeEnd::included(bytes_of(*end))
                               : RangeEnd::excluded(bytes_of(*end)))
              : RangeEnd::unbounded(),
          pages, guard);
      ASSERT_TRUE(it.has_value());
      std::vector<std::pair<std::string, std::string>> expected;
      for (const auto& [k, v] : model) {
        if (start && less(k, *start)) continue;
        if (end && (less(*end, k) || (!end_inclusive && !less(k, *end)))) continue;
        expected.emplace_back(k, v);
      }
      std::vector<std::pair<std::string, std::string>> front, back;
      bool front_done = false, back_done = false;
      while (!front_done || !back_done) {
        const bool from_back = front_done || (!back_done && rng() % 2);
        auto entry = from_back ? it->next_back() : it->next();
        ASSERT_TRUE(entry.has_value());
        if (!entry->has_value()) {
          (from_back ? back_done : front_done) = true;
          continue;
        }
        (from_back ? back : front)
            .emplace_back(text((*entry)->first.bytes()), text((*entry)->second.bytes()));
      }
      front.insert(front.end(), back.rbegin(), back.rend());
      ASSERT_EQ(front, expected);
    }
  };

  // The commit: checksums finalised bottom-up, the tree verified, the pages committed and the
  // freed list released; the next transaction starts from the new root.
  auto commit = [&]() {
    std::optional<TreeRoot> root = tree.root();
    if (root && pages->uncommitted(root->root)) {
      auto sum = finalize_dirty_checksums(*pages, root->root, K::fixed_width, V::fixed_width);
      ASSERT_TRUE(sum.has_value());
      root->checksum = *sum;
    }
    ASSERT_FALSE(tree.poisoned());
    pages->commit(txn->freed->pages);
    if (root) {
      auto ok =
          verify_tree_checksum(*pages, root->root, root->checksum, K::fixed_width, V::fixed_width);
      ASSERT_TRUE(ok.has_value() && *ok);
    }
    txn = std::make_unique<Txn>(Txn{pages});
    tree = txn->tree<K, V>(root);
  };

  for (std::size_t step = 0; step < STEPS; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    const auto op = rng() % 100;
    const std::string key = op < 85 && op >= 58 && !model.empty() && rng() % 4
                                ? std::next(model.begin(), rng() % model.size())->first
                                : keys.pick(rng);
    if (op < 50) {
      const std::string value = filler(value_length(rng), char(rng() % 26));
      auto previous = tree.insert(bytes_of(key), bytes_of(value));
      ASSERT_TRUE(previous.has_value()) << to_string(previous.error());
      ASSERT_EQ(previous->has_value(), model.contains(key));
      if (previous->has_value()) {
        ASSERT_EQ(text((*previous)->bytes()), model[key]);
      }
      model[key] = value;
    } else if (op < 58) {
      // Reserve zero bytes, then write the value through the returned handle.
      const std::string value = filler(value_length(rng), char(rng() % 26));
      auto reserved = tree.insert_zero_filled(bytes_of(key), std::uint32_t(value.size()));
      ASSERT_TRUE(reserved.has_value()) << to_string(reserved.error());
      ASSERT_EQ(reserved->length(), value.size());
      ASSERT_TRUE(std::all_of(reserved->value().begin(), reserved->value().end(),
                              [](std::uint8_t b) { return b == 0; }));
      std::copy(value.begin(), value.end(), reserved->value_mut().begin());
      model[key] = value;
    } else if (op < 85) {
      auto removed = tree.remove(bytes_of(key));
      ASSERT_TRUE(removed.has_value()) << to_string(removed.error());
      ASSERT_EQ(removed->has_value(), model.contains(key));
      if (removed->has_value()) {
        ASSERT_EQ(text((*removed)->bytes()), model[key]);
      }
      model.erase(key);
    } else if (op < 95) {
      // The commit's way: no in-place edits, every replaced page on a list of its own, which
      // is then freed or queued as the page-releasing range does.
      std::optional<TreeRoot> root = tree.root();
      std::vector<PageNumber> released;
      auto removed =
          delete_keeping_pages<K, V, Pages>(root, pages, released, txn->tracker, bytes_of(key));
      ASSERT_TRUE(removed.has_value()) << to_string(removed.error());
      ASSERT_EQ(removed->has_value(), model.contains(key));
      if (removed->has_value()) {
        ASSERT_EQ(text((*removed)->bytes()), model[key]);
      }
      removed->reset();
      model.erase(key);
      {
        std::lock_guard lock(txn->tracker->mutex);
        for (PageNumber p : released) {
          auto now = pages->free_if_uncommitted(p, txn->tracker->tracker);
          ASSERT_TRUE(now.has_value());
          if (!*now) txn->freed->pages.push_back(p);
        }
      }
      tree = txn->tree<K, V>(root);
    } else {
      commit();
    }
    check_everything();
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Page accounting: the tree reaches exactly the allocated pages that are not waiting on the
  // freed list; this transaction's tracker holds exactly its uncommitted pages.
  auto account = [&]() {
    TreeShape shape = check_tree<K, V>(*pages, tree.root());
    std::set<PageNumber> reached(shape.pages.begin(), shape.pages.end());
    std::set<PageNumber> waiting(txn->freed->pages.begin(), txn->freed->pages.end());
    EXPECT_EQ(waiting.size(), txn->freed->pages.size()) << "a page queued twice";
    for (PageNumber p : waiting) EXPECT_FALSE(reached.contains(p));
    std::set<PageNumber> live = reached;
    live.insert(waiting.begin(), waiting.end());
    EXPECT_EQ(live, pages->allocated());
    const auto& tracked = txn->tracker->tracker.pages();
    EXPECT_EQ(std::set<PageNumber>(tracked.begin(), tracked.end()), pages->uncommitted_pages());
    EXPECT_EQ(pages->double_frees(), 0u);
  };
  account();

  // Empty the tree in random order; nothing may stay allocated.
  std::vector<std::string> rest;
  for (const auto& [k, v] : model) rest.push_back(k);
  std::shuffle(rest.begin(), rest.end(), rng);
  for (const auto& k : rest) {
    auto removed = tree.remove(bytes_of(k));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    model.erase(k);
    if (rng() % 8 == 0) {
      removed->reset();
      commit();
    }
  }
  EXPECT_FALSE(tree.root().has_value());
  account();
  commit();
  EXPECT_TRUE(pages->allocated().empty());
}

TEST(BtreeModel, U64ToStr) {
  run_model<U64Type, StrType>(1);
}

TEST(BtreeModel, StrToStr) {
  run_model<StrType, StrType>(2);
}

}  // namespace
}  // namespace zorv::test
