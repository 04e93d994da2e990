#pragma once

// The record of the pages a write transaction allocated in one namespace.
//
// Three states: ignoring (nothing is recorded), tracking (a set of pages: allocations insert,
// frees remove) and closed (any use stops the engine with "Page tracker is closed"). A tracker
// is shared between a catalogue and the trees opened through it, behind its own mutex:
// `SharedPageTracker`. The page manager's free operations take a `PageTracker&` that the caller
// has already locked.

#include <memory>
#include <mutex>
#include <unordered_set>

#include "engine/tree_store/page_store/layout.hpp"

namespace zorv {

class PageTracker {
 public:
  enum class State { Ignoring, Tracking, Closed };

  static PageTracker ignoring() { return PageTracker(State::Ignoring); }
  static PageTracker tracking() { return PageTracker(State::Tracking); }

  State state() const { return state_; }
  bool is_ignoring() const { return state_ == State::Ignoring; }
  bool is_tracking() const { return state_ == State::Tracking; }
  bool is_closed() const { return state_ == State::Closed; }

  // A page builder allocated `page`. Tracking: the page must not be recorded yet.
  void record_allocation(PageNumber page);
  // `page` was freed. Tracking: the page must be recorded.
  void record_free(PageNumber page);
  // Stops recording and drops what was recorded (not allowed once closed).
  void set_ignoring();
  // Closes the tracker and returns what it held (empty when it was ignoring).
  std::unordered_set<PageNumber> close();

  // The recorded pages (empty unless tracking).
  const std::unordered_set<PageNumber>& pages() const { return pages_; }

 private:
  explicit PageTracker(State state) : state_(state) {}
  void check_open() const;

  State state_;
  std::unordered_set<PageNumber> pages_;
};

struct LockedPageTracker {
  explicit LockedPageTracker(PageTracker t) : tracker(std::move(t)) {}
  std::mutex mutex;
  PageTracker tracker;
};
using SharedPageTracker = std::shared_ptr<LockedPageTracker>;

inline SharedPageTracker make_shared_page_tracker(PageTracker tracker) {
  return std::make_shared<LockedPageTracker>(std::move(tracker));
}

}  // namespace zorv
