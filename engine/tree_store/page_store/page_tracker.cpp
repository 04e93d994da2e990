/*
 * Checks page allocations and frees against one set while tracking, so a page allocated twice or
 * freed without a record fails an assertion; when ignoring, both calls pass without a trace.
 */
#include "engine/tree_store/page_store/page_tracker.hpp"

#include <utility>

#include "engine/error.hpp"

namespace zorv {

void PageTracker::check_open() const {
  if (state_ == State::Closed) internal_error("Page tracker is closed");
}

void PageTracker::record_allocation(PageNumber page) {
  check_open();
  if (state_ == State::Tracking) {
    bool inserted = pages_.insert(page).second;
    engine_assert(inserted, "assertion failed: x.insert(page)");
  }
}

void PageTracker::record_free(PageNumber page) {
  check_open();
  if (state_ == State::Tracking) {
    bool removed = pages_.erase(page) == 1;
    engine_assert(removed, "freed page is missing from the page tracker");
  }
}

void PageTracker::set_ignoring() {
  check_open();
  state_ = State::Ignoring;
  pages_.clear();
}

std::unordered_set<PageNumber> PageTracker::close() {
  check_open();
  state_ = State::Closed;
  // Exchanging rather than moving guarantees that pages() is empty once closed.
  return std::exchange(pages_, {});
}

}  // namespace zorv
