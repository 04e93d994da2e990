// The whole-page offset checks read the offset arrays directly; over random and damaged pages
// they must agree with a check built from the per-entry accessors.

#include <gtest/gtest.h>

#include <random>

#include "engine/tree_store/btree_base.hpp"

namespace zorv {
namespace {

bool reference_leaf_well_formed(const LeafPageReader& r) {
  const std::size_t n = r.num_pairs(), size = r.page().size();
  if (n == 0) return false;
  auto first = r.key_start(0);
  if (!first || *first > size) return false;
  std::size_t prev = *first;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = r.key_end(i);
    if (!e || *e < prev || *e > size) return false;
    prev = *e;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto e = r.value_end(i);
    if (!e || *e < prev || *e > size) return false;
    prev = *e;
  }
  return true;
}

bool reference_branch_well_formed(const BranchPageReader& r) {
  const std::size_t n = r.num_keys();
  if (n == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!r.key(i)) return false;  // offsets backwards or past the page
  }
  return true;
}

TEST(PageChecks, WellFormedAgreesWithTheAccessors) {
  std::mt19937_64 rng(23);
  const Width widths[] = {Width(), Width(0), Width(5), Width(8), Width(16)};
  std::size_t leaves_good = 0, branches_good = 0;
  for (int round = 0; round < 20000; ++round) {
    const Width wk = widths[rng() % 5], wv = widths[rng() % 5];
    std::vector<std::uint8_t> page;
    if (rng() % 2) {
      // A real leaf or branch, then a few damaged bytes (or none).
      const std::size_t n = 1 + rng() % 6;
      std::vector<std::vector<std::uint8_t>> keys, values;
      std::vector<std::pair<Bytes, Bytes>> pairs;
      std::size_t bytes_needed = 0;
      for (std::size_t i = 0; i < n; ++i) {
        keys.emplace_back(wk ? *wk : rng() % 10, std::uint8_t('a' + i));
        values.emplace_back(wv ? *wv : rng() % 10, std::uint8_t('v'));
        bytes_needed += keys.back().size() + values.back().size();
      }
      for (std::size_t i = 0; i < n; ++i) pairs.push_back({keys[i], values[i]});
      page.assign(32 + 28 * n + bytes_needed + rng() % 8, 0);
      if (rng() % 2) {
        write_leaf(page, pairs, wk, wv);
      } else {
        std::vector<BranchChild> children(n);
        std::vector<Bytes> branch_keys;
        for (std::size_t i = 0; i + 1 < n; ++i) branch_keys.push_back(keys[i]);
        children.resize(branch_keys.size() + 1);
        if (!branch_keys.empty()) write_branch(page, children, branch_keys, wk);
      }
      for (int d = int(rng() % 3); d > 0; --d) page[rng() % page.size()] = std::uint8_t(rng());
    } else {
      page.resize(4 + rng() % 200);
      for (auto& b : page) b = std::uint8_t(rng());
      bytes::store_u16(page.data() + 2, std::uint16_t(rng() % 10));
    }
    // Sometimes cut the page short, so arrays and data run past its end.
    if (rng() % 4 == 0 && page.size() > 4) page.resize(4 + rng() % (page.size() - 4));

    LeafPageReader leaf(page, wk, wv);
    const bool leaf_ok = leaf.well_formed();
    EXPECT_EQ(leaf_ok, reference_leaf_well_formed(leaf)) << round;
    leaves_good += leaf_ok;
    BranchPageReader branch(page, wk);
    const bool branch_ok = branch.well_formed();
    EXPECT_EQ(branch_ok, reference_branch_well_formed(branch)) << round;
    branches_good += branch_ok;
  }
  // Both answers come up often enough for the comparison to mean something.
  EXPECT_GT(leaves_good, 1000u);
  EXPECT_GT(branches_good, 1000u);
}

}  // namespace
}  // namespace zorv
