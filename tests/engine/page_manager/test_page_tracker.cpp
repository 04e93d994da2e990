/*
 * Checks which pages a tracker holds while tracking, while ignoring and after a switch between the
 * two, and that using it once closed ends the process.
 */
#include <gtest/gtest.h>

#include "engine/tree_store/page_store/page_tracker.hpp"

namespace zorv {
namespace {

TEST(PageTracker, TrackingRecordsAllocationsAndFrees) {
  PageTracker tracker = PageTracker::tracking();
  tracker.record_allocation(PageNumber{0, 1, 0});
  tracker.record_allocation(PageNumber{0, 2, 1});
  // Freeing a recorded page takes it out, so only {0, 2, 1} is left for `pages` and `close`.
  tracker.record_free(PageNumber{0, 1, 0});
  EXPECT_EQ(tracker.pages(), (std::unordered_set<PageNumber>{PageNumber{0, 2, 1}}));
  auto held = tracker.close();
  EXPECT_EQ(held, (std::unordered_set<PageNumber>{PageNumber{0, 2, 1}}));
  EXPECT_TRUE(tracker.is_closed());

  PageTracker ignoring = PageTracker::ignoring();
  ignoring.record_allocation(PageNumber{0, 1, 0});
  // This page was never recorded as allocated; an ignoring tracker accepts its free all the same.
  ignoring.record_free(PageNumber{0, 9, 0});
  EXPECT_TRUE(ignoring.close().empty());

  PageTracker switched = PageTracker::tracking();
  switched.record_allocation(PageNumber{1, 1, 0});
  // The switch also drops what was recorded before it, so {1, 1, 0} is gone.
  switched.set_ignoring();
  EXPECT_TRUE(switched.is_ignoring());
  EXPECT_TRUE(switched.pages().empty());
}

TEST(PageTrackerDeathTest, AClosedTrackerStopsTheEngine) {
  // The block runs in a child process, so the abort doesn't end the test run.
  EXPECT_DEATH(
      {
        PageTracker tracker = PageTracker::ignoring();
        (void)tracker.close();
        tracker.record_allocation(PageNumber{0, 1, 0});
      },
      "Page tracker is closed");
  EXPECT_DEATH(
      {
        PageTracker tracker = PageTracker::tracking();
        (void)tracker.close();
        (void)tracker.close();
      },
      "Page tracker is closed");
  // The message is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        PageTracker tracker = PageTracker::tracking();
        tracker.record_allocation(PageNumber{0, 1, 0});
        tracker.record_allocation(PageNumber{0, 1, 0});
      },
      "assertion failed: x.insert\\(page\\)");
}

}  // namespace
}  // namespace zorv
