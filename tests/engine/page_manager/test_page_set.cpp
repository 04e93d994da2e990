/*
 * Checks a page set against its contract in two ways: fixed cases for keys that nearly coincide,
 * and a long random run compared with `std::set` as the model. Each random step applies one
 * operation to both containers and compares the result and the size. At intervals the whole
 * contents are compared through `members`, and the run ends by emptying the set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "engine/tree_store/page_store/page_set.hpp"

namespace zorv {
namespace {

std::set<PageNumber> members(const PageSet& set) {
  std::set<PageNumber> out;
  // A page visited twice fails here; collecting into a `std::set` alone would hide the duplicate.
  set.for_each([&](PageNumber page) { EXPECT_TRUE(out.insert(page).second); });
  return out;
}

TEST(PageSet, PagesThatDifferOnlyInOrderOrInHighBitsAreDistinct) {
  PageSet set;
  EXPECT_FALSE(set.contains(PageNumber{0, 0, 0}));
  EXPECT_FALSE(set.erase(PageNumber{0, 0, 0}));
  EXPECT_TRUE(set.insert(PageNumber{1, 2, 0}));
  EXPECT_FALSE(set.insert(PageNumber{1, 2, 0}));
  EXPECT_FALSE(set.contains(PageNumber{1, 2, 1}));
  EXPECT_FALSE(set.contains(PageNumber{2, 1, 0}));
  // Page numbers beyond the stored form's 20-bit fields (only damaged trees name them) must not
  // alias a member.
  EXPECT_FALSE(set.contains(PageNumber{1, 2 + (1u << 20), 0}));
  EXPECT_FALSE(set.contains(PageNumber{1 + (1u << 20), 2, 0}));
  // 32 is 1 << 5, so an order cut to five bits would become 0 and match the member.
  EXPECT_FALSE(set.contains(PageNumber{1, 2, 32}));
  EXPECT_EQ(set.size(), 1u);
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(PageNumber{1, 2, 0}));
  EXPECT_TRUE(set.insert(PageNumber{1, 2, 0}));
}

TEST(PageSet, AgreesWithAnOrderedSetUnderRandomInsertsAndErasures) {
  std::mt19937_64 rng(20261216);
  PageSet set;
  std::set<PageNumber> model;
  // A small key space forces long probe runs, wrap-around and many backward shifts.
  auto random_page = [&] {
    // At most 3 * 700 * 3 = 6300 distinct pages, so 200000 steps hit present and absent pages many
    // times.
    return PageNumber{static_cast<std::uint32_t>(rng() % 3),
                      static_cast<std::uint32_t>(rng() % 700),
                      static_cast<std::uint8_t>(rng() % 3)};
  };
  for (int step = 0; step < 200000; ++step) {
    PageNumber page = random_page();
    switch (rng() % 3) {
      case 0:
        ASSERT_EQ(set.insert(page), model.insert(page).second);
        break;
      case 1:
        ASSERT_EQ(set.erase(page), model.erase(page) == 1);
        break;
      default:
        ASSERT_EQ(set.contains(page), model.contains(page));
    }
    ASSERT_EQ(set.size(), model.size());
    if (step % 20000 == 0) {
      ASSERT_EQ(members(set), model);
    }
    // Step 100000 is also a multiple of 20000, so the full contents are compared just before the
    // clear.
    if (step == 100000) {
      set.clear();
      model.clear();
    }
  }
  ASSERT_EQ(members(set), model);
  // Erasing everything, in another order than inserted, leaves every lookup false.
  std::vector<PageNumber> all(model.begin(), model.end());
  std::shuffle(all.begin(), all.end(), rng);
  for (PageNumber page : all) {
    ASSERT_TRUE(set.erase(page));
    model.erase(page);
    // Random lookups after each erase catch a remaining page that became unreachable or an erased
    // one still found.
    for (int probe = 0; probe < 4; ++probe) {
      PageNumber other = random_page();
      ASSERT_EQ(set.contains(other), model.contains(other));
    }
  }
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace zorv
